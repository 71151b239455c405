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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"
#include "tls_cells.h"

namespace {

using namespace runtest;

struct Cell {
    const char* tls;        // TLSPROTO argument
    const char* ciphers;    // "" for the version's default
    bool keepalive;
    int http;               // HTTPPROTO value
    const char* version;    // OpenSSL's name, as the server logs it
    const char* cipher;     // the cipher the server must log; "" any
};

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
            std::string tls = std::string("TLSPROTO ") + c.tls + (c.ciphers[0] ? std::string(" ") + c.ciphers : "");
            reports[i] = run_cell(run.client,
                                  {tls,
                                   // A refused TLSPROTO leaves the accepted setting in place.
                                   {"TLSPROTO TLS1.2 NO-SUCH-CIPHER", "435 "}, "SERVER localhost", "LOADGEN 1",
                                   "HTTPPROTO " + std::to_string(c.http),
                                   cell_workload(run.server.port, "/cell" + std::to_string(i), 10, c.keepalive)},
                                  &failures[i]);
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
            std::string line = q.head.substr(0, q.head.find("\r\n"));
            size_t header = q.head.find("\r\nConnection: ");
            std::string connection =
                header == std::string::npos ? "" : q.head.substr(header + 14, q.head.find("\r\n", header + 2) - header - 14);
            s.id = q.connection;
            s.keepalive = asks_keepalive(line.substr(line.rfind(' ') + 1), connection);
            s.resumed = q.resumed;
            s.version = q.version;
            s.cipher = q.cipher;
            s.server_name = q.sni;
        }
        s.requests++;
    }

    std::map<std::string, long> handshakes, resumed;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        SCOPED_TRACE(std::string(c.tls) + " " + c.ciphers + (c.keepalive ? " keep-alive" : " no keep-alive") +
                     " HTTP " + std::to_string(c.http));
        std::vector<SeenConnection> conns = cell_connections(reports[i], failures[i], seen[i]);
        for (const SeenConnection& s : conns) {
            EXPECT_EQ(s.version, c.version) << "connection " << s.id;
            if (c.cipher[0]) {
                EXPECT_EQ(s.cipher, c.cipher) << "connection " << s.id;
            }
            EXPECT_EQ(s.server_name, std::string(c.version) == "SSLv3" ? "-" : "localhost") << "connection " << s.id;
            handshakes[s.version]++;
            resumed[s.version] += s.resumed;
        }
        expect_session_policy(conns, c.keepalive);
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
        {"TLSPROTO TLS1.1", "434 ERROR: UNKNOWN TLS VERSION: TLS1.1 (SSL3, TLS1.2 or TLS1.3)\r\n"},
        {"TLSPROTO 1.3", "434 ERROR: UNKNOWN TLS VERSION: 1.3 (SSL3, TLS1.2 or TLS1.3)\r\n"},
        {"TLSPROTO TLS1.2 NO-SUCH-CIPHER", "435 ERROR: CIPHER LIST REJECTED FOR TLS1.2: NO-SUCH-CIPHER\r\n"},
        {"TLSPROTO TLS1.3 TLS_NO_SUCH_SUITE", "435 ERROR: CIPHER LIST REJECTED FOR TLS1.3: TLS_NO_SUCH_SUITE\r\n"},
        // TLS 1.2 names are no TLS 1.3 suites, and the other way round.
        {"TLSPROTO TLS1.3 ECDHE-RSA-AES128-GCM-SHA256",
         "435 ERROR: CIPHER LIST REJECTED FOR TLS1.3: ECDHE-RSA-AES128-GCM-SHA256\r\n"},
        {"TLSPROTO TLS1.2 TLS_AES_128_GCM_SHA256", "435 ERROR: CIPHER LIST REJECTED FOR TLS1.2: TLS_AES_128_GCM_SHA256\r\n"},
        {"TLSPROTO SSL3 NO-SUCH-CIPHER", "435 ERROR: CIPHER LIST REJECTED FOR SSL3: NO-SUCH-CIPHER\r\n"},
        {"TLSPROTO TLS1.2 " + std::string(512, 'A'), "436 ERROR: CIPHER LIST TOO LONG: 511 character maximum\r\n"},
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
    // STATS shows the run's setting, the refused one left out.
    EXPECT_NE(m.say("STATS").find(",\"tls\":\"TLS1.3\",\"ciphers\":\"\","), std::string::npos);
    ASSERT_EQ(m.say("DOSHUTDOWN"), "200 OK\r\n");
    EXPECT_EQ(m.say("TLSPROTO TLS1.2", "\r\n"), "550 TLSPROTO only in SETUP (state SHUTDOWN)\r\n");
    ASSERT_TRUE(m.wait_query("Active LGs", "0"));
    ASSERT_EQ(m.say("RESET"), "200 OK\r\n");
    EXPECT_EQ(m.say("TLSPROTO TLS1.2"), "200 OK\r\n");
    m.close_now();
    EXPECT_EQ(stop_client(client), 0) << client.result.err;
}

// kestrane-drive --tls 1.3 against a server that speaks TLS 1.3 alone: the
// whole default workload (dynamic pages, POSTs, cookies, keep-alive) runs
// with every operation good, and every handshake the server made was TLS 1.3.
TEST(TlsRuns, DriveRunsTheWorkloadOverTls13AndPassesRefusalsOn) {
    RunSetup run;
    ASSERT_TRUE(run.start({"--tls", "tls1.3"})) << run.server.output();
    const std::string DRIVE = KESTRANE_DRIVE_PATH;
    const std::string client = "127.0.0.1:" + std::to_string(run.client.port);
    const std::string server = "127.0.0.1:" + std::to_string(run.server.port);
    ProcResult r = run_program({DRIVE, "--client", client, "--server", server, "--tls", "1.3", "--generators", "2",
                                "--rampup", "0", "--run", "2", "--rampdown", "0", "--dirs", "20", "--line-speed",
                                "100000000"},
                               {}, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("protocol: TLSPROTO TLS1.3\n"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n  all +([0-9]+) +([0-9]+) +([0-9]+)"))) << r.out;
    EXPECT_GT(std::stol(m[1]), 10) << r.out;
    EXPECT_EQ(std::stol(m[2]), 0) << r.out;
    EXPECT_GT(std::stol(m[3]), 0) << "POSTs" << r.out;

    // A version the client does not know is the driver's usage error; a
    // cipher list the client refuses ends the run with the client's reply.
    ProcResult bad = run_program({DRIVE, "--client", client, "--server", server, "--tls", "1.1"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    ProcResult refused =
        run_program({DRIVE, "--client", client, "--server", server, "--tls", "1.3", "--ciphers", "NO_SUCH_SUITE"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("TLSPROTO: refused: 435 ERROR: CIPHER LIST REJECTED FOR TLS1.3: NO_SUCH_SUITE"), std::string::npos) << refused.err;

    // (The end of the run may cut handshakes short: those count as failed,
    // and as no version.)
    ProcResult done = run.server.stop();
    long handshakes = ws_test::counter(done.out, "handshakes");
    EXPECT_GT(handshakes, 0) << done.out;
    EXPECT_EQ(ws_test::counter(done.out, "handshakes_tls1_3"), handshakes) << done.out;
    EXPECT_GT(ws_test::counter(done.out, "resumed_tls1_3"), 0) << done.out;
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

}  // namespace
