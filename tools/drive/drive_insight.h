// What kestrane-drive learns from the clients' STATS replies: the live
// progress of the run, and, from the last STATS of each client, response-time
// percentiles, bad operations by cause and the handshake mix, merged over
// all clients (bucket counts merged, percentiles read from the merge).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_value.h"
#include "latency_histogram.h"

// The JSON object of a "700 {...}" reply line; false when it is not one.
bool parse_stats_line(const std::string& line, JsonValue* out);

// One class (or all classes) over every client.
struct MergedClass {
    int32_t klass = -1;              // -1: all classes
    std::string name;
    double good = 0, bad = 0, post = 0, bytes = 0, time_ms = 0;
    double connections = 0, handshakes_full = 0, handshakes_resumed = 0;
    std::vector<double> causes;      // by cause_names
    LatencyHistogram hist;
    MergedClass() { hist_clear(&hist); }
};

struct MergedInsight {
    std::vector<std::string> cause_names;   // in the clients' order
    std::vector<MergedClass> classes;
    MergedClass all;
    std::vector<double> ops_per_second;      // series summed over clients: good + bad
    std::vector<double> good_per_second;
    std::vector<double> bad_per_second;
};

// Merges the last STATS objects of the clients (those that have one).
MergedInsight merge_insight(const std::vector<JsonValue>& stats);
// The summary's lines about percentiles, causes and handshakes.
std::string format_insight_summary(const MergedInsight& m);
// The largest cause of bad operations in a STATS "causes" object ("" when none).
std::string largest_cause(const JsonValue& causes, double* count);
