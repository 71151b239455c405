/*
 * Decides which faults a request gets, as a set with one bit per fault. Command-line specs become
 * rules through fault_rule_parse; for each request faults_from_rules filters those rules by
 * fault_applies and then by mode. faults_from_markers instead reads names out of request text and
 * does not check whether they apply. Both ways of naming a fault go through fault_by_name. The
 * only state that changes per request is the atomic seen counter of the rules.
 */
#include "ws_faults.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by FaultId, so the order must follow the enum. Names may use only characters that
// name_char accepts, or a marker could not spell them.
const char* const kNames[FAULT_COUNT] = {
    "size_line",    "path",          "signature",   "short",           "long",
    "no_my_cookie", "bad_my_cookie", "no_found_cookie", "ad_id_range", "ad_weight_range",
    "expired_flag", "conn_close",    "close_early", "continue",        "not_found",
    "no_length",    "trickle",       "reset",
};

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

const char* fault_name(int32_t id) { return (id >= 0 && id < FAULT_COUNT) ? kNames[id] : "?"; }

int32_t fault_by_name(const char* name, size_t len) {
    // The length is compared first because name need not end at len: it may be a slice such as
    // "short" in "short:every=3".
    for (int32_t i = 0; i < FAULT_COUNT; ++i)
        if (strlen(kNames[i]) == len && memcmp(kNames[i], name, len) == 0) return i;
    return -1;
}

bool fault_applies(int32_t id, const FaultContext& ctx) {
    switch (id) {
    case FAULT_NO_MY_COOKIE:
    case FAULT_BAD_MY_COOKIE:
        return ctx.file_reply && ctx.post;
    case FAULT_NO_FOUND_COOKIE:
    case FAULT_AD_ID_RANGE:
    case FAULT_AD_WEIGHT_RANGE:
    case FAULT_EXPIRED_FLAG:
        return ctx.file_reply && ctx.cookie_get;
    case FAULT_CLOSE_EARLY:
        return ctx.kept_connection;
    case FAULT_CONN_CLOSE:
    case FAULT_CONTINUE:
    case FAULT_NOT_FOUND:
    case FAULT_NO_LENGTH:
    case FAULT_TRICKLE:
    case FAULT_RESET:
    case FAULT_SIZE_LINE:
    case FAULT_PATH:
    case FAULT_SIGNATURE:
    case FAULT_SHORT:
    case FAULT_LONG:
        return ctx.file_reply;
    default:
        return false;
    }
}

bool fault_rule_parse(FaultRules* rules, const char* spec, char* err, size_t err_cap) {
    if (rules->count >= WS_MAX_FAULT_RULES) {
        snprintf(err, err_cap, "too many --fault options (at most %d)", (int)WS_MAX_FAULT_RULES);
        return false;
    }
    const char* colon = strchr(spec, ':');
    size_t name_len = colon ? (size_t)(colon - spec) : strlen(spec);
    int32_t id = fault_by_name(spec, name_len);
    if (id < 0) {
        snprintf(err, err_cap, "unknown fault '%.*s' (see --help)", (int)name_len, spec);
        return false;
    }
    // The slot is filled in place but joins the list only when count is raised at the end, so a
    // spec that fails adds no rule.
    FaultRule& r = rules->rules[rules->count];
    r.fault = id;
    r.mode = FAULT_MODE_ALWAYS;
    r.every = 1;
    r.rate = 1.0;
    if (colon) {
        const char* how = colon + 1;
        char* end = nullptr;
        if (strncmp(how, "every=", 6) == 0) {
            unsigned long long n = strtoull(how + 6, &end, 10);
            // Requiring N >= 1 also keeps the modulo in faults_from_rules from dividing by zero.
            if (end == how + 6 || *end != '\0' || n < 1 || how[6] == '-') {
                snprintf(err, err_cap, "bad fault selection '%s': every=N needs N >= 1", how);
                return false;
            }
            r.mode = FAULT_MODE_EVERY;
            r.every = (uint64_t)n;
        } else if (strncmp(how, "rate=", 5) == 0) {
            double p = strtod(how + 5, &end);
            // The negated range also refuses nan, which strtod accepts and which fails both
            // comparisons.
            if (end == how + 5 || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
                snprintf(err, err_cap, "bad fault selection '%s': rate=P needs 0 <= P <= 1", how);
                return false;
            }
            r.mode = FAULT_MODE_RATE;
            r.rate = p;
        } else {
            snprintf(err, err_cap, "bad fault selection '%s' (every=N or rate=P)", how);
            return false;
        }
    }
    r.seen.store(0);
    rules->count++;
    return true;
}

FaultSet faults_from_markers(const char* text, size_t len) {
    static const char kMarker[] = "fault=";
    const size_t k = sizeof(kMarker) - 1;
    FaultSet set = 0;
    for (size_t i = 0; i + k <= len; ++i) {
        if (memcmp(text + i, kMarker, k) != 0) continue;
        if (i > 0) {
            char b = text[i - 1];
            if (b != '/' && b != '?' && b != '&' && b != '=' && b != ';') continue;
        }
        size_t p = i + k;
        for (;;) {
            size_t s = p;
            while (p < len && name_char(text[p])) ++p;
            // An unknown or empty name gives -1 and is skipped, but the list goes on:
            // "fault=foo,short" still selects short.
            int32_t id = fault_by_name(text + s, p - s);
            if (id >= 0) set |= (FaultSet)1u << id;
            if (p < len && text[p] == ',') {
                ++p;
                continue;
            }
            break;
        }
        // The loop's ++i resumes at p, the byte that ended the list. In "fault=short&fault=long"
        // that is the '&', which then serves as the separator before the second marker.
        i = p > i ? p - 1 : i;
    }
    return set;
}

FaultSet faults_from_rules(FaultRules* rules, const FaultContext& ctx, double (*random01)(void*), void* rng) {
    FaultSet set = 0;
    for (int32_t i = 0; i < rules->count; ++i) {
        FaultRule& r = rules->rules[i];
        if (!fault_applies(r.fault, ctx)) continue;
        bool hit = false;
        switch (r.mode) {
        case FAULT_MODE_EVERY:
            // fetch_add returns the old count, hence the + 1: every=3 hits applicable requests 3,
            // 6, 9. Being atomic, it gives concurrent requests distinct numbers; no other data
            // depends on it, so relaxed order is enough.
            hit = (r.seen.fetch_add(1, std::memory_order_relaxed) + 1) % r.every == 0;
            break;
        case FAULT_MODE_RATE:
            hit = random01(rng) < r.rate;
            // With draws in [0, 1), rate 0 never hits and rate 1 always does.
            break;
        default:
            hit = true;
            break;
        }
        if (hit) set |= (FaultSet)1u << r.fault;
    }
    return set;
}
