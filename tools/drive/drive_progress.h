// The live progress of a run from the clients' STATS replies: the samples
// the report plots and the progress line (redrawn in place on a terminal, a
// plain line every few seconds otherwise).
#pragma once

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

// One poll's sample from the clients' latest STATS objects (those given
// that are objects): summed counts, the least advanced state.
ProgressSample progress_sample(const std::vector<const JsonValue*>& stats, double t);

// The live progress line: redrawn in place on a terminal, a plain line
// every few seconds otherwise.
struct ProgressLine {
    bool terminal = false;
    bool shown = false;           // a redrawn line stands on the terminal
    double last_plain = -1e9;     // when the last plain line was printed
};
void progress_line_init(ProgressLine* line);
void progress_line_show(ProgressLine* line, const ProgressSample& sample, double total_s);
// Takes a redrawn line off the terminal before other output.
void progress_line_clear(ProgressLine* line);

// One STATS exchange: the object of the client's "700" line.
ReplyEnd fetch_stats(ControlLink* link, int timeout_ms, JsonValue* out, std::vector<std::string>* lines);
