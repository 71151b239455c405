// Helpers of the robustness tests: what /proc says about the client
// process, and the small runs the tests give their connections.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "../run/run_fixture.h"

namespace robust {

using runtest::Manager;
using runtest::Report;
using runtest::RunSetup;
using runtest::StatsLine;
using runtest::WorkloadValues;

// A numeric field of /proc/<pid>/status ("VmRSS" in kB, "Threads"); -1
// when it cannot be read.
inline long proc_status(pid_t pid, const std::string& field) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    std::string key = "\n" + field + ":";
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// A field of /proc/<pid>/io ("syscw": write calls made so far); -1 when it
// cannot be read.
inline long proc_io(pid_t pid, const std::string& field) {
    std::string text = "\n" + read_file("/proc/" + std::to_string(pid) + "/io");
    std::string key = "\n" + field + ":";
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + key.size(), nullptr, 10);
}

inline long open_descriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

// Waits until the field has come back to at most `value`; the last reading.
inline long wait_status_at_most(pid_t pid, const std::string& field, long value, int timeout_ms = 15000) {
    long now = proc_status(pid, field);
    for (int waited = 0; now > value && waited < timeout_ms; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = proc_status(pid, field);
    }
    return now;
}

// The settings of a short auto-advanced run of `loadgen` generators on the
// reference server: straight into RUN, `run_s` seconds, no ramp-down.  The
// static URL root carries `root` (e.g. "/m7") so that the server's access
// log tells the requests of this run from those of the others.
inline std::vector<std::string> short_run(const RunSetup& s, int loadgen, int run_s, const std::string& root = "",
                                          WorkloadValues w = WorkloadValues{}) {
    if (w.classes == WorkloadValues{}.classes) w.classes = "class0 0.9 class1 0.1";
    w.root_suffix = root + w.root_suffix;
    std::vector<std::string> lines = s.run_settings(loadgen, w);
    lines.push_back("AUTOADV 1");
    lines.push_back("RAMPUP 0");
    lines.push_back("RUN " + std::to_string(run_s));
    lines.push_back("RAMPDOWN 0");
    return lines;
}

// WAITADV RESULT, answered at once ("\r\n") or when the state comes ("\n").
inline bool wait_result(Manager& m, int timeout_ms) {
    std::string r = m.say("WAITADV RESULT", "200 OK", timeout_ms);
    return r.find("200 OK") != std::string::npos;
}

inline Report results(Manager& m) { return runtest::parse_report(m.say("RESULTS", "200 OK\r\n", 20000)); }

// Requests of the access log whose target starts with the prefix.
inline long requests_with_prefix(const std::vector<runtest::LoggedRequest>& log, const std::string& prefix) {
    long n = 0;
    for (const auto& r : log) {
        if (r.target.compare(0, prefix.size(), prefix) == 0) n++;
    }
    return n;
}

}  // namespace robust
