// Managers that behave badly on the control port: many at once, ones that
// disconnect in every phase of a run, that never read, that send huge lines
// and garbage, that push WRITEFILE to its limits, that RESET and INIT
// anywhere.  The client survives, the other connections' runs go on
// untouched, and nothing is left behind.
#include "robust_fixture.h"
#include "../insight/stats_reply.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using namespace robust;

std::string say_raw(int fd, const std::string& bytes, const std::string& until, int timeout_ms = 10000) {
    EXPECT_TRUE(send_all(fd, bytes));
    return recv_until(fd, until, timeout_ms);
}

// The client is alive and a new connection is served.
void expect_serving(ClientProcess& client) {
    ASSERT_TRUE(client_running(client));
    Manager m(connect_client(client));
    ASSERT_GE(m.fd, 0);
    EXPECT_NE(m.say("QUERY").find("State:           SETUP\r\n"), std::string::npos);
}

// A run on its own connection that must come out whole while the test does
// other things to the client.
struct Witness {
    Manager m;
    std::chrono::steady_clock::time_point started;
    void start(RunSetup& s, int run_s) {
        m.fd = s.connect();
        ASSERT_GE(m.fd, 0);
        m.setup(short_run(s, 2, run_s, "/witness"));
        ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
        started = std::chrono::steady_clock::now();
    }
    void check(RunSetup& s, int run_s) {
        ASSERT_TRUE(wait_result(m, (run_s + 20) * 1000));
        Report r = results(m);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.rows.size(), 2u * 2) << "two generators, two classes";
        long good = r.sum(&StatsLine::good, false);
        EXPECT_GT(good, 0);
        EXPECT_EQ(r.sum(&StatsLine::bad, false), 0);
        long requests = requests_with_prefix(s.requests(), "/witness/");
        EXPECT_LE(good, requests);
        EXPECT_GE(good, requests - runtest::max_uncounted_requests(2)) << "an operation was lost";
    }
};

TEST(HostileManagers, HundredConnectionsEachRunTheirOwnRun) {
    RunSetup s;
    ASSERT_TRUE(s.start({"--threads", "4"}));
    constexpr int N = 100;
    std::vector<std::unique_ptr<Manager>> m;
    for (int i = 0; i < N; i++) {
        m.emplace_back(new Manager(s.connect()));
        ASSERT_GE(m.back()->fd, 0) << i;
        // Half of them with two generators, and every one its own seed.
        std::vector<std::string> lines = short_run(s, 1 + i % 2, 2, "/m" + std::to_string(i));
        lines.push_back("SRANDOM " + std::to_string(1000 + i));
        m.back()->setup(lines);
    }
    // All INITs at once: the client starts one run after the other.
    for (int i = 0; i < N; i++) ASSERT_TRUE(send_all(m[i]->fd, "INIT\r\n"));
    for (int i = 0; i < N; i++) ASSERT_EQ(recv_until(m[i]->fd, "200 OK\r\n", 60000), "200 OK\r\n") << i;
    for (int i = 0; i < N; i++) ASSERT_TRUE(wait_result(*m[i], 30000)) << i;

    std::vector<runtest::LoggedRequest> log = s.requests();
    for (int i = 0; i < N; i++) {
        int generators = 1 + i % 2;
        Report r = results(*m[i]);
        ASSERT_TRUE(r.complete) << i;
        EXPECT_EQ(r.rows.size(), 2u * generators) << i;
        long good = r.sum(&StatsLine::good, false);
        EXPECT_GT(good, 0) << i;
        const long bad = r.sum(&StatsLine::bad, false);
        if (bad != 0) {
            // What the bad operations were, for the failure message.
            JsonValue stats;
            std::string why;
            const bool parsed = stats_object(m[i]->say("STATS"), &stats, &why);
            ADD_FAILURE() << "connection " << i << ": " << bad << " bad operations; causes "
                          << (parsed ? json_write(stats["all"]["causes"]) : why);
        }
        // Only this connection's own requests count in its report.
        long requests = requests_with_prefix(log, "/m" + std::to_string(i) + "/");
        EXPECT_LE(good, requests) << i;
        EXPECT_GE(good, requests - runtest::max_uncounted_requests(generators)) << i;
    }
    m.clear();
    expect_serving(s.client);
    EXPECT_EQ(stop_client(s.client), 0);
}

TEST(HostileManagers, DisconnectInEveryPhaseLeavesNothingBehind) {
    RunSetup s;
    ASSERT_TRUE(s.start());
    const pid_t pid = s.client.child.pid;
    const long threads_before = proc_status(pid, "Threads");
    const long fds_before = open_descriptors(pid);
    ASSERT_GT(threads_before, 0);

    Witness witness;
    witness.start(s, 4);

    struct Phase {
        const char* name;
        std::vector<std::string> lines;   // each answered "200 OK\r\n"
        std::string last;                 // sent without waiting, then the close
    };
    const std::vector<std::string> manual = {"AUTOADV 0", "RAMPUP 30", "RUN 30"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<std::string> base = s.run_settings(2, WorkloadValues{});
    const Phase phases[] = {
        {"SETUP", base, ""},
        {"SYNC", with(with(base, manual), {"INIT"}), ""},
        {"RAMPUP", with(with(base, manual), {"INIT", "DORAMPUP"}), ""},
        {"RUN", with(with(base, manual), {"INIT", "DORUN"}), ""},
        {"RAMPDOWN", with(with(base, manual), {"INIT", "DORUN", "DORAMPDOWN"}), ""},
        {"SHUTDOWN", with(with(base, manual), {"INIT", "DORUN", "DOSHUTDOWN"}), ""},
        {"held WAITADV", with(short_run(s, 2, 30), {"INIT"}), "WAITADV RESULT\r\nQUERY\r\n"},
        {"RESULTS pending", with(short_run(s, 2, 1), {"INIT"}), "WAITADV RESULT\r\nRESULTS\r\n"},
        {"WRITEFILE data", {}, "WRITEFILE part\r\nline one\r\nline two, unfini"},
    };
    for (const Phase& p : phases) {
        Manager m(s.connect());
        ASSERT_GE(m.fd, 0) << p.name;
        m.setup(p.lines);
        if (!p.last.empty()) {
            ASSERT_TRUE(send_all(m.fd, p.last)) << p.name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the phase does its work
        m.close_now();
    }

    witness.check(s, 4);
    witness.m.close_now();
    // Every generator has ended and every connection is gone.
    EXPECT_EQ(wait_status_at_most(pid, "Threads", threads_before), threads_before);
    long fds = open_descriptors(pid);
    for (int waited = 0; fds > fds_before && waited < 10000; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fds = open_descriptors(pid);
    }
    EXPECT_EQ(fds, fds_before);
    EXPECT_EQ(read_file(s.client.work_dir + "/part"), "line one\r\n") << "a file cut off keeps its whole lines";
    expect_serving(s.client);
    EXPECT_EQ(stop_client(s.client), 0);
}

TEST(HostileManagers, ManagerThatNeverReadsIsHeldBackAlone) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client));
    Manager lazy(connect_client(client));
    ASSERT_GE(lazy.fd, 0);
    const int commands = 3000;
    std::string burst;
    for (int i = 0; i < commands; i++) burst += (i % 2) ? "HELP\r\n" : "CLIENT c" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(send_all(lazy.fd, burst));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The others are served meanwhile.
    for (int k = 0; k < 3; k++) {
        Manager other(connect_client(client));
        ASSERT_GE(other.fd, 0);
        EXPECT_NE(other.say("QUERY", "200 OK\r\n", 5000).find("State:"), std::string::npos);
    }

    // Once it reads, every reply arrives, in order.
    // HELP's last usage line (the commands added after the 32 come last).
    std::string help_tail = "AUTOADV [num]\r\nTLSPROTO [SSL3|TLS1.2|TLS1.3] [cipher list]\r\nSTATS\r\n200 OK\r\n";
    std::string all;
    for (int waited = 0; waited < 60000; waited += 100) {
        std::string more = recv_for(lazy.fd, 100);
        all += more;
        size_t helps = 0;
        for (size_t at = all.find(help_tail); at != std::string::npos; at = all.find(help_tail, at + 1)) helps++;
        if (helps == (size_t)commands / 2) break;
    }
    size_t oks = 0;
    for (size_t at = all.find("200 OK\r\n"); at != std::string::npos; at = all.find("200 OK\r\n", at + 1)) oks++;
    EXPECT_EQ(oks, (size_t)commands);
    EXPECT_EQ(all.substr(0, 8), "200 OK\r\n");
    EXPECT_EQ(all.substr(all.size() - help_tail.size()), help_tail);
    EXPECT_NE(lazy.say("QUERY").find("Client Name:     c2998\r\n"), std::string::npos);
    EXPECT_EQ(stop_client(client), 0);
}

// A deterministic mix of every byte value, newlines and NULs included.
std::string garbage(size_t n, uint32_t seed) {
    std::string g(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        g[i] = (char)(seed >> 16);
        if ((seed >> 8) % 97 == 0) g[i] = '\n';
    }
    return g;
}

TEST(HostileManagers, HugeLinesAndBinaryGarbage) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client));
    struct Case {
        const char* what;
        std::string bytes;
        bool closed;   // the connection is closed after the overflow reply
    } cases[] = {
        {"a line of 1 MB", std::string(1 << 20, 'A'), true},
        {"1 MB of one line behind a command", "QUERY\r\n" + std::string(1 << 20, ' ') + "x\r\n", true},
        {"1 MB of binary garbage with line ends", garbage(1 << 20, 7), false},
        {"NULs and CRs only", std::string(300000, '\0') + std::string(200000, '\r') + "\n", false},
    };
    for (const Case& c : cases) {
        Manager m(connect_client(client));
        ASSERT_GE(m.fd, 0) << c.what;
        // The client stops reading once its input is full; what is not taken
        // is dropped with the connection.
        std::thread sender([&] { send_all(m.fd, c.bytes); });
        std::string got;
        bool closed = wait_closed(m.fd, c.closed ? 20000 : 2000, &got);
        if (c.closed) {
            EXPECT_TRUE(closed) << c.what;
            EXPECT_NE(got.find("403 ERROR: BUFFER OVERFLOW\n"), std::string::npos) << c.what;
            shutdown(m.fd, SHUT_RDWR);
        } else {
            EXPECT_FALSE(closed) << c.what;
        }
        sender.join();
        if (!c.closed) {
            std::string answer = m.say("\r\nQUERY", "200 OK\r\n", 10000);
            EXPECT_NE(answer.find("State:           SETUP\r\n"), std::string::npos) << c.what;
        }
        expect_serving(client);
    }
    EXPECT_EQ(stop_client(client), 0);
}

TEST(HostileManagers, WritefileNamesAndSizesAtAndBeyondTheLimits) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client));
    Manager m(connect_client(client));
    ASSERT_GE(m.fd, 0);

    struct NameCase {
        std::string name;
        std::string reply_start;   // "" : accepted
    } names[] = {
        {"a", ""},
        {std::string(255, 'n'), ""},
        {std::string(256, 'n'), "401 ERROR opening file '"},
        {std::string(100000, 'n'), "401 ERROR opening file '" + std::string(1024, 'n') + "': "},
        {"..", "401 ERROR opening file '..': "},
        {"a/b", "404 ERROR opening file 'a/b': Filename must be [a-zA-Z0-9_-]+\r\n"},
        {"../escape", "404 ERROR opening file '../escape'"},
    };
    for (const NameCase& c : names) {
        if (c.reply_start.empty()) {
            EXPECT_EQ(say_raw(m.fd, "WRITEFILE " + c.name + "\r\nx\r\n.\r\n", "200 OK\n"), "200 OK\n");
            EXPECT_EQ(read_file(client.work_dir + "/" + c.name), "x\r\n");
        } else {
            std::string r = m.say("WRITEFILE " + c.name, "\r\n");
            EXPECT_EQ(r.substr(0, c.reply_start.size()), c.reply_start) << c.name.substr(0, 20);
            EXPECT_LT(r.size(), 1200u);
        }
    }

    // The longest data line the input holds, and many short ones in pieces.
    std::string longest(524286, 'L');
    EXPECT_EQ(say_raw(m.fd, "WRITEFILE big\r\n" + longest + "\n.\r\n", "200 OK\n", 20000), "200 OK\n");
    EXPECT_EQ(read_file(client.work_dir + "/big"), longest + "\n");
    std::string many;
    const int lines = 300000;
    for (int i = 0; i < lines; i++) many += (i % 3 == 0) ? "\n" : (i % 3 == 1) ? "ab\r\n" : "..c\n";
    const long writes_before = proc_io(client.child.pid, "syscw");
    ASSERT_TRUE(send_all(m.fd, "WRITEFILE many\r\n"));
    for (size_t at = 0; at < many.size(); at += 7777) {
        ASSERT_TRUE(send_all(m.fd, many.substr(at, 7777)));
    }
    EXPECT_EQ(say_raw(m.fd, ".\r\nQUERY\r\n", "200 OK\r\n", 20000).substr(0, 7), "200 OK\n");
    EXPECT_EQ(read_file(client.work_dir + "/many"), many);
    // The lines that arrive together are written together: not one system
    // call per line, which stalled the control loop for a file of many
    // short lines.
    const long writes = proc_io(client.child.pid, "syscw") - writes_before;
    EXPECT_LT(writes, lines / 20) << writes << " write calls for " << lines << " lines";
    std::string back = m.say("READFILE many", "\n.\n200 OK\r\n", 20000);
    EXPECT_EQ(back, many + ".\n200 OK\r\n");

    // One byte beyond: the overflow reply and the close; the file keeps the
    // lines that came before.
    ASSERT_TRUE(send_all(m.fd, "WRITEFILE over\r\nfirst\r\n"));
    std::thread sender([&] { send_all(m.fd, std::string(524287, 'O') + "\n.\r\n"); });
    std::string rest;
    EXPECT_TRUE(wait_closed(m.fd, 20000, &rest));
    shutdown(m.fd, SHUT_RDWR);
    sender.join();
    EXPECT_NE(rest.find("403 ERROR: BUFFER OVERFLOW\n"), std::string::npos);
    EXPECT_EQ(read_file(client.work_dir + "/over"), "first\r\n");
    expect_serving(client);
    EXPECT_EQ(stop_client(client), 0);
}

TEST(HostileManagers, ResetAndInitInEveryState) {
    RunSetup s;
    ASSERT_TRUE(s.start());
    const pid_t pid = s.client.child.pid;
    const long threads_before = proc_status(pid, "Threads");
    Manager m(s.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(s.run_settings(2, WorkloadValues{}));

    struct Reach {
        const char* state;
        std::vector<std::string> manual;   // after INIT, by hand (AUTOADV 0)
        bool auto_run;                     // a short auto-advanced run instead
    } states[] = {
        {"SETUP", {}, false},
        {"SYNC", {}, false},
        {"RAMPUP", {"DORAMPUP"}, false},
        {"RUN", {"DORUN"}, false},
        {"RAMPDOWN", {"DORUN", "DORAMPDOWN"}, false},
        {"SHUTDOWN", {"DORUN", "DOSHUTDOWN"}, false},
        {"RESULT", {}, true},
    };
    for (const Reach& r : states) {
        if (r.auto_run) {
            m.setup({"AUTOADV 1", "RAMPUP 0", "RUN 1", "RAMPDOWN 0"});
            ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
            ASSERT_TRUE(wait_result(m, 20000));
        } else if (std::string(r.state) != "SETUP") {
            m.setup({"AUTOADV 0", "RAMPUP 30", "RUN 30"});
            ASSERT_EQ(m.say("INIT"), "200 OK\r\n") << r.state;
            m.setup(r.manual);
        }
        ASSERT_TRUE(m.wait_query("State", r.state, 5000)) << r.state;
        // INIT only in SETUP; then RESET from anywhere.
        if (std::string(r.state) == "SETUP") {
            ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
            EXPECT_EQ(m.query("State"), "SYNC");
        } else {
            EXPECT_EQ(m.say("INIT", "\r\n"), "500 Run in progress\r\n") << r.state;
        }
        EXPECT_EQ(m.say("RESET"), "200 OK\r\n") << r.state;
        EXPECT_EQ(m.query("State"), "SETUP") << r.state;
        // While generators of the reset run wind down, INIT is refused;
        // once they have ended it is taken again.
        ASSERT_TRUE(m.wait_query("Active LGs", "0", 20000)) << r.state;
        ASSERT_EQ(m.say("INIT"), "200 OK\r\n") << r.state;
        EXPECT_EQ(m.query("Active LGs"), "2") << r.state;
        EXPECT_EQ(m.say("RESET"), "200 OK\r\n") << r.state;
        ASSERT_TRUE(m.wait_query("Active LGs", "0", 20000)) << r.state;
    }
    EXPECT_EQ(wait_status_at_most(pid, "Threads", threads_before), threads_before);
    expect_serving(s.client);
    EXPECT_EQ(stop_client(s.client), 0);
}

TEST(HostileManagers, HundredInitResetCyclesLeaveTheMemoryWhereItWas) {
    RunSetup s;
    ASSERT_TRUE(s.start());
    const pid_t pid = s.client.child.pid;
    Manager m(s.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(s.run_settings(2, WorkloadValues{}));
    m.setup({"AUTOADV 0"});
    auto cycle = [&](int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(m.say("INIT"), "200 OK\r\n") << i;
            if (i % 2) m.setup({"DORUN"});  // every other run makes requests
            ASSERT_EQ(m.say("RESET"), "200 OK\r\n") << i;
            ASSERT_TRUE(m.wait_query("Active LGs", "0", 20000)) << i;
        }
    };
    cycle(10);
    const long threads = proc_status(pid, "Threads");
    const long rss_before = proc_status(pid, "VmRSS");
    ASSERT_GT(rss_before, 0);
    cycle(100);
    EXPECT_EQ(wait_status_at_most(pid, "Threads", threads), threads);
    const long rss_after = proc_status(pid, "VmRSS");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory in quarantine or shadow: the process's
    // size says nothing there (LeakSanitizer checks the exit instead).
    (void)rss_after;
#else
    // Allocator noise stays well below this; the records of the 200
    // generators of these runs, kept, would not.
    EXPECT_LT(rss_after - rss_before, 1024) << "VmRSS " << rss_before << " kB -> " << rss_after << " kB";
#endif
    EXPECT_EQ(stop_client(s.client), 0);
}

}  // namespace
