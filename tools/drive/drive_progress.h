// Following a run through the clients' STATS replies: the phases as they
// pass, a live progress line (redrawn in place on a terminal, a plain line
// every few seconds otherwise), and the samples the report plots.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "drive_link.h"
#include "json_value.h"

// The run as seen at one poll, summed over the clients.
struct ProgressSample {
    double t = 0;                  // seconds since INIT was sent
    std::string state;             // the least advanced client's state
    double good = 0, bad = 0;      // counted so far
    double ops_last_second = 0;    // operations of the last whole second, any phase
    std::vector<std::pair<std::string, double>> causes;   // bad operations so far, by cause
};

struct FollowResult {
    bool ok = true;
    bool unsupported = false;      // a client does not know STATS: follow with WAITADV instead
    size_t link = 0;               // the client that failed
    ReplyEnd end = REPLY_OK;
    std::vector<std::string> lines;
};

struct FollowOptions {
    bool show = true;              // the progress line (off with --quiet)
    double total_s = 0;            // ramp-up + run + ramp-down
    int timeout_ms = 0;            // per reply
};

// Polls STATS on every client about twice a second until each is in
// RESULT; prints "[   t s] PHASE" once every client has reached a phase of
// `phases` (in order), and the progress.  The samples are appended.
FollowResult follow_run(std::vector<ControlLink*>& links, const std::vector<std::string>& phases,
                        std::chrono::steady_clock::time_point start, const FollowOptions& options,
                        std::vector<ProgressSample>* samples);

// One STATS exchange: the object of the client's "700" line.
ReplyEnd fetch_stats(ControlLink* link, int timeout_ms, JsonValue* out, std::vector<std::string>* lines);
