// A small fleet in network namespaces of the test's own: a switch
// namespace with a bridge, one web-server host, client hosts and a manager
// host, each joined to the bridge by a veth pair, addresses from the
// documentation range 192.0.2.0/24.  kestrane-drive on the manager host
// drives the clients; the web server's access log is the independent count.
// Every namespace (and every process started in one) is removed when the
// test ends, and at the start of the next run when a test was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../run/access_log.h"
#include "../run/run_fixture.h"
#include "proc.h"

namespace {

using namespace runtest;

const std::string CLIENT = KESTRANE_CLIENT_PATH;
const std::string DRIVE = KESTRANE_DRIVE_PATH;
const std::string WEBSERVER = KESTRANE_WEBSERVER_PATH;

constexpr int CONTROL_PORT = 2222;
constexpr int TLS_PORT = 8443;
constexpr int HTTP_PORT = 8080;
const std::string SERVER_ADDR = "192.0.2.2";
const std::string MANAGER_ADDR = "192.0.2.3";
std::string client_addr(int i) { return "192.0.2." + std::to_string(10 + i); }
std::string client_endpoint(int i) { return client_addr(i) + ":" + std::to_string(CONTROL_PORT); }

// The start-skew bounds the README documents: a few clients, and fifty
// clients of twenty generators, all of whose 1000 generators start at the
// same moment on the one machine that runs every host of this test, so
// that the later clients' control threads wait for a processor.
constexpr double START_SKEW_BOUND_MS = 50.0;
constexpr double SCALE_START_SKEW_BOUND_MS = 500.0;
// Keep-alive of the clients' control connections in these tests: 2 s idle,
// then 3 probes 1 s apart; a dead manager is dropped within 5 s.
const char* const KEEPALIVE = "KESTRANE_CONTROL_KEEPALIVE=2,1,3";
constexpr double KEEPALIVE_BOUND_S = 2 + 1 * 3;

bool sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string sh_out(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string ip_path() {
    static std::string path = [] {
        std::string p = sh_out("command -v ip");
        while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
        return p;
    }();
    return path;
}

// Namespaces of earlier runs of this test whose process is gone (a test
// killed by its time-out): their processes are stopped, they are removed.
void remove_stale_namespaces() {
    std::istringstream list(sh_out(ip_path() + " netns list"));
    for (std::string line; std::getline(list, line);) {
        std::string name = line.substr(0, line.find(' '));
        int pid = 0;
        if (sscanf(name.c_str(), "kfl%d-", &pid) != 1 || pid <= 0 || kill(pid, 0) == 0) continue;
        std::istringstream pids(sh_out(ip_path() + " netns pids " + name));
        for (int p; pids >> p;) kill(p, SIGKILL);
        sh(ip_path() + " netns del " + name);
    }
}

// A process on one host; stopped and waited for when the test ends.
struct HostProcess {
    ChildProcess child;
    std::string dir;   // its temporary directory, if any
};

class Fleet {
public:
    std::string skip;   // why the fleet cannot be built here

    explicit Fleet(int clients) {
        if (geteuid() != 0) {
            skip = "network namespaces need root; this test runs as root on CI";
            return;
        }
        if (ip_path().empty()) {
            skip = "the ip command (iproute2) is not installed";
            return;
        }
        remove_stale_namespaces();
        tag_ = "kfl" + std::to_string(getpid());
        if (!make_namespace("sw") || !ip("-n " + ns("sw") + " link add br0 type bridge") ||
            !ip("-n " + ns("sw") + " link set br0 up")) {
            skip = "network namespaces or a bridge cannot be made here";
            return;
        }
        bool ok = add_host("server", SERVER_ADDR) && add_host("manager", MANAGER_ADDR);
        for (int i = 0; ok && i < clients; i++) ok = add_host("c" + std::to_string(i), client_addr(i));
        if (!ok) skip = "veth pairs between namespaces cannot be set up here";
    }

    ~Fleet() {
        for (auto& p : processes_) {
            if (p->child.pid > 0) {
                kill(p->child.pid, SIGCONT);
                kill_program(p->child, SIGKILL);
                wait_program(p->child, 5000);
            }
            if (!p->dir.empty()) remove_tree(p->dir);
        }
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh(ip_path() + " netns del " + *it);
    }

    std::string ns(const std::string& host) const { return tag_ + "-" + host; }

    // Starts a program on a host (env: NAME=value entries before it).
    HostProcess* start(const std::string& host, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {ip_path(), "netns", "exec", ns(host), "/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), args.begin(), args.end());
        processes_.emplace_back(new HostProcess());
        processes_.back()->child = start_program(argv);
        return processes_.back().get();
    }

    // The web server on its host, with the access log; false when it did
    // not come up.
    bool start_server() {
        log_dir_ = make_temp_dir("fleet-log");
        access_log = log_dir_ + "/access.log";
        HostProcess* p = start("server", {WEBSERVER, "--bind", SERVER_ADDR, "--port", std::to_string(TLS_PORT),
                                          "--http-port", std::to_string(HTTP_PORT), "--dirs", "20", "--key-bits",
                                          "1024", "--access-log", access_log});
        p->dir = log_dir_;
        for (int waited = 0; waited < 20000; waited += 20) {
            std::string out = read_file(p->child.out_path);
            if (out.find("(http)\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Clients 0 .. n-1 on their hosts; false when one did not come up.
    bool start_clients(int n) {
        for (int i = 0; i < n; i++) {
            std::string dir = make_temp_dir("fleet-client");
            HostProcess* p = start("c" + std::to_string(i),
                                   {CLIENT, "-Z", "-p", std::to_string(CONTROL_PORT), "-w", dir}, {KEEPALIVE});
            p->dir = dir;
            clients_.push_back(p);
        }
        for (int i = 0; i < n; i++) {
            if (!wait_for_socket(clients_[i]->child.pid, CONTROL_PORT, 0x0A, true, 20000)) return false;
        }
        return true;
    }

    int client_pid(int i) const { return clients_[i]->child.pid; }

    // Takes a host off the bridge and puts it back.
    bool cut(const std::string& host) { return ip("-n " + ns("sw") + " link set " + host + " down"); }
    bool restore(const std::string& host) { return ip("-n " + ns("sw") + " link set " + host + " up"); }
    bool no_route_to_server(const std::string& host) {
        return ip("-n " + ns(host) + " route add unreachable " + SERVER_ADDR + "/32");
    }

    // Whether the process's network namespace has (want) or lacks (!want)
    // a TCP socket on the local port in the state (0x0A listening, 0x01
    // established), within timeout_ms.
    static bool wait_for_socket(int pid, int port, unsigned state, bool want, int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (has_socket(pid, port, state) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static bool has_socket(int pid, int port, unsigned state) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            char local[64];
            unsigned st = 0;
            if (sscanf(line.c_str(), " %*s %63s %*s %x", local, &st) != 2) continue;
            const char* colon = strchr(local, ':');
            if (colon && (int)strtol(colon + 1, nullptr, 16) == port && st == state) return true;
        }
        return false;
    }

    std::string access_log;

private:
    std::string tag_;
    std::vector<std::string> made_;
    std::vector<std::unique_ptr<HostProcess>> processes_;
    std::vector<HostProcess*> clients_;
    std::string log_dir_;

    bool ip(const std::string& args) { return sh(ip_path() + " " + args); }

    bool make_namespace(const std::string& host) {
        if (!ip("netns add " + ns(host))) return false;
        made_.push_back(ns(host));
        return ip("-n " + ns(host) + " link set lo up");
    }

    // A host: its namespace, eth0 in it, the other end (named after the
    // host) on the bridge.
    bool add_host(const std::string& host, const std::string& address) {
        return make_namespace(host) &&
               ip("link add name eth0 netns " + ns(host) + " type veth peer name " + host + " netns " + ns("sw")) &&
               ip("-n " + ns("sw") + " link set " + host + " master br0 up") &&
               ip("-n " + ns(host) + " addr add " + address + "/24 dev eth0") &&
               ip("-n " + ns(host) + " link set eth0 up");
    }
};

std::vector<std::string> drive_command(int clients, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {DRIVE};
    for (int i = 0; i < clients; i++) {
        a.push_back("--client");
        a.push_back(client_endpoint(i));
    }
    for (const char* s : {"--generators", "3", "--rampdown", "0", "--dirs", "20", "--line-speed", "100000000"}) {
        a.push_back(s);
    }
    a.push_back("--server");
    a.push_back(SERVER_ADDR + ":" + std::to_string(TLS_PORT));
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

double start_skew_ms(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Start: RUN windows overlap within ([0-9.]+) ms"))) return -1;
    return std::stod(m[1]);
}

// The RESULTS block of each client in the driver's output, by name: from
// its heading to the next heading or the summary.
std::map<std::string, Report> reports_of(const std::string& out) {
    std::map<std::string, Report> r;
    static const std::regex head("RESULTS of client (\\S+):\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), head); it != std::sregex_iterator(); ++it) {
        size_t from = it->position() + it->length();
        size_t next = out.find("RESULTS of client ", from);
        size_t to = std::min(next, out.find("Summary: ", from));
        r[(*it)[1]] = parse_report(out.substr(from, to - from) + "200 OK\r\n");
    }
    return r;
}

#define SKIP_WITHOUT_FLEET(f)                                                                         \
    if (!(f).skip.empty()) {                                                                          \
        printf("fleet test skipped: %s\n", (f).skip.c_str());                                         \
        GTEST_SKIP() << (f).skip;                                                                     \
    }

TEST(NetnsFleet, ThreeClientsCountWhatTheServerSawAndStartTogether) {
    Fleet f(3);
    SKIP_WITHOUT_FLEET(f);
    ASSERT_TRUE(f.start_server());
    ASSERT_TRUE(f.start_clients(3));
    // No ramp-up or ramp-down: every operation on the server falls into the
    // counted RUN phase, or is one cut short at its end.
    HostProcess* d = f.start("manager", drive_command(3, {"--rampup", "0", "--run", "3", "--preflight-port",
                                                          std::to_string(HTTP_PORT)}));
    ProcResult r = wait_program(d->child, 90000);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    printf("three clients: %s", r.out.substr(r.out.find("Start:")).c_str());
    double skew = start_skew_ms(r.out);
    EXPECT_GE(skew, 0.0) << r.out;
    EXPECT_LT(skew, START_SKEW_BOUND_MS) << r.out;

    std::vector<LoggedRequest> logged = read_access_log(f.access_log);
    std::map<int, long> posts;   // by client number: user ids 10000 + 3 * client + generator
    for (const LoggedRequest& q : logged) {
        size_t c = q.body.rfind("client=");
        if (q.method == "POST" && c != std::string::npos) posts[(std::stoi(q.body.substr(c + 7)) - 10000) / 3]++;
    }
    // The three pre-flight fetches came first; the rest is the run.
    ASSERT_GE(logged.size(), 3u);
    const long requests = (long)logged.size() - 3;
    std::map<std::string, Report> reports = reports_of(r.out);
    ASSERT_EQ(reports.size(), 3u) << r.out;
    long good = 0, bad = 0;
    for (int i = 0; i < 3; i++) {
        const Report& rep = reports[client_endpoint(i)];
        ASSERT_EQ(rep.rows.size(), 3u * 4u) << client_endpoint(i);
        long post = rep.sum(&StatsLine::post, false);
        // A POST cut short by SHUTDOWN before it reached the server is
        // counted as well: one per generator at most.
        EXPECT_GT(posts[i], 0) << i;
        EXPECT_GE(post, posts[i]) << i;
        EXPECT_LE(post, posts[i] + 3) << i;
        good += rep.sum(&StatsLine::good, false);
        bad += rep.sum(&StatsLine::bad, false);
    }
    // Every request the server saw is one counted operation or one of the
    // nine (three clients x three generators) still in flight at the end.
    printf("three clients: %ld requests on the server, %ld good + %ld bad operations counted\n", requests, good, bad);
    EXPECT_GT(good, 0);
    EXPECT_GE(requests, good + bad);
    EXPECT_LE(requests, good + bad + 9);
}

TEST(NetnsFleet, ALinkCutCostsOneClientWhichThenDropsTheDeadConnection) {
    Fleet f(3);
    SKIP_WITHOUT_FLEET(f);
    ASSERT_TRUE(f.start_server());
    ASSERT_TRUE(f.start_clients(3));
    HostProcess* d = f.start("manager", drive_command(3, {"--rampup", "1", "--run", "6", "--heartbeat-timeout",
                                                          "2", "--quiet"}));
    bool in_run = false;
    for (int waited = 0; waited < 60000 && !in_run; waited += 20) {
        in_run = read_file(d->child.out_path).find("] RUN\n") != std::string::npos;
        if (!in_run) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(in_run) << read_file(d->child.out_path);
    ASSERT_TRUE(f.cut("c1"));
    auto cut = std::chrono::steady_clock::now();
    // While the link stays cut: when the driver names the lost client, and
    // when the client's end of its control connection is gone (nothing can
    // reach it from the manager: only its own keep-alive can end it).
    double noticed = -1, dropped = -1;
    for (int waited = 0; waited < 30000 && (noticed < 0 || dropped < 0); waited += 20) {
        if (noticed < 0 && read_file(d->child.out_path).find("client " + client_endpoint(1) + " lost") != std::string::npos) {
            noticed = seconds_since(cut);
        }
        if (dropped < 0 && !Fleet::has_socket(f.client_pid(1), CONTROL_PORT, 0x01)) dropped = seconds_since(cut);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ProcResult r = wait_program(d->child, 60000);
    double ended = seconds_since(cut);
    ASSERT_FALSE(r.timed_out);
    printf("link cut: the driver named the lost client %.2f s after the cut and ended %.2f s after it; the client "
           "dropped its control connection %.2f s after the cut\n",
           noticed, ended, dropped);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // Noticed within the heartbeat time-out and a heartbeat (and room for a
    // loaded machine), not at the end of the run.
    EXPECT_GE(noticed, 0.0) << r.out;
    EXPECT_LT(noticed, 2.0 + 0.5 + 2.0) << r.out;
    EXPECT_NE(r.err.find("client " + client_endpoint(1) + ": no answer to QUERY within 2.0 s"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("partial run: results of 2 of 3 clients"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Summary: 2 clients, 6 load generators, 6 s measured"), std::string::npos) << r.out;
    EXPECT_LT(ended, 6 + 10.0) << r.out;
    // Keep-alive ended the dead connection within its bound (the last
    // reply the client sent may have been cut too: the same bound holds for
    // unacknowledged data, checked at the next retransmission).
    EXPECT_GE(dropped, 0.0);
    EXPECT_LT(dropped, KEEPALIVE_BOUND_S + 2.0);

    // With the link back the client serves the next run.
    ASSERT_TRUE(f.restore("c1"));
    HostProcess* again = f.start("manager", drive_command(1, {"--rampup", "0", "--run", "1", "--quiet", "--client",
                                                              client_endpoint(1)}));
    ProcResult second = wait_program(again->child, 60000);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
}

TEST(NetnsFleet, PreflightNamesTheClientThatCannotReachTheServer) {
    Fleet f(3);
    SKIP_WITHOUT_FLEET(f);
    ASSERT_TRUE(f.start_server());
    ASSERT_TRUE(f.start_clients(3));
    ASSERT_TRUE(f.no_route_to_server("c2"));
    HostProcess* d = f.start("manager", drive_command(3, {"--rampup", "0", "--run", "1", "--preflight-port",
                                                          std::to_string(HTTP_PORT)}));
    ProcResult r = wait_program(d->child, 60000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("pre-flight: 2 of 3 clients fetched"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("client " + client_endpoint(2) + ": pre-flight: cannot fetch http://" + SERVER_ADDR + ":" +
                         std::to_string(HTTP_PORT) + "/file_set/dir00000/class0_0: 500 Unable to connect to web server"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 of 3 clients not ready; the run does not start"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("RAMPUP"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("] RUN"), std::string::npos) << r.out;
    // Nothing ran: the server saw only the two clients' pre-flight fetches.
    std::vector<LoggedRequest> logged = read_access_log(f.access_log);
    EXPECT_EQ(logged.size(), 2u);
}

TEST(NetnsFleet, FiftyClientsOfTwentyGeneratorsStartTogetherAndReportWhole) {
    constexpr int N = 50, G = 20;
    Fleet f(N);
    SKIP_WITHOUT_FLEET(f);
    ASSERT_TRUE(f.start_server());
    ASSERT_TRUE(f.start_clients(N));
    std::vector<std::string> args = drive_command(N, {"--rampup", "1", "--run", "2", "--classes",
                                                      "class0:0.6,class1:0.4,class2:0,class3:0"});
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--generators") args[i + 1] = std::to_string(G);
    }
    auto t0 = std::chrono::steady_clock::now();
    HostProcess* d = f.start("manager", args);
    ProcResult r = wait_program(d->child, 240000);
    double took = seconds_since(t0);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0) << r.err;
    printf("fifty clients: the driver took %.1f s; %s", took, r.out.substr(r.out.find("Start:", r.out.find("Clients:"))).c_str());
    EXPECT_NE(r.out.find("Summary: 50 clients, 1000 load generators, 2 s measured"), std::string::npos);
    double skew = start_skew_ms(r.out);
    EXPECT_GE(skew, 0.0);
    EXPECT_LT(skew, SCALE_START_SKEW_BOUND_MS) << r.out.substr(r.out.find("Start:"), 200);
    // Every client's RESULTS whole: all its generators, each class row, the
    // class totals the sums of the rows.
    std::map<std::string, Report> reports = reports_of(r.out);
    ASSERT_EQ(reports.size(), (size_t)N);
    long good = 0;
    for (int i = 0; i < N; i++) {
        const Report& rep = reports[client_endpoint(i)];
        ASSERT_EQ(rep.rows.size(), (size_t)G * 4) << client_endpoint(i);
        ASSERT_EQ(rep.classes.size(), 4u) << client_endpoint(i);
        for (int c = 0; c < 4; c++) {
            long rows_good = 0;
            for (const StatsLine& s : rep.rows) rows_good += s.klass == c ? s.good : 0;
            EXPECT_EQ(rep.classes[c].good, rows_good) << client_endpoint(i) << " class " << c;
        }
        EXPECT_FALSE(rep.line606.empty()) << client_endpoint(i);
        good += rep.sum(&StatsLine::good, false);
    }
    EXPECT_GT(good, 0);
}

}  // namespace
