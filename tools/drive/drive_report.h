// The RESULTS lines of the clients of a run, taken apart, and the summary
// kestrane-drive prints from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One class over all generators of one client (a 604 line).
struct ClassTotals {
    int32_t klass = 0;
    std::string name;
    double probability = 0.0;
    double time = 0, time2 = 0;
    int64_t good = 0, bad = 0, post = 0;
    double rate = 0, rate2 = 0;
    int64_t slow_rate = 0;
    double bytes = 0;
};

// One client's report.
struct ClientReport {
    int32_t generators = 0;        // distinct generators of the 602 lines
    int32_t rows = 0;              // 602 lines
    int32_t valid_load = 0, conform_load = 0;
    double min_rate = 0, mean_rate = 0, max_rate = 0;
    std::vector<double> thresholds_bits;   // 607
    std::vector<int32_t> reached;          // 608
    std::vector<ClassTotals> classes;      // 604, in order
};

// Takes the lines of a RESULTS reply (600 ... 604, without the "200 OK").
// False, with the line in *bad_line, when a line is not of the report.
bool parse_client_report(const std::vector<std::string>& lines, ClientReport* out, std::string* bad_line);

// The summary of all clients' reports of a run of run_s measured seconds.
std::string format_summary(const std::vector<ClientReport>& reports, int32_t run_s);
