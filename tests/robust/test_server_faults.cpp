// Faults of the web server under test against the client's runs: every
// fault the reference server can inject, with HTTP/1.0 and 1.1, keep-alive
// off and on, one and four generators.  No crash, no hang (every run
// reaches RESULT, so every generator has ended), and exact counts: a run's
// operations on a spoiling fault are all bad, on a harmless one all good,
// and none is counted twice or lost against the server's own record of the
// requests.  Also a server that vanishes mid-run and one that accepts and
// never answers.
#include "robust_fixture.h"
#include "../insight/stats_reply.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace robust;

enum Kind { STATIC, COOKIE_GET, POST };

struct Fault {
    const char* name;
    Kind kind;
    bool spoils;   // every operation it touches must count as bad
};

const Fault kFaults[] = {
    {"size_line", STATIC, true},       {"path", STATIC, true},
    {"signature", STATIC, true},       {"short", STATIC, true},
    {"long", STATIC, true},            {"not_found", STATIC, true},
    {"reset", STATIC, true},           {"conn_close", STATIC, false},
    {"close_early", STATIC, false},    {"continue", STATIC, false},
    {"no_length", STATIC, false},      {"trickle", STATIC, false},
    {"no_my_cookie", POST, true},      {"bad_my_cookie", POST, true},
    {"no_found_cookie", COOKIE_GET, true}, {"ad_id_range", COOKIE_GET, true},
    {"ad_weight_range", COOKIE_GET, true}, {"expired_flag", COOKIE_GET, true},
};

// The cause STATS gives the bad operations of each spoiling fault.
const struct {
    const char* fault;
    const char* cause;
} kCauses[] = {
    {"size_line", "header"},         {"path", "header"},          {"signature", "signature"},
    {"short", "body_length"},        {"long", "body_length"},     {"not_found", "status"},
    {"reset", "read_reset"},         {"no_my_cookie", "cookie"},  {"bad_my_cookie", "cookie"},
    {"no_found_cookie", "cookie"},   {"ad_id_range", "cookie"},   {"ad_weight_range", "cookie"},
    {"expired_flag", "cookie"},
};

std::string expected_cause(const Fault& f) {
    for (const auto& c : kCauses) {
        if (std::string(c.fault) == f.name) return c.cause;
    }
    return "";
}

// One cell of the matrix: one control connection with its own run.
struct Cell {
    int http;        // 10 or 11
    bool keepalive;
    int generators;
};
const Cell kCells[] = {
    {10, false, 1}, {10, true, 1}, {11, false, 1}, {11, true, 1},
    {10, false, 4}, {10, true, 4}, {11, false, 4}, {11, true, 4},
};
constexpr int kRunSeconds = 2;
// Long enough for the operation under way at the end of RUN and the one
// RAMPDOWN operation to finish before SHUTDOWN.
constexpr int kRampdownSeconds = 2;

// The WORKLOAD99 line of a cell: every URL starts with the cell's own
// directory ("/c3/...") so that the access log tells its requests apart,
// and the URLs of the requests the fault applies to (if any) carry its
// marker.
std::string cell_workload(int port, int cell, const Fault* f, bool keepalive) {
    std::string base = "https://127.0.0.1:" + std::to_string(port) + "/c" + std::to_string(cell);
    const Kind kind = f ? f->kind : STATIC;
    std::string marker = f ? std::string("/fault=") + f->name : std::string();
    std::string root = base + (kind == STATIC ? marker : "");
    std::string post = base + (kind == POST ? marker : "") + "/post";
    std::string cookie = base + (kind == COOKIE_GET ? marker : "") + "/cookie";
    const char* mix = kind == STATIC ? "0 0 0 0" : kind == POST ? "1 1 0 0" : "1 0 1 0";
    return "WORKLOAD99 " + root + " " + post + " " + base + "/get " + cookie + " " + base + "/cgi 10 9 " + mix +
           (keepalive ? " 1 5" : " 0 0") + " 800000000 0 10,100 class0 1 class1 0";
}

// What one cell's run counted, beside the server's record of it.
struct CellCount {
    long requests = 0;   // requests of the cell in the server's access log
    long good = 0, bad = 0;
    double causes = 0;        // bad operations by the causes STATS gives, summed
    double fault_cause = 0;   // those under the spoiling fault's own cause
    std::string causes_text;
    std::string where;
};

// Every cell at once, each on its own control connection, against the
// server of `s`; each run must reach RESULT on time.
void run_cells(RunSetup& s, const Fault* f, std::vector<CellCount>* counts) {
    const int n = (int)(sizeof kCells / sizeof kCells[0]);
    std::vector<std::unique_ptr<Manager>> m;
    for (int c = 0; c < n; c++) {
        m.emplace_back(new Manager(s.connect()));
        ASSERT_GE(m.back()->fd, 0);
        m.back()->setup({"SERVER 127.0.0.1", "LOADGEN " + std::to_string(kCells[c].generators),
                         "HTTPPROTO " + std::to_string(kCells[c].http),
                         cell_workload(s.server.port, c, f, kCells[c].keepalive), "AUTOADV 1", "RAMPUP 0",
                         "RUN " + std::to_string(kRunSeconds), "RAMPDOWN " + std::to_string(kRampdownSeconds),
                         "SRANDOM " + std::to_string(17 + c)});
    }
    for (int c = 0; c < n; c++) ASSERT_TRUE(send_all(m[c]->fd, "INIT\r\n"));
    for (int c = 0; c < n; c++) ASSERT_EQ(recv_until(m[c]->fd, "200 OK\r\n", 30000), "200 OK\r\n") << c;
    // On time: the schedule, then at most a few seconds for the generators
    // to end.
    for (int c = 0; c < n; c++) {
        ASSERT_TRUE(wait_result(*m[c], (kRunSeconds + kRampdownSeconds + 15) * 1000)) << "cell " << c;
    }
    std::vector<runtest::LoggedRequest> log = s.requests();
    for (int c = 0; c < n; c++) {
        const Cell& cell = kCells[c];
        Report r = results(*m[c]);
        ASSERT_TRUE(r.complete) << c;
        CellCount k;
        k.good = r.sum(&StatsLine::good, false);
        k.bad = r.sum(&StatsLine::bad, false);
        k.requests = requests_with_prefix(log, "/c" + std::to_string(c) + "/");
        // The causes of the bad operations, as STATS gives them.
        JsonValue stats;
        std::string why;
        ASSERT_TRUE(stats_object(m[c]->say("STATS"), &stats, &why)) << why;
        for (const auto& cause : stats["all"]["causes"].members) k.causes += cause.second.number;
        if (f && f->spoils) k.fault_cause = stats["all"]["causes"].num(expected_cause(*f));
        k.causes_text = json_write(stats["all"]["causes"]);
        k.where = std::string(f ? f->name : "no fault") + " cell " + std::to_string(c) + " (HTTP " +
                  std::to_string(cell.http) + (cell.keepalive ? ", keep-alive, " : ", ") +
                  std::to_string(cell.generators) + " gen)";
        counts->push_back(k);
    }
}

// The operations of a run that the server sees and the report does not
// count, per generator (RAMPUP 0, so every operation begins in RUN or
// later):
// - its one RAMPDOWN operation, always: it opens a connection of its own,
//   so its request reaches the server (RAMPDOWN lasts long enough for it
//   to finish), and it does not count;
// - the operation under way when RUN ends, if RUN ends between its look at
//   the state before its request and its look after the reply.  It ends in
//   RAMPDOWN, unhindered, so its request reaches the server too.  When RUN
//   ends between two operations (after the last look of one and before the
//   first look of the next) there is none.
// A generator makes operations one at a time, so that is all: between one
// and two per generator.  Two is what a run gives when every generator
// waits on the server as RUN ends (UncountedOperationsReachTheirBound);
// one needs RUN to end in the few microseconds between two operations of
// every generator.
long least_uncounted(const Cell& cell) { return cell.generators; }
long most_uncounted(const Cell& cell) { return 2L * cell.generators; }

class ServerFault : public ::testing::TestWithParam<Fault> {};

TEST_P(ServerFault, EveryCellEndsOnTimeWithExactCounts) {
    const Fault& f = GetParam();
    const bool close_early = std::string(f.name) == "close_early";
    RunSetup s;
    std::vector<std::string> server_args = {"--threads", "4"};
    if (std::string(f.name) == "trickle") {
        server_args.push_back("--trickle");
        server_args.push_back("100,20");
    }
    ASSERT_TRUE(s.start(server_args));
    std::vector<CellCount> counts;
    run_cells(s, &f, &counts);
    if (HasFatalFailure()) return;

    long all_requests = 0, all_counted = 0, least = 0, most = 0;
    for (size_t c = 0; c < counts.size(); c++) {
        const CellCount& k = counts[c];
        const Cell& cell = kCells[c];
        all_requests += k.requests;
        all_counted += k.good + k.bad;
        least += least_uncounted(cell);
        most += most_uncounted(cell);
        // A spoiling fault makes every operation bad, a harmless one none.
        EXPECT_EQ(f.spoils ? k.good : k.bad, 0) << k.where;
        // The causes of the bad operations: all of them, each once, the
        // spoiling fault's under its own cause.
        EXPECT_EQ(k.causes, k.bad) << k.where;
        if (f.spoils) {
            EXPECT_EQ(k.fault_cause, k.bad) << k.where << ": " << k.causes_text;
        }
        EXPECT_GT(k.good + k.bad, 0) << k.where;
        // Each operation is one request, except that a request the server
        // closes unanswered on a kept connection is made again on a new
        // one: the operation is the answered request.  Those repeats are
        // known only for all cells together (the server's fault count).
        if (close_early) {
            EXPECT_LE(k.good + k.bad, k.requests - least_uncounted(cell)) << k.where;
        } else {
            EXPECT_GE(k.good + k.bad, k.requests - most_uncounted(cell)) << k.where << ": operations lost";
            EXPECT_LE(k.good + k.bad, k.requests - least_uncounted(cell)) << k.where << ": counted outside RUN";
        }
    }
    // The server's own count of the requests it spoiled.
    ProcResult exit = s.server.stop();
    long spoiled = -1;
    size_t at = exit.out.find(" faults=");
    if (at != std::string::npos) spoiled = strtol(exit.out.c_str() + at + 8, nullptr, 10);
    ASSERT_GE(spoiled, 0) << exit.out;
    if (close_early) {
        EXPECT_GT(spoiled, 0) << "kept connections were closed unanswered";
        const long operations = all_requests - spoiled;
        EXPECT_GE(all_counted, operations - most) << "operations lost";
        EXPECT_LE(all_counted, operations - least) << "counted outside RUN";
    } else {
        EXPECT_EQ(spoiled, all_requests) << "every request carried the fault";
    }
    EXPECT_TRUE(client_running(s.client));
    EXPECT_EQ(stop_client(s.client), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

// The bound above is reached: with every reply held back 700 ms, each
// generator makes two operations within the 2 s of RUN (ending at about
// 0.7 and 1.4 s), is waiting on the third when RUN ends, and then makes
// its RAMPDOWN operation: four requests, two counted.
TEST(ServerFaultBound, UncountedOperationsReachTheirBound) {
    RunSetup s;
    ASSERT_TRUE(s.start({"--threads", "4", "--delay-ms", "700"}));
    std::vector<CellCount> counts;
    run_cells(s, nullptr, &counts);
    if (HasFatalFailure()) return;
    for (size_t c = 0; c < counts.size(); c++) {
        const CellCount& k = counts[c];
        EXPECT_EQ(k.bad, 0) << k.where;
        EXPECT_EQ(k.causes, 0) << k.where;
        EXPECT_EQ(k.good, 2L * kCells[c].generators) << k.where;
        EXPECT_EQ(k.requests - k.good, most_uncounted(kCells[c])) << k.where;
    }
    EXPECT_TRUE(client_running(s.client));
    EXPECT_EQ(stop_client(s.client), 0);
}

TEST(ServerGone, ServerVanishingMidRunEndsTheRunOnTime) {
    RunSetup s;
    ASSERT_TRUE(s.start());
    Manager m(s.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(short_run(s, 4, 4));
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill_program(s.server.child, SIGKILL);
    wait_program(s.server.child, 5000);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_result(m, 20000));
    EXPECT_LT(runtest::seconds_since(t0), 15.0);
    Report r = results(m);
    ASSERT_TRUE(r.complete);
    EXPECT_GT(r.sum(&StatsLine::good, false), 0) << "before the server went away";
    EXPECT_GT(r.sum(&StatsLine::bad, false), 0) << "after it";
    EXPECT_TRUE(client_running(s.client));
    EXPECT_EQ(stop_client(s.client), 0);
}

// A listener that accepts every connection and never sends a byte.
struct SilentServer {
    int listener = -1;
    int port = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted_count{0};
    std::vector<int> accepted;   // the accepting thread's own until it is joined
    std::thread loop;
    SilentServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listener, 64);
        loop = std::thread([this] {
            while (!stop) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) {
                    int fd = accept(listener, nullptr, nullptr);
                    if (fd >= 0) {
                        accepted.push_back(fd);
                        accepted_count++;
                    }
                }
            }
        });
    }
    ~SilentServer() {
        stop = true;
        loop.join();
        for (int fd : accepted) close(fd);
        close(listener);
    }
};

TEST(ServerGone, ServerThatNeverAnswersLeavesTheRunStoppable) {
    SilentServer silent;
    ClientProcess client;
    ASSERT_TRUE(start_client(client));
    const long threads_before = proc_status(client.child.pid, "Threads");
    Manager m(connect_client(client));
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.classes = "class0 0.9 class1 0.1";
    m.setup({"SERVER 127.0.0.1", "LOADGEN 3", runtest::workload_line(silent.port, w), "AUTOADV 1", "RAMPUP 1",
             "RUN 2", "RAMPDOWN 1"});
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_result(m, 20000)) << "the generators never ended";
    EXPECT_LT(runtest::seconds_since(t0), 4.0 + 5.0) << "RESULT comes on schedule";
    Report r = results(m);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.sum(&StatsLine::good, false), 0);
    EXPECT_GT(silent.accepted_count.load(), 0) << "the generators did connect";
    // A second run on the same connection, stopped by a RESET.
    ASSERT_EQ(m.say("RESET"), "200 OK\r\n");
    m.setup({"AUTOADV 0"});
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
    m.setup({"DORUN"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(m.say("RESET"), "200 OK\r\n");
    EXPECT_TRUE(m.wait_query("Active LGs", "0", 10000)) << "a RESET leaves no generator hanging";
    m.close_now();
    EXPECT_EQ(wait_status_at_most(client.child.pid, "Threads", threads_before), threads_before);
    EXPECT_EQ(stop_client(client), 0);
}

}  // namespace
