/*
 * Answers the STATS command with one line of JSON about the current run, then a 200 line.
 * parse_stats refuses when there is no run to report, otherwise has stats_json build the whole
 * text in memory and writes as much as the connection's output has room for. stats_json copies
 * each generator's record in turn, folds the copies into totals per class, and folds those into
 * one overall total. A reply that does not fit stays with the connection state, and continue_stats
 * writes the rest piece by piece until cancel_stats releases it.
 */
#include "stats_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "HT.h"
#include "client_state.h"
#include "load.h"
#include "parse.h"
#include "run_insight.h"
#include "util.h"

namespace {

// Formats through a 256-byte buffer, so one call appends at most 255 characters and cuts off the
// rest. Text of unbounded length goes through add_string instead.
__attribute__((format(printf, 2, 3))) void add(std::string* out, const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, which can exceed what is in the
    // buffer; a result of 300 appends 255.
    if (n > 0) out->append(buf, (size_t)std::min(n, (int)sizeof buf - 1));
}

void add_string(std::string* out, const char* text) {
    out->push_back('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out->push_back('\\');
            out->push_back((char)*p);
        } else if (*p < 0x20) {
            add(out, "\\u%04x", *p);
        } else {
            out->push_back((char)*p);
        }
    }
    out->push_back('"');
}

// Counts, response times, causes, handshakes and connections of totals.
void add_figures(std::string* out, const ClassTotalsInsight& t, bool with_causes) {
    const LatencyHistogram& h = t.hist;
    add(out, "\"good\":%" PRIu64 ",\"bad\":%" PRIu64 ",\"post\":%" PRIu64 ",\"bytes\":%.0f", t.good, t.bad, t.post,
        t.bytes);
    // time_ms is a sum over the good operations, so the mean is written as 0 when there are none
    // instead of dividing by zero.
    add(out, ",\"mean_ms\":%.3f,\"min_ms\":%.3f,\"p50_ms\":%.3f,\"p90_ms\":%.3f,\"p99_ms\":%.3f,\"p999_ms\":%.3f",
        t.good > 0 ? t.time_ms / (double)t.good : 0.0, h.min_ms, hist_percentile(&h, 0.50), hist_percentile(&h, 0.90),
        hist_percentile(&h, 0.99), hist_percentile(&h, 0.999));
    add(out, ",\"max_ms\":%.3f", h.max_ms);
    if (!with_causes) return;
    out->append(",\"causes\":{");
    for (int32_t f = HT_FAIL_NONE + 1; f < HT_FAIL_COUNT; f++) {
        add(out, "%s\"%s\":%" PRIu64, f == HT_FAIL_NONE + 1 ? "" : ",", HT_failure_name(f), t.causes[f]);
    }
    add(out, "},\"handshakes_full\":%" PRIu64 ",\"handshakes_resumed\":%" PRIu64 ",\"connections\":%" PRIu64,
        t.handshakes_full, t.handshakes_resumed, t.connections);
}

// Writes only the filled buckets, as pairs of bucket number and count: 3 in bucket 2 and 1 in
// bucket 7 give [[2,3],[7,1]]. It starts with a comma, so it must follow another member of the
// same object.
void add_histogram(std::string* out, const LatencyHistogram& h) {
    out->append(",\"histogram\":[");
    bool first = true;
    for (int32_t b = 0; b < HIST_BUCKETS; b++) {
        if (h.count[b] == 0) continue;
        add(out, "%s[%d,%" PRIu64 "]", first ? "" : ",", b, h.count[b]);
        first = false;
    }
    out->push_back(']');
}

const char* state_name(int32_t state) { return state >= 0 && state <= CS_NONE ? run_state_names[state] : "ERROR"; }

// The generators of the current run, by index (INIT keeps only those).
std::vector<LoadGenerator*> run_generators(ClientState* cs) {
    std::vector<LoadGenerator*> gens;
    for (LoadGenerator* g = cs->generators; g; g = g->next) {
        if (g->insight) gens.push_back(g);
    }
    // Sorting by index makes the per-generator output independent of the order of the linked list.
    std::sort(gens.begin(), gens.end(), [](LoadGenerator* a, LoadGenerator* b) { return a->index < b->index; });
    return gens;
}

}  // namespace

std::string stats_json(ClientState* cs) {
    RunInsight* run = cs->insight;
    // The state is read once, so the state printed and the choice of detail below agree even if
    // the run advances meanwhile.
    const int32_t state = cs_word_load(&cs->run_state);
    const int32_t classes = run ? run->classes : 0;
    std::vector<LoadGenerator*> gens = run_generators(cs);
    const bool detail = state == CS_RESULT;

    // One generator's record copied at a time; its totals kept per class.
    std::vector<ClassTotalsInsight>* totals = new std::vector<ClassTotalsInsight>((size_t)classes);
    for (ClassTotalsInsight& t : *totals) class_totals_clear(&t);
    std::string per_generator;
    GenInsightCopy copy;
    // Serves first as scratch space for one generator's class, and after the loop as the sum over
    // the classes.
    ClassTotalsInsight* one = new ClassTotalsInsight;
    for (LoadGenerator* g : gens) {
        gen_insight_copy(g->insight, &copy);
        if (detail)
            add(&per_generator, "%s{\"generator\":%d,\"classes\":[", per_generator.empty() ? "" : ",", g->index);
        // Bounded by both counts, since the totals have room for the run's classes and the copy
        // holds only its own.
        for (int32_t c = 0; c < classes && c < copy.classes; c++) {
            if (!detail) {
                gen_insight_add_class(copy, c, &(*totals)[(size_t)c]);
                continue;
            }
            // The generator's own figures too: its class apart, then added.
            class_totals_clear(one);
            gen_insight_add_class(copy, c, one);
            class_totals_merge(&(*totals)[(size_t)c], one);
            add(&per_generator, "%s{\"class\":%d,", c == 0 ? "" : ",", c);
            add_figures(&per_generator, *one, false);
            per_generator.push_back('}');
        }
        if (detail) per_generator.append("]}");
    }

    std::string out;
    // A negative origin means the run's clock has no start yet, and the elapsed time is then given
    // as 0.
    double origin = run ? run->origin_ms.load(std::memory_order_acquire) : -1.0;
    double seconds = origin >= 0.0 ? (clock_now_ms() - origin) / 1000.0 : 0.0;
    add(&out, "{\"state\":\"%s\",\"seconds\":%.3f,\"generators\":%d,\"classes_in_use\":%d", state_name(state), seconds,
        (int)gens.size(), classes);
    // The run's protocol; its cipher list is the connection's, which only
    // SETUP can change and INIT hands to the run (STATS is refused before).
    add(&out, ",\"tls\":\"%s\",\"ciphers\":", HT_tls_version_name(cs->run_tls_version));
    add_string(&out, cs->tls_ciphers);
    add(&out, ",\"histogram_buckets\":{\"lowest_ms\":%g,\"ratio\":%g,\"count\":%d}", HIST_LOWEST_MS, HIST_RATIO,
        HIST_BUCKETS);
    out.append(",\"series\":[");
    // The last second is included; at -1 the loop does not run and the series is an empty array.
    // The counters of a slot are loaded one by one, so the five numbers of a second still being
    // counted need not belong to the same instant.
    int32_t last = run ? run->last_second.load(std::memory_order_relaxed) : -1;
    for (int32_t s = 0; s <= last; s++) {
        const SecondSlot& slot = run->slot[s];
        add(&out, "%s[%u,%u,%" PRIu64 ",%u,%u]", s == 0 ? "" : ",", slot.good.load(std::memory_order_relaxed),
            slot.bad.load(std::memory_order_relaxed), slot.bytes.load(std::memory_order_relaxed),
            slot.counted_good.load(std::memory_order_relaxed), slot.counted_bad.load(std::memory_order_relaxed));
    }
    out.append("],\"classes\":[");
    class_totals_clear(one);
    for (int32_t c = 0; c < classes; c++) {
        // A class beyond the table or without an entry still gets its figures, under an empty
        // name.
        const WorkloadClass* k = c < MAX_CLASSES ? cs->load.classes[c] : nullptr;
        add(&out, "%s{\"class\":%d,\"name\":", c == 0 ? "" : ",", c);
        add_string(&out, k ? k->name : "");
        out.push_back(',');
        add_figures(&out, (*totals)[(size_t)c], true);
        add_histogram(&out, (*totals)[(size_t)c].hist);
        out.push_back('}');
        class_totals_merge(one, &(*totals)[(size_t)c]);
    }
    out.append("],\"all\":{");
    add_figures(&out, *one, true);
    out.push_back('}');
    if (detail) {
        out.append(",\"per_generator\":[");
        out.append(per_generator);
        out.push_back(']');
    }
    out.push_back('}');
    delete one;
    delete totals;
    return out;
}

namespace {

// A reply larger than the output's free room, sent as the output drains.
struct StatsReply {
    std::string text;
    // Bytes of text already handed to the output, never more than its size.
    size_t sent;
};

// Frees the reply and clears all three continuation fields together, so no pointer to the freed
// reply remains. It serves both as the cancel hook and as the normal end in continue_stats.
void cancel_stats(ClientState* cs) {
    delete static_cast<StatsReply*>(cs->continuation_state);
    cs->continuation_state = nullptr;
    cs->output_continuation = nullptr;
    cs->continuation_cancel = nullptr;
}

// Writes what fits; true once all is written.
bool send_some(ClientState* cs, StatsReply* reply) {
    size_t left = reply->text.size() - reply->sent;
    uint32_t room = buf_room(&cs->output);
    // Limited by the free room, which also keeps the length within 32 bits; with no room nothing
    // is written and the position stays.
    size_t n = std::min(left, (size_t)room);
    if (n > 0) buf_write(&cs->output, reply->text.data() + reply->sent, (uint32_t)n);
    reply->sent += n;
    return reply->sent == reply->text.size();
}

// Returns 1 while text is left and 0 once the reply is written and freed; after that the state
// must not be used again.
int32_t continue_stats(ClientState* cs) {
    StatsReply* reply = static_cast<StatsReply*>(cs->continuation_state);
    if (!send_some(cs, reply)) return 1;
    cancel_stats(cs);
    return 0;
}

}  // namespace

int32_t parse_stats(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "STATS", 1, "STATS");
    if (r != HANDLED_OK) return r;
    const int32_t state = cs_word_load(&cs->run_state);
    // The range test relies on the numeric order of the states from CS_RAMPUP to CS_RESULT.
    if (state < CS_RAMPUP || state > CS_RESULT || !cs->insight) {
        buf_printf(&cs->output, "540 No run started\r\n");
        return HANDLED_REPLIED;
    }
    StatsReply* reply = new (std::nothrow) StatsReply();
    if (!reply) fatal_printf("Error allocating %d bytes\n", (int)sizeof(StatsReply));
    // The reply carries its own 200 line, hence HANDLED_REPLIED below. Names pass through
    // add_string, so a line break in one cannot split the JSON line.
    reply->text = "700 " + stats_json(cs) + "\r\n200 OK\r\n";
    reply->sent = 0;
    log_printf(LOG_CONTROL, "STATS: %d bytes\n", (int)reply->text.size());
    // A reply that fits at once is freed here and leaves no continuation behind.
    if (send_some(cs, reply)) {
        delete reply;
        return HANDLED_REPLIED;
    }
    cs->continuation_state = reply;
    // From here the reply belongs to the connection and is freed through cancel_stats, whether it
    // is finished or abandoned.
    cs->continuation_cancel = cancel_stats;
    cs->continuation_state = reply;
    cs->output_continuation = continue_stats;
    return HANDLED_REPLIED;
}
