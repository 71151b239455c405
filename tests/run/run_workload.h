// WORKLOAD99 lines for runs against the reference web server on loopback.
#pragma once

#include <cstdio>
#include <string>

namespace runtest {

struct WorkloadValues {
    int max_dir = 10;
    double dynamic = 0.0;    // share of dynamic requests
    double post = 0.0;       // shares of the dynamic ones
    double cookie = 0.0;
    double cgi = 0.0;
    double pct_ka = 0.0;     // share of requests on keep-alive connections
    int requests_per_ka = 0;
    double line_bits = 800000000.0;   // bits per second: pacing never sleeps
    double limit_bits = 0.0;
    std::string expired = "10,100";
    std::string classes = "class0 0.35 class1 0.50 class2 0.14 class3 0.01";
    std::string root_suffix;          // e.g. "/fault=not_found" for the static root
};

inline std::string workload_line(int port, const WorkloadValues& w) {
    std::string base = "https://127.0.0.1:" + std::to_string(port);
    auto num = [](double v) {
        char b[64];
        snprintf(b, sizeof b, "%.6g", v);
        return std::string(b);
    };
    return "WORKLOAD99 " + base + w.root_suffix + " " + base + "/post " + base + "/get " + base + "/cookie " + base +
           "/cgi " + std::to_string(w.max_dir) + " 9 " + num(w.dynamic) + " " + num(w.post) + " " + num(w.cookie) +
           " " + num(w.cgi) + " " + num(w.pct_ka) + " " + std::to_string(w.requests_per_ka) + " " +
           num(w.line_bits) + " " + num(w.limit_bits) + " " + w.expired + " " + w.classes;
}

}  // namespace runtest
