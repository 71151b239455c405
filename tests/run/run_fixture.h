// Runs end to end: the reference web server and the built client as
// processes on loopback, a manager speaking the control protocol, the
// server's access log and the RESULTS lines taken apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../webserver/webserver_harness.h"
#include "access_log.h"
#include "client_process.h"
#include "net.h"
#include "proc.h"
#include "run_workload.h"

namespace runtest {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One control connection.
struct Manager {
    int fd = -1;
    Manager() = default;
    explicit Manager(int f) : fd(f) {}
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager() { close_now(); }
    void close_now() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Sends the line and reads until `until` (the dispatcher's "200 OK\r\n"
    // by default).
    std::string say(const std::string& line, const std::string& until = "200 OK\r\n", int timeout_ms = 20000) {
        return send_command(fd, line, until, timeout_ms);
    }
    // Every command of the list must answer "200 OK\r\n" alone.
    void setup(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) ASSERT_EQ(say(l), "200 OK\r\n") << l;
    }
    // A field of QUERY, e.g. "State" or "Active LGs".
    std::string query(const std::string& field) {
        std::string text = say("QUERY");
        std::string key = field + ":";
        size_t at = text.find(key);
        if (at == std::string::npos) return "?";
        size_t start = text.find_first_not_of(' ', at + key.size());
        size_t end = text.find("\r\n", start);
        return text.substr(start, end - start);
    }
    // Polls QUERY until the field shows `value`; false after timeout_ms.
    bool wait_query(const std::string& field, const std::string& value, int timeout_ms = 15000) {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            if (query(field) == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// The reference web server and one client, both on loopback.
struct RunSetup {
    ws_test::ServerProcess server;
    ClientProcess client;
    std::string dir;
    std::string access_log;
    std::string reply_log;

    bool start(const std::vector<std::string>& server_extra = {}, const std::vector<std::string>& client_extra = {}) {
        dir = make_temp_dir("run");
        access_log = dir + "/access.log";
        reply_log = dir + "/replies.log";
        std::vector<std::string> extra = {"--dirs", "20", "--access-log", access_log, "--reply-log", reply_log};
        extra.insert(extra.end(), server_extra.begin(), server_extra.end());
        if (!server.start(extra)) return false;
        return start_client(client, client_extra);
    }
    ~RunSetup() {
        if (!dir.empty()) remove_tree(dir);
    }
    int connect() { return connect_client(client); }
    // The settings of a run against this server.
    std::vector<std::string> run_settings(int loadgen, const WorkloadValues& w = WorkloadValues{}) const {
        return {"SERVER 127.0.0.1", "LOADGEN " + std::to_string(loadgen), workload_line(server.port, w)};
    }
    std::vector<LoggedRequest> requests() const { return read_access_log(access_log); }
    std::map<long, LoggedReply> replies() const { return read_reply_log(reply_log); }
    // Answers the requests the server holds (a server started with --hold-after).
    void release() { kill_program(server.child, SIGUSR2); }
};

// Requests of a run that reach the server and may count nowhere, in a run
// whose operations all begin in RUN (RAMPUP 0) and meet no failure: each
// generator has at most one operation under way when RUN ends (it ends in
// RAMPDOWN or SHUTDOWN, or is stopped there), and makes at most one
// RAMPDOWN operation after it.  Nothing else is left uncounted, so a report
// with fewer good operations than the requests less this has lost one.
inline long max_uncounted_requests(int generators) { return 2L * generators; }

// One 602 or 604 line taken apart.
struct StatsLine {
    int code = 0;
    int generator = -1;   // 602 only
    int klass = -1;
    double time = 0, time2 = 0;
    long good = 0, bad = 0, post = 0;
    double rate = 0, rate2 = 0;
    long slow_rate = 0;
    double bytes = 0;
};

struct Report {
    std::vector<std::string> lines;
    std::vector<StatsLine> rows;      // 602
    std::vector<StatsLine> classes;   // 604
    std::string line606, line607, line608;
    bool complete = false;            // 600 first, "200 OK\r\n" last

    long sum(long StatsLine::*field, bool of_rows = true) const {
        long s = 0;
        for (const StatsLine& l : of_rows ? rows : classes) s += l.*field;
        return s;
    }
};

inline Report parse_report(const std::string& text) {
    Report r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) r.lines.push_back(line + "\n");
    for (const std::string& l : r.lines) {
        StatsLine s;
        if (l.compare(0, 4, "602 ") == 0) {
            s.code = 602;
            if (sscanf(l.c_str(), "602 %d %d %lf %lf %ld %ld %ld %lf %lf %ld %lf", &s.generator, &s.klass, &s.time,
                       &s.time2, &s.good, &s.bad, &s.post, &s.rate, &s.rate2, &s.slow_rate, &s.bytes) == 11) {
                r.rows.push_back(s);
            }
        } else if (l.compare(0, 4, "604 ") == 0) {
            s.code = 604;
            char name[256];
            double prob;
            if (sscanf(l.c_str(), "604 %d \"%255[^\"]\" %lf %lf %lf %ld %ld %ld %lf %lf %ld %lf", &s.klass, name, &prob,
                       &s.time, &s.time2, &s.good, &s.bad, &s.post, &s.rate, &s.rate2, &s.slow_rate, &s.bytes) == 12) {
                r.classes.push_back(s);
            }
        } else if (l.compare(0, 4, "606 ") == 0) {
            r.line606 = l;
        } else if (l.compare(0, 4, "607 ") == 0) {
            r.line607 = l;
        } else if (l.compare(0, 4, "608 ") == 0) {
            r.line608 = l;
        }
    }
    r.complete = !r.lines.empty() && r.lines.front() == "600 Results\n" && r.lines.back() == "200 OK\r\n";
    return r;
}

}  // namespace runtest
