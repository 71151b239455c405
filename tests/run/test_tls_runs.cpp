// Runs over SSL 3.0, TLS 1.2 and TLS 1.3 against the reference web server.
// Every cell of versions x keep-alive x HTTP version is a run of its own:
// all its operations are good, the server saw the version (and cipher) asked
// for and the server name, and its handshakes follow the session policy:
// the first connection full, every later one resumed, except the first
// connection after a used-up keep-alive connection, which starts a new
// session.  The server's per-version counters agree with its access log.
// Also the refusals of TLSPROTO.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"

namespace {

using namespace runtest;

// The workload line of a cell: the host named "localhost" (so that TLS sends
// it as the server name) and a URL root of the cell's own, so that the
// access log tells the cells apart.
std::string cell_workload(int port, const std::string& root, double pct_ka, int per_ka) {
    WorkloadValues w;
    w.pct_ka = pct_ka;
    w.requests_per_ka = per_ka;
    w.root_suffix = root;
    std::string line = workload_line(port, w);
    const std::string numeric = "127.0.0.1";
    for (size_t at = line.find(numeric); at != std::string::npos; at = line.find(numeric, at)) {
        line.replace(at, numeric.size(), "localhost");
    }
    return line;
}

struct Cell {
    const char* tls;        // TLSPROTO argument
    const char* ciphers;    // "" for the version's default
    bool keepalive;
    int http;               // HTTPPROTO value
    const char* version;    // OpenSSL's name, as the server logs it
    const char* cipher;     // the cipher the server must log; "" any
};

// One connection of a cell as the server logged it.
struct SeenConnection {
    long id = 0;
    int requests = 0;
    bool keepalive = false;   // its requests asked to keep it open
    LoggedRequest first;
};

// An HTTP/1.1 request line, or HTTP/1.0 with "Connection: Keep-Alive" (the
// client sends HTTP/1.0 without it for a request of its own connection).
bool asks_keepalive(const LoggedRequest& q) {
    std::string line = q.head.substr(0, q.head.find("\r\n"));
    if (line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.1") == 0) return true;
    return q.head.find("\r\nConnection: Keep-Alive\r\n") != std::string::npos;
}

TEST(TlsRuns, EveryVersionKeepsTheWorkloadAndTheSessionPolicy) {
    const std::vector<Cell> cells = {
        {"SSL3", "", false, 10, "SSLv3", "RC4-SHA"},
        {"SSL3", "", false, 11, "SSLv3", "RC4-SHA"},
        {"SSL3", "", true, 10, "SSLv3", "RC4-SHA"},
        {"SSL3", "", true, 11, "SSLv3", "RC4-SHA"},
        {"TLS1.2", "", false, 10, "TLSv1.2", ""},
        {"TLS1.2", "", false, 11, "TLSv1.2", ""},
        {"TLS1.2", "", true, 10, "TLSv1.2", ""},
        {"TLS1.2", "ECDHE-RSA-AES128-GCM-SHA256", true, 11, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS1.3", "", false, 10, "TLSv1.3", ""},
        {"TLS1.3", "", false, 11, "TLSv1.3", ""},
        {"TLS1.3", "", true, 10, "TLSv1.3", ""},
        {"TLS1.3", "TLS_CHACHA20_POLY1305_SHA256", true, 11, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
    };
    RunSetup run;
    ASSERT_TRUE(run.start({"--tls", "ssl3,tls1.2,tls1.3"})) << run.server.output();

    // The cells run at the same time, each on a control connection of its
    // own with one load generator.
    std::vector<std::string> reports(cells.size());
    std::vector<std::string> failures(cells.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cells.size(); ++i) {
        threads.emplace_back([&, i] {
            const Cell& c = cells[i];
            Manager m(run.connect());
            if (m.fd < 0) {
                failures[i] = "no control connection";
                return;
            }
            std::string tls = std::string("TLSPROTO ") + c.tls + (c.ciphers[0] ? std::string(" ") + c.ciphers : "");
            const std::vector<std::string> lines = {
                tls, "SERVER localhost", "LOADGEN 1", "HTTPPROTO " + std::to_string(c.http),
                cell_workload(run.server.port, "/cell" + std::to_string(i), c.keepalive ? 0.6 : 0.0,
                              c.keepalive ? 4 : 0),
                "AUTOADV 1", "RAMPUP 0", "RUN 1", "RAMPDOWN 1", "INIT"};
            for (const std::string& l : lines) {
                std::string reply = m.say(l);
                if (reply != "200 OK\r\n") {
                    failures[i] = l + " -> " + reply;
                    return;
                }
                // A refused TLSPROTO leaves the accepted setting in place.
                if (l == tls && m.say("TLSPROTO TLS1.2 NO-SUCH-CIPHER", "\r\n").compare(0, 4, "431 ") != 0) {
                    failures[i] = "the bad cipher list was not refused";
                    return;
                }
            }
            if (m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK") != 0) {
                failures[i] = "no RESULT state";
                return;
            }
            reports[i] = m.say("RESULTS");
        });
    }
    for (std::thread& t : threads) t.join();

    // The access log, by cell and by connection.
    std::map<size_t, std::map<long, SeenConnection>> seen;
    for (const LoggedRequest& q : run.requests()) {
        size_t cell = 0;
        if (sscanf(q.target.c_str(), "/cell%zu/", &cell) != 1 || cell >= cells.size()) {
            ADD_FAILURE() << "a request of no cell: " << q.target;
            continue;
        }
        SeenConnection& s = seen[cell][q.connection];
        if (s.requests == 0) {
            s.id = q.connection;
            s.first = q;
            s.keepalive = asks_keepalive(q);
        }
        s.requests++;
    }

    std::map<std::string, long> handshakes, resumed;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        SCOPED_TRACE(std::string(c.tls) + " " + c.ciphers + (c.keepalive ? " keep-alive" : " no keep-alive") +
                     " HTTP " + std::to_string(c.http));
        if (!failures[i].empty() || !parse_report(reports[i]).complete) {
            ADD_FAILURE() << failures[i] << reports[i];
            continue;
        }
        Report r = parse_report(reports[i]);
        long good = r.sum(&StatsLine::good), bad = r.sum(&StatsLine::bad);
        EXPECT_EQ(bad, 0);
        EXPECT_GT(good, 0);

        std::vector<SeenConnection> conns;
        long requests = 0;
        for (const auto& entry : seen[i]) {
            conns.push_back(entry.second);
            requests += entry.second.requests;
        }
        // Operations that ended outside RUN are not counted: the ramp-down
        // operation, and one that RUN's end overtook.
        EXPECT_GE(requests - good, 1);
        EXPECT_LE(requests - good, 2);
        if (conns.size() < 2) {
            ADD_FAILURE() << conns.size() << " connections";
            continue;
        }

        bool kept_several = false;
        for (size_t k = 0; k < conns.size(); ++k) {
            const SeenConnection& s = conns[k];
            SCOPED_TRACE("connection " + std::to_string(k) + " of " + std::to_string(conns.size()));
            EXPECT_EQ(s.first.version, c.version);
            if (c.cipher[0]) {
                EXPECT_EQ(s.first.cipher, c.cipher);
            }
            EXPECT_EQ(s.first.sni, std::string(c.version) == "SSLv3" ? "-" : "localhost");
            if (s.requests > 1) {
                EXPECT_TRUE(s.keepalive) << "several requests on a connection not kept";
            }
            if (!c.keepalive) {
                EXPECT_FALSE(s.keepalive);
                EXPECT_EQ(s.requests, 1);
            }
            kept_several = kept_several || s.requests > 1;
            handshakes[s.first.version]++;
            resumed[s.first.version] += s.first.resumed;
            if (k == 0) {
                EXPECT_EQ(s.first.resumed, 0) << "the generator's first connection makes its session";
            } else if (!conns[k - 1].keepalive) {
                EXPECT_EQ(s.first.resumed, 1) << "a connection after a single-request one resumes";
            } else if (k + 1 < conns.size()) {
                // The last connection is the ramp-down operation's, which may
                // have cut the keep-alive connection before it short; every
                // other keep-alive connection was used up.
                EXPECT_EQ(s.first.resumed, 0) << "a used-up keep-alive connection is followed by a new session";
            }
        }
        if (c.keepalive) {
            EXPECT_TRUE(kept_several) << "no connection carried more than one request";
        }
    }

    // The server's counters, per version, agree with its log.
    ProcResult done = run.server.stop();
    const std::vector<std::pair<std::string, std::string>> names = {
        {"SSLv3", "ssl3"}, {"TLSv1.2", "tls1_2"}, {"TLSv1.3", "tls1_3"}};
    long all = 0;
    for (const auto& n : names) {
        EXPECT_EQ(ws_test::counter(done.out, "handshakes_" + n.second), handshakes[n.first]) << n.first;
        EXPECT_EQ(ws_test::counter(done.out, "resumed_" + n.second), resumed[n.first]) << n.first;
        all += handshakes[n.first];
    }
    EXPECT_EQ(ws_test::counter(done.out, "handshakes"), all);
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

TEST(TlsRuns, TlsprotoRefusalsAndQueryUnchanged) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client));
    Manager m(connect_client(client));
    ASSERT_GE(m.fd, 0);
    const std::string query = m.say("QUERY");
    const std::string usage = "400 USAGE: TLSPROTO [SSL3|TLS1.2|TLS1.3] [cipher list]\r\n";
    struct Case {
        std::string line;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"TLSPROTO", usage},
        {"TLSPROTO TLS1.3 TLS_AES_128_GCM_SHA256 extra", usage},
        {"TLSPROTO TLS1.1", "430 ERROR: UNKNOWN TLS VERSION: TLS1.1 (SSL3, TLS1.2 or TLS1.3)\r\n"},
        {"TLSPROTO 1.3", "430 ERROR: UNKNOWN TLS VERSION: 1.3 (SSL3, TLS1.2 or TLS1.3)\r\n"},
        {"TLSPROTO TLS1.2 NO-SUCH-CIPHER", "431 ERROR: CIPHER LIST REJECTED FOR TLS1.2: NO-SUCH-CIPHER\r\n"},
        {"TLSPROTO TLS1.3 TLS_NO_SUCH_SUITE", "431 ERROR: CIPHER LIST REJECTED FOR TLS1.3: TLS_NO_SUCH_SUITE\r\n"},
        // TLS 1.2 names are no TLS 1.3 suites, and the other way round.
        {"TLSPROTO TLS1.3 ECDHE-RSA-AES128-GCM-SHA256",
         "431 ERROR: CIPHER LIST REJECTED FOR TLS1.3: ECDHE-RSA-AES128-GCM-SHA256\r\n"},
        {"TLSPROTO TLS1.2 TLS_AES_128_GCM_SHA256", "431 ERROR: CIPHER LIST REJECTED FOR TLS1.2: TLS_AES_128_GCM_SHA256\r\n"},
        {"TLSPROTO SSL3 NO-SUCH-CIPHER", "431 ERROR: CIPHER LIST REJECTED FOR SSL3: NO-SUCH-CIPHER\r\n"},
        {"TLSPROTO TLS1.2 " + std::string(512, 'A'), "432 ERROR: CIPHER LIST TOO LONG: 511 character maximum\r\n"},
        {"tlsproto tls1.3", "200 OK\r\n"},
        {"TLSPROTO TLS1.2 ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "200 OK\r\n"},
        {"TLSPROTO SSL3", "200 OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        EXPECT_EQ(m.say(c.line, "\r\n"), c.reply);
    }
    EXPECT_EQ(m.say("QUERY"), query);

    // Outside SETUP it is refused with the state's name.
    m.setup({"LOADGEN 1", "TLSPROTO TLS1.3", "RAMPUP 0"});
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(m.say("TLSPROTO TLS1.2", "\r\n"), "550 TLSPROTO only in SETUP (state SYNC)\r\n");
    ASSERT_EQ(m.say("DORAMPUP"), "200 OK\r\n");
    EXPECT_EQ(m.say("TLSPROTO TLS1.2", "\r\n"), "550 TLSPROTO only in SETUP (state RUN)\r\n");
    ASSERT_EQ(m.say("DOSHUTDOWN"), "200 OK\r\n");
    EXPECT_EQ(m.say("TLSPROTO TLS1.2", "\r\n"), "550 TLSPROTO only in SETUP (state SHUTDOWN)\r\n");
    ASSERT_TRUE(m.wait_query("Active LGs", "0"));
    ASSERT_EQ(m.say("RESET"), "200 OK\r\n");
    EXPECT_EQ(m.say("TLSPROTO TLS1.2"), "200 OK\r\n");
    m.close_now();
    EXPECT_EQ(stop_client(client), 0) << client.result.err;
}

}  // namespace
