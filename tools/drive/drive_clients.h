// The part of kestrane-drive's summary that looks at the clients one by
// one: a line per client, the clients far from the others flagged, the
// clients that gave no results named, and the start skew of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drive_report.h"

struct ClientLine {
    std::string name;          // HOST:PORT
    bool finished = false;     // report holds its RESULTS
    ClientReport report;
    std::string failure;       // why there is no report
};

// One line per client: good and bad operations of the RUN phase,
// operations per second, mean response time, valid and conforming load
// generators; a finished client whose operations per second or mean
// response time differ from the median of the finished clients by more
// than outlier_share of that median is flagged (with three finished
// clients or more).
std::string format_client_lines(const std::vector<ClientLine>& clients, int32_t run_s, double outlier_share);

// "Start: RUN windows overlap within X ms ..." for a skew bound in
// microseconds over `clients` started clients.
std::string format_start_skew(int64_t skew_us, size_t clients);
