// The cells of the TLS run tests: one short run of one load generator on a
// control connection of its own, and what a web server's log must show of
// it.  The session policy as the server sees it, over the connections the
// generator made in the order it made them: the first connection makes a
// session, every later one resumes it, except the first connection after a
// used-up keep-alive connection, which makes a new one.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace runtest {

// One connection as the server logged it.
struct SeenConnection {
    long id = 0;
    int requests = 0;
    bool keepalive = false;   // its first request asked to keep it open
    int resumed = -1;         // its handshake resumed a session (1) or not (0)
    std::string version;
    std::string cipher;
    std::string server_name;
};

// A request line ending in HTTP/1.1, or HTTP/1.0 with "Connection:
// Keep-Alive" (the client sends HTTP/1.0 without it for a request of its own
// connection).
inline bool asks_keepalive(const std::string& protocol, const std::string& connection_header) {
    return protocol == "HTTP/1.1" || connection_header == "Keep-Alive";
}

// The last connection may be the ramp-down operation's, which can cut the
// keep-alive connection before it short: that one is not judged.
inline void expect_session_policy(const std::vector<SeenConnection>& conns, bool kept_alive) {
    bool kept_several = false;
    for (size_t k = 0; k < conns.size(); ++k) {
        const SeenConnection& s = conns[k];
        SCOPED_TRACE("connection " + std::to_string(k) + " of " + std::to_string(conns.size()));
        if (s.requests > 1) {
            EXPECT_TRUE(s.keepalive) << "several requests on a connection not kept";
        }
        if (!kept_alive) {
            EXPECT_FALSE(s.keepalive);
            EXPECT_EQ(s.requests, 1);
        }
        kept_several = kept_several || s.requests > 1;
        if (k == 0) {
            EXPECT_EQ(s.resumed, 0) << "the generator's first connection makes its session";
        } else if (!conns[k - 1].keepalive) {
            EXPECT_EQ(s.resumed, 1) << "a connection after a single-request one resumes";
        } else if (k + 1 < conns.size()) {
            EXPECT_EQ(s.resumed, 0) << "a used-up keep-alive connection is followed by a new session";
        }
    }
    if (kept_alive) {
        EXPECT_TRUE(kept_several) << "no connection carried more than one request";
    }
}

// The workload line of a cell: the host named "localhost" (so that TLS sends
// it as the server name) and a URL root of the cell's own, so that the
// server's log tells the cells apart.
inline std::string cell_workload(int port, const std::string& root, int max_dir, bool keepalive) {
    WorkloadValues w;
    w.max_dir = max_dir;
    w.pct_ka = keepalive ? 0.6 : 0.0;
    w.requests_per_ka = keepalive ? 4 : 0;
    w.root_suffix = root;
    std::string line = workload_line(port, w);
    const std::string numeric = "127.0.0.1";
    for (size_t at = line.find(numeric); at != std::string::npos; at = line.find(numeric, at)) {
        line.replace(at, numeric.size(), "localhost");
    }
    return line;
}

// A setting line of a cell and the start of the reply it must get.
struct CellLine {
    std::string line;
    std::string reply;
    CellLine(const std::string& l, const std::string& r = "200 OK\r\n") : line(l), reply(r) {}
    CellLine(const char* l, const char* r = "200 OK\r\n") : line(l), reply(r) {}
};

// One cell's run: the setting lines, then INIT with AUTOADV (RAMPUP 0, RUN
// 1, RAMPDOWN 1 are sent before INIT), WAITADV RESULT and RESULTS.  Returns
// the report; *failure tells what went wrong otherwise.
inline std::string run_cell(const ClientProcess& client, const std::vector<CellLine>& settings,
                            std::string* failure) {
    Manager m(connect_client(client));
    if (m.fd < 0) {
        *failure = "no control connection";
        return "";
    }
    std::vector<CellLine> lines = settings;
    for (const char* l : {"AUTOADV 1", "RAMPUP 0", "RUN 1", "RAMPDOWN 1", "INIT"}) lines.push_back(l);
    for (const CellLine& l : lines) {
        std::string reply = m.say(l.line, "\r\n");
        if (reply.compare(0, l.reply.size(), l.reply) != 0) {
            *failure = l.line + " -> " + reply;
            return "";
        }
    }
    if (m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK") != 0) {
        *failure = "no RESULT state";
        return "";
    }
    return m.say("RESULTS");
}

// The cell's connections in order, once its report is complete with every
// operation good and the server logged each counted operation; beside them
// at most two that ended outside RUN (one that RUN's end overtook, and the
// ramp-down operation; a machine slow enough may have reached the server
// with neither).  Empty, with the failures recorded, otherwise.
inline std::vector<SeenConnection> cell_connections(const std::string& report, const std::string& failure,
                                                     const std::map<long, SeenConnection>& seen) {
    Report r = parse_report(report);
    if (!failure.empty() || !r.complete) {
        ADD_FAILURE() << failure << report;
        return {};
    }
    long good = r.sum(&StatsLine::good), bad = r.sum(&StatsLine::bad);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(good, 0);
    std::vector<SeenConnection> conns;
    long requests = 0;
    for (const auto& entry : seen) {
        conns.push_back(entry.second);
        requests += entry.second.requests;
    }
    EXPECT_GE(requests, good);
    EXPECT_LE(requests - good, 2);
    if (conns.size() < 2) {
        ADD_FAILURE() << conns.size() << " connections";
        return {};
    }
    return conns;
}

}  // namespace runtest
