// kestrane-drive with several clients on loopback: the synchronised start,
// per-client counts held against the server's access log, clients lost in
// the middle of a run, the pre-flight step, the client list file, and
// keep-alive on the clients' control connections.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace {

using namespace runtest;

const std::string DRIVE = KESTRANE_DRIVE_PATH;

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// Skew bound of the synchronised start that the README documents.
constexpr double START_SKEW_BOUND_MS = 50.0;

double start_skew_ms(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Start: RUN windows overlap within ([0-9.]+) ms"))) return -1;
    return std::stod(m[1]);
}

// The per-client line of the summary for one client, or "".
std::string client_line(const std::string& out, const std::string& name) {
    size_t at = out.find("Clients:\n");
    if (at == std::string::npos) return "";
    size_t line = out.find("\n  " + name + " ", at);
    if (line == std::string::npos) return "";
    return out.substr(line + 1, out.find('\n', line + 1) - line - 1);
}

// The reference server (with its plain HTTP port) and n clients.
struct Fleet {
    ws_test::ServerProcess server;
    std::vector<std::unique_ptr<ClientProcess>> clients;
    std::string dir, access_log;

    bool start(int n, const std::vector<std::string>& client_extra = {}) {
        dir = make_temp_dir("fleet");
        access_log = dir + "/access.log";
        if (!server.start({"--dirs", "20", "--access-log", access_log}, true)) return false;
        for (int i = 0; i < n; i++) {
            clients.emplace_back(new ClientProcess());
            if (!start_client(*clients.back(), client_extra)) return false;
        }
        return true;
    }
    ~Fleet() {
        for (auto& c : clients) {
            if (c->child.pid > 0) {
                kill(c->child.pid, SIGCONT);
                stop_client(*c);
            }
        }
        if (!dir.empty()) remove_tree(dir);
    }
    std::vector<std::string> drive_args(const std::vector<std::string>& extra) const {
        std::vector<std::string> a = {DRIVE};
        for (const auto& c : clients) {
            a.push_back("--client");
            a.push_back(endpoint(c->port));
        }
        for (const char* s : {"--generators", "3", "--rampup", "1", "--rampdown", "0", "--dirs", "20", "--line-speed",
                              "100000000", "--quiet"}) {
            a.push_back(s);
        }
        a.push_back("--server");
        a.push_back(endpoint(server.port));
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// POSTs in the access log by client number (user ids 10000 + G * client
// number + generator).
std::map<int, long> posts_by_client(const std::vector<LoggedRequest>& reqs, int generators) {
    std::map<int, long> n;
    for (const LoggedRequest& q : reqs) {
        size_t c = q.body.rfind("client=");
        if (q.method != "POST" || c == std::string::npos) continue;
        n[(std::stoi(q.body.substr(c + 7)) - 10000) / generators]++;
    }
    return n;
}

TEST(DriveFleet, ClientsFromAFileStartTogetherAndEachCountsWhatTheServerSaw) {
    Fleet f;
    ASSERT_TRUE(f.start(3));
    // The client list: comments, blank lines, blanks around the entries.
    std::string list = f.dir + "/clients";
    write_file(list, "# the fleet\n\n  " + endpoint(f.clients[0]->port) + "  # first\n" +
                         endpoint(f.clients[1]->port) + "\n\t" + endpoint(f.clients[2]->port) + "\n");
    std::vector<std::string> args = {DRIVE, "--clients", list, "--server", endpoint(f.server.port),
                                     "--preflight-port", std::to_string(f.server.http_port), "--generators", "3",
                                     "--rampup", "1", "--run", "2", "--rampdown", "0", "--dirs", "20",
                                     "--line-speed", "100000000"};
    ProcResult r = run_program(args, {}, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pre-flight: 3 of 3 clients fetched http://127.0.0.1:" + std::to_string(f.server.http_port) +
                         "/file_set/dir00000/class0_0\n"),
              std::string::npos)
        << r.out;
    double skew = start_skew_ms(r.out);
    EXPECT_GE(skew, 0.0) << r.out;
    EXPECT_LT(skew, START_SKEW_BOUND_MS) << r.out;
    EXPECT_NE(r.out.find("Summary: 3 clients, 9 load generators"), std::string::npos) << r.out;

    // Each client's RESULTS against the POSTs the server logged with its
    // user ids; a POST cut short by SHUTDOWN before it reached the server
    // is counted too (one per generator at most).
    std::map<int, long> logged = posts_by_client(read_access_log(f.access_log), 3);
    std::vector<std::string> blocks;
    size_t at = 0;
    while ((at = r.out.find("RESULTS of client ", at)) != std::string::npos) {
        size_t end = r.out.find("RESULTS of client ", at + 1);
        if (end == std::string::npos) end = r.out.find("Summary:", at);
        blocks.push_back(r.out.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(blocks.size(), 3u) << r.out;
    for (int i = 0; i < 3; i++) {
        const std::string name = endpoint(f.clients[i]->port);
        ASSERT_NE(blocks[i].find("RESULTS of client " + name + ":\n"), std::string::npos) << blocks[i];
        Report rep = parse_report(blocks[i].substr(blocks[i].find('\n') + 1) + "200 OK\r\n");
        long post = rep.sum(&StatsLine::post, false);
        EXPECT_GT(logged[i], 0) << name;
        EXPECT_GE(post, logged[i]) << name;
        EXPECT_LE(post, logged[i] + 3) << name;
        // The client's line shows its own good and bad operations.
        std::string line = client_line(r.out, name);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("^  \\S+ +([0-9]+) +([0-9]+) +[0-9.]+ +[0-9.]+ ms +[0-3]/3 +[0-3]/3")))
            << line;
        EXPECT_EQ(std::stol(m[1]), rep.sum(&StatsLine::good, false)) << line;
        EXPECT_EQ(std::stol(m[2]), rep.sum(&StatsLine::bad, false)) << line;
    }
}

TEST(DriveFleet, LostClientsCostThemselvesAndTheOthersResultsArrive) {
    Fleet f;
    ASSERT_TRUE(f.start(3));
    ChildProcess drive = start_program(f.drive_args({"--run", "8", "--heartbeat-timeout", "3"}));
    // Once RUN is reached: one client dies, one falls silent.
    bool in_run = false;
    for (int waited = 0; waited < 30000 && !in_run; waited += 20) {
        in_run = read_file(drive.out_path).find("] RUN\n") != std::string::npos;
        if (!in_run) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(in_run) << read_file(drive.out_path);
    auto cut = std::chrono::steady_clock::now();
    kill(f.clients[1]->child.pid, SIGKILL);
    kill(f.clients[2]->child.pid, SIGSTOP);
    ProcResult r = wait_program(drive, 60000);
    ASSERT_FALSE(r.timed_out);
    double took = seconds_since(cut);
    kill(f.clients[2]->child.pid, SIGCONT);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // Both are named on standard error and in the summary; the healthy
    // client's results arrive.
    const std::string dead = endpoint(f.clients[1]->port), silent = endpoint(f.clients[2]->port);
    // Killed: its system closes or resets the connection.
    EXPECT_NE(r.err.find("client " + dead + ": QUERY: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("client " + silent + ": no answer to QUERY within 3.0 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("partial run: results of 1 of 3 clients"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("client " + dead + " lost in RUN: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("client " + silent + " lost in RUN: "), std::string::npos) << r.out;
    EXPECT_NE(client_line(r.out, silent).find("no results: lost in RUN: no answer to QUERY"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Summary: 1 client, 3 load generators, 8 s measured"), std::string::npos) << r.out;
    EXPECT_NE(client_line(r.out, endpoint(f.clients[0]->port)).find(" 3/3"), std::string::npos) << r.out;
    // The silent client is noticed within its heartbeat time-out, not at
    // the end of the run (plus 60 s): the driver ends with the run.
    std::smatch lost, run;
    ASSERT_TRUE(std::regex_search(r.out, lost, std::regex("\\[ *([0-9.]+) s\\] client " + silent + " lost")));
    ASSERT_TRUE(std::regex_search(r.out, run, std::regex("\\[ *([0-9.]+) s\\] RUN\n")));
    // Three seconds of silence, a heartbeat, and room for a loaded machine.
    EXPECT_LT(std::stod(lost[1]) - std::stod(run[1]), 3.0 + 0.5 + 2.0) << r.out;
    EXPECT_LT(took, 8 + 8.0) << r.out;
}

TEST(DriveFleet, ClientsThatAreNotReadyStopTheStartOrAreLeftOut) {
    Fleet f;
    ASSERT_TRUE(f.start(2));
    const std::string http = std::to_string(f.server.http_port);
    const std::string missing_url = "http://127.0.0.1:" + http + "/file_set/dir99999/class0_0";
    const std::string closed = endpoint(free_port());
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> err;    // each on standard error
        bool runs;
    } cases[] = {
        {"a file the server does not have", {"--preflight", missing_url}, 1,
         {"pre-flight: cannot fetch " + missing_url + ": HTTP/1.", "the run does not start"}, false},
        {"an unreachable client", {"--client", closed}, 1,
         {"client " + closed + ": cannot connect", "1 of 3 clients not ready; the run does not start"}, false},
        {"an unreachable client, left out", {"--client", closed, "--without-failed", "--preflight-port", http}, 3,
         {"client " + closed + ": cannot connect", "partial run: results of 2 of 3 clients"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.push_back("--run");
        extra.push_back("1");
        ProcResult r = run_program(f.drive_args(extra), {}, 60000);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        for (const std::string& e : c.err) EXPECT_NE(r.err.find(e), std::string::npos) << c.what << ": " << e << "\n" << r.err;
        EXPECT_EQ(r.out.find("] RAMPUP") != std::string::npos, c.runs) << c.what << "\n" << r.out;
        if (c.runs) {
            EXPECT_NE(r.out.find("pre-flight: 2 of 3 clients fetched"), std::string::npos) << r.out;
            EXPECT_NE(client_line(r.out, closed).find("no results: cannot connect"), std::string::npos) << r.out;
        }
    }
    // The clients were left as they were: both still serve a run.
    for (auto& c : f.clients) EXPECT_TRUE(client_running(*c));
}

TEST(DriveFleet, BadClientListsAreCommandLineErrors) {
    std::string dir = make_temp_dir("clients");
    write_file(dir + "/bad", "127.0.0.1:7000\nnot-an-endpoint\n");
    struct Case {
        std::string file, message;
    } cases[] = {
        {dir + "/bad", "line 2: 'not-an-endpoint' is not HOST:PORT"},
        {dir + "/absent", "cannot read --clients"},
    };
    for (const Case& c : cases) {
        ProcResult r = run_program({DRIVE, "--clients", c.file, "--server", "127.0.0.1:1"});
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    remove_tree(dir);
}

// The kernel's view of the client's end of its control connection (the
// established socket on its control port): the timer that runs on it
// ("tr" of the kernel's table: 2 is keep-alive) and when it fires next, in
// hundredths of a second.  False when there is no such socket.
bool control_socket_timer(int port, int* timer, long* when_cs) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        char local[64], remote[64], tr_when[64];
        unsigned state = 0;
        if (sscanf(line.c_str(), " %*s %63s %63s %x %*s %63s", local, remote, &state, tr_when) != 4) continue;
        const char* colon = strchr(local, ':');
        if (state != 1 || !colon || (int)strtol(colon + 1, nullptr, 16) != port) continue;
        *timer = (int)strtol(tr_when, nullptr, 16);
        const char* when = strchr(tr_when, ':');
        *when_cs = when ? strtol(when + 1, nullptr, 16) : -1;
        return true;
    }
    return false;
}

TEST(ControlKeepalive, ControlConnectionsAreWatchedByKeepalive) {
    struct Case {
        std::string value;
        int timer;          // 2 keep-alive, 0 none
        long most_cs;       // first probe due within this
        std::string err;
    } cases[] = {
        {"7,2,3", 2, 700, ""},
        {"off", 0, 0, ""},
        {"7,2", 2, 6000, "KESTRANE_CONTROL_KEEPALIVE '7,2' is not IDLE,INTERVAL,COUNT or off; using 60,10,6"},
        {"", 2, 6000, ""},
    };
    for (const Case& c : cases) {
        ClientProcess client;
        // env(1) sets the variable and runs the client in its place.
        std::vector<std::string> prefix;
        if (!c.value.empty()) prefix = {"/usr/bin/env", "KESTRANE_CONTROL_KEEPALIVE=" + c.value};
        ASSERT_TRUE(start_client(client, {}, 10000, prefix));
        int fd = connect_client(client);
        ASSERT_GE(fd, 0);
        int timer = -1;
        long when = -1;
        ASSERT_TRUE(control_socket_timer(client.port, &timer, &when)) << c.value;
        EXPECT_EQ(timer, c.timer) << c.value;
        if (c.timer == 2) {
            EXPECT_GT(when, c.most_cs - 500) << c.value;
            EXPECT_LE(when, c.most_cs) << c.value;
        }
        ::close(fd);
        EXPECT_EQ(stop_client(client), 0);
        if (!c.err.empty()) {
            EXPECT_NE(client.result.err.find(c.err), std::string::npos) << client.result.err;
        }
    }
}

}  // namespace
