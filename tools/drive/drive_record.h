// The run as kestrane-drive writes it down: the record of one run, its JSON
// document (--json, and run.json of --report) and its CSV rows (--csv).
#pragma once

#include <string>
#include <vector>

#include "drive_options.h"
#include "drive_progress.h"
#include "json_value.h"

// Everything of one run that the outputs need.
struct RunRecord {
    std::vector<std::string> command_line;
    DriveOptions options;
    std::string workload;                            // the WORKLOAD99 line sent
    std::vector<std::string> clients;                // "HOST:PORT", in order
    std::vector<std::vector<std::string>> results;   // each client's RESULTS lines
    std::vector<JsonValue> stats;                    // each client's last STATS (NUL when none)
    std::vector<ProgressSample> samples;             // the progress polls
};

// The JSON document of the run (layout in the README).
std::string run_json(const RunRecord& run);
// The CSV text: a header line, then one row per 602 line of every client.
std::string run_csv(const RunRecord& run);
// Writes text into a file; false with a message in *error.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);
