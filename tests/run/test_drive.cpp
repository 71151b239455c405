// kestrane-drive against real clients and the reference web server, and
// the demonstration run of `make run`.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace {

using namespace runtest;

const std::string DRIVE = KESTRANE_DRIVE_PATH;

// The HOST:PORT form that the driver takes for both --client and --server.
std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// Returns the first capture group of the pattern as a number, so the pattern needs a group of
// digits. No match gives -1, which fails the callers' checks just as a wrong figure would.
long summary_number(const std::string& out, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(pattern))) return -1;
    return std::stol(m[1]);
}

// Help goes to standard output with status 0; a bad command line ends with status 2 and points to
// --help on standard error.
TEST(Drive, HelpAndCommandLineErrors) {
    ProcResult help = run_program({DRIVE, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--client HOST:PORT", "--server HOST:PORT", "--generators", "--classes", "DORAMPUP",
                             "Exit status"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    // From the fifth entry on, both endpoints are well formed, so only the last option can be the
    // cause: a run of zero seconds, class shares adding up to 0.9, a dynamic share above 1, an
    // unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {},                                                          // no client, no server
        {"--client", "127.0.0.1:1"},                                 // no server
        {"--server", "127.0.0.1:1"},                                 // no client
        {"--client", "nowhere", "--server", "127.0.0.1:1"},          // no port
        {"--client", "127.0.0.1:1", "--server", "127.0.0.1:1", "--run", "0"},
        {"--client", "127.0.0.1:1", "--server", "127.0.0.1:1", "--classes", "a:0.5,b:0.4"},
        {"--client", "127.0.0.1:1", "--server", "127.0.0.1:1", "--dynamic", "1.5"},
        {"--client", "127.0.0.1:1", "--server", "127.0.0.1:1", "--bogus"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {DRIVE};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcResult r = run_program(argv);
        // The first entry is empty, and back() on an empty vector is undefined, hence the test
        // before it.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.back());
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
}

TEST(Drive, DrivesARunOnTwoClientsAndSummarisesIt) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    ClientProcess second;
    ASSERT_TRUE(start_client(second));
    // Three generators on each of two clients give the six that the summary must show. The 60 s
    // limit leaves ample room for a run of about three seconds.
    ProcResult r = run_program({DRIVE, "--client", endpoint(run.client.port), "--client", endpoint(second.port),
                                "--server", endpoint(run.server.port), "--generators", "3", "--rampup", "1", "--run",
                                "2", "--rampdown", "0", "--dirs", "20", "--line-speed", "100000000"},
                               {}, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    // The phases in order, then both reports, then the summary.
    size_t at = 0;
    // Each search starts after the previous hit, so the list checks order as well as presence. The
    // repeated "RESULTS of client" and "600 Results" entries therefore need a second report; one
    // report cannot satisfy both.
    for (const char* mark : {"RAMPUP (3 load generators", "progress: ", "] RUN\n", "] RAMPDOWN\n", "] SHUTDOWN\n",
                             "] RESULT\n", "RESULTS of client", "600 Results\n", "RESULTS of client", "600 Results\n",
                             "Summary: 2 clients, 6 load generators, 2 s measured\n", "operations per second",
                             "valid load generators", "conforming load generators", "p50", "p99.9",
                             "bad operations by cause", "handshakes "}) {
        size_t found = out.find(mark, at);
        ASSERT_NE(found, std::string::npos) << mark << "\n" << out;
        // One character past the start of the hit is enough to keep the same occurrence from
        // matching again.
        at = found + 1;
    }
    long good = summary_number(out, "operations per second +[0-9.]+  \\(([0-9]+) good operations");
    EXPECT_GT(good, 10) << out;
    EXPECT_EQ(summary_number(out, "valid load generators +[0-9]+ of ([0-9]+)"), 6);
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    // Client numbers 0 and 1: the POSTs carry user numbers 10000..10002
    // and 10003..10005.
    std::set<std::string> users;
    // The user number is what follows the last "client=" in a POST body; 7 is the length of that
    // key. A set is enough, because only the range and the number of distinct users matter.
    for (const LoggedRequest& q : run.requests()) {
        size_t c = q.body.rfind("client=");
        if (q.method == "POST" && c != std::string::npos) users.insert(q.body.substr(c + 7));
    }
    for (const std::string& u : users) {
        int n = std::stoi(u);
        EXPECT_GE(n, 10000);
        EXPECT_LE(n, 10005);
    }
    // One client has only three user numbers, so more than three distinct ones prove that both
    // clients posted and that their ranges differ.
    EXPECT_GT(users.size(), 3u);
    // QUIT leaves both clients running.
    EXPECT_TRUE(client_running(run.client));
    // Both clients must be seen running before either is stopped; the zero statuses below then
    // show that they end normally.
    EXPECT_TRUE(client_running(second));
    EXPECT_EQ(stop_client(second), 0);
    EXPECT_EQ(stop_client(run.client), 0);
}

// Status 1 covers three different failures: a refused command, a client that cannot be reached and
// a client that goes away in the middle of a run.
TEST(Drive, ErrorRepliesAndUnreachableClientsEndItWithStatusOne) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    const std::string server = endpoint(run.server.port);
    // Five classes: the client refuses the workload.
    ProcResult refused = run_program({DRIVE, "--client", endpoint(run.client.port), "--server", server, "--classes",
                                      "a:0.2,b:0.2,c:0.2,d:0.2,e:0.2"});
    // The five shares add up to 1.0, so the driver's own check lets them through, and the refusal
    // comes from the client as a 431 reply. A list rejected by the driver itself would give status
    // 2.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("WORKLOAD99: refused: 431 "), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("RESULTS"), std::string::npos);

    // Only the client's port is closed; the server is the running one, so the failure can come
    // only from the client's side.
    int closed_port = free_port();
    ProcResult unreachable = run_program({DRIVE, "--client", endpoint(closed_port), "--server", server});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("cannot connect"), std::string::npos) << unreachable.err;

    // A client that ends during the run (TERMINATE from elsewhere).
    int fd = run.connect();
    // This second control connection is opened before the driver starts, so TERMINATE can be sent
    // while the driver holds its own.
    ASSERT_GE(fd, 0);
    // Started without waiting, because the test has to act while the run is under way.
    ChildProcess drive = start_program({DRIVE, "--client", endpoint(run.client.port), "--server", server, "--rampup",
                                        "1", "--run", "30", "--dirs", "20"});
    // With one second of ramp-up, 1.5 s is meant to land early in the 30 s run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(send_command(fd, "TERMINATE"), "200 OK\r\n");
    ::close(fd);
    ProcResult ended = wait_program(drive, 20000);
    // The wait of 20 s is shorter than the 30 s run, so ending in time shows that the driver
    // stopped on the lost connection and did not sit out the run.
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("STATS"), std::string::npos) << "the command that found it gone: " << ended.err;
    EXPECT_NE(ended.err.find("closed the control connection"), std::string::npos) << ended.err;
    EXPECT_TRUE(wait_client_exit(run.client, 10000));
}

// `make run`: the demonstration shows a whole run and shuts everything down.
TEST(Drive, DemonstrationShowsACompleteRun) {
    // The script gets this directory through its environment, which lets the test read the report
    // files after the script has ended.
    std::string dir = make_temp_dir("demo");
    // The DEMO_ variables shorten the demonstration to one second of ramp-up and two of
    // measurement.
    ProcResult r = run_program({"/bin/bash", std::string(KESTRANE_SOURCE_DIR) + "/tools/run-demo.sh", KESTRANE_BUILD_DIR},
                               {"KESTRANE_DEMO_DIR=" + dir, "DEMO_RAMPUP=1", "DEMO_RUN=2", "DEMO_RAMPDOWN=0"}, 90000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = 0;
    // Checked in order, as in the two-client run. The second "report: " must come after the web
    // server's counters, so one mention is not enough.
    for (const char* mark : {"web server:", "client:", "progress: ", "] RUN\n", "] RESULT\n", "600 Results\n",
                             "604 3 \"class3\"", "Summary: 1 client, 4 load generators", "operations per second",
                             "mean response", "valid load generators", "p50", "bad operations by cause",
                             "handshakes ", "report: ", "client ended", "web server counters: ", "report: "}) {
        size_t found = r.out.find(mark, at);
        ASSERT_NE(found, std::string::npos) << mark << "\n" << r.out;
        at = found + 1;
    }
    // A run that printed every heading but did hardly any work would fail here.
    EXPECT_GT(summary_number(r.out, "operations per second +[0-9.]+  \\(([0-9]+) good operations"), 10) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    // Everything it started has ended: the client after TERMINATE, the
    // server with its final counters.
    EXPECT_NE(r.out.find("client ended (status 0)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("web server counters: final requests="), std::string::npos) << r.out;
    // Its report, with the plots.
    for (const char* file : {"report.html", "run.json", "operations.svg", "latency.svg", "causes.svg", "run.csv"}) {
        // Each report file must have some content; what it holds is not checked.
        EXPECT_FALSE(read_file(dir + "/report/" + file).empty()) << file;
    }
    remove_tree(dir);
}

}  // namespace
