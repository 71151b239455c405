// Faults the server puts into its replies on demand, so that tests can show
// how the client treats a broken server.
//
// A fault is chosen for a request when
//   - the request names it with a marker "fault=NAME" (or several names,
//     "fault=NAME,NAME") anywhere in its target or its form data, the marker
//     standing at the start or after one of / ? & = ; or
//   - a --fault rule selects it: every applicable request, every Nth
//     applicable request, or applicable requests at a random rate.
// A fault applies only to the replies it can change (see ws_fault_applies).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum FaultId : int32_t {
    FAULT_SIZE_LINE = 0,     // wrong size in the size line
    FAULT_PATH,              // wrong path in the size line
    FAULT_SIGNATURE,         // a wrong byte at a 4,096 offset
    FAULT_SHORT,             // body shorter than the file (Content-Length fits it)
    FAULT_LONG,              // body longer than the file (Content-Length fits it)
    FAULT_NO_MY_COOKIE,      // POST answered without my_cookie
    FAULT_BAD_MY_COOKIE,     // POST answered with another user's my_cookie
    FAULT_NO_FOUND_COOKIE,   // cookie GET answered without found_cookie
    FAULT_AD_ID_RANGE,       // found_cookie with Ad_id beyond 360
    FAULT_AD_WEIGHT_RANGE,   // found_cookie with Ad_weight above 75
    FAULT_EXPIRED_FLAG,      // found_cookie whose Expired flag contradicts the ranges
    FAULT_CONN_CLOSE,        // "Connection: close" and the connection closed after the reply
    FAULT_CLOSE_EARLY,       // a kept connection closed before the status line
    FAULT_CONTINUE,          // a 100 reply before the real one
    FAULT_NOT_FOUND,         // 404
    FAULT_NO_LENGTH,         // no Content-Length; the body ends with the connection
    FAULT_TRICKLE,           // the reply sent slowly, a chunk per interval
    FAULT_RESET,             // connection reset in the middle of the body
    FAULT_COUNT
};

typedef uint32_t FaultSet;   // bit (1 << FaultId)
static_assert(FAULT_COUNT <= 32, "fault set width");

// What a request is, as far as faults are concerned.
struct FaultContext {
    bool file_reply;      // the reply carries a file of the file set
    bool post;            // POST to the dynamic script
    bool cookie_get;      // dynamic GET with the user's cookie
    bool kept_connection; // an earlier request was answered on this connection
};

const char* fault_name(int32_t id);
int32_t fault_by_name(const char* name, size_t len);   // -1 when unknown
bool fault_applies(int32_t id, const FaultContext& ctx);

enum FaultMode : int32_t { FAULT_MODE_ALWAYS = 0, FAULT_MODE_EVERY = 1, FAULT_MODE_RATE = 2 };

struct FaultRule {
    int32_t fault;
    int32_t mode;
    uint64_t every;                 // FAULT_MODE_EVERY: the Nth, 2Nth ... applicable request
    double rate;                    // FAULT_MODE_RATE: chance per applicable request
    std::atomic<uint64_t> seen{0};  // applicable requests so far
};

constexpr int32_t WS_MAX_FAULT_RULES = 64;

struct FaultRules {
    FaultRule rules[WS_MAX_FAULT_RULES];
    int32_t count = 0;
};

// Parses "NAME", "NAME:every=N" or "NAME:rate=P" into a new rule; on error
// writes a message into err and returns false.
bool fault_rule_parse(FaultRules* rules, const char* spec, char* err, size_t err_cap);
// Faults named by markers in text[0, len).
FaultSet faults_from_markers(const char* text, size_t len);
// The faults the rules select for one request; `random01` is a uniform draw
// in [0, 1) taken only for rate rules.
FaultSet faults_from_rules(FaultRules* rules, const FaultContext& ctx, double (*random01)(void*), void* rng);
