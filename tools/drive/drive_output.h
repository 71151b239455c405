// The run as kestrane-drive writes it down: --json (one document of the
// whole run), --csv (one row per client, generator and class) and --report
// (report.html with SVG plots made by gnuplot, and run.json).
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
// Writes report.html, run.json, the plots' data and the SVG plots into dir
// (made when missing); false with a message in *error.
bool write_report(const RunRecord& run, const std::string& dir, std::string* error);
// Writes what the options ask for (--json, --csv, --report) and says where;
// 0, or 1 after a message on standard error when something could not be
// written.
int write_run_outputs(const RunRecord& run);
