// What a load generator holds open while it runs: its socket, and nothing
// for its log file, which it still writes line by line in order; a run of
// more generators than processors holds no socket while it sleeps off its
// line speed, and its operations still count and resume as in any run.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "load_generate.h"
#include "run_fixture.h"

using namespace runtest;

namespace {

// The targets of a process's open descriptors.
std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        out.push_back(n > 0 ? std::string(target, (size_t)n) : std::string("?"));
    }
    closedir(d);
    return out;
}

int count_sockets(const std::vector<std::string>& fds) {
    int n = 0;
    for (const std::string& f : fds) n += f.compare(0, 7, "socket:") == 0;
    return n;
}

bool is_generator_log(const std::string& f) { return f.find("/log.cs") != std::string::npos; }

// The fewest of count(descriptors) in a few looks: what the client holds is
// open in every look, while a descriptor opened for a moment (a log line
// being written, the sanitizer runtime reading /proc/self/maps as a thread
// starts) is not.
template <class Count>
size_t fewest_in_a_few_looks(pid_t pid, Count count) {
    size_t fewest = SIZE_MAX;
    for (int i = 0; i < 10; i++) {
        size_t n = (size_t)count(open_descriptors(pid));
        if (n < fewest) fewest = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fewest;
}

// Descriptors other than the generators' log files, which a generator has
// open only while it writes a line.
size_t fewest_held_descriptors(pid_t pid) {
    return fewest_in_a_few_looks(pid, [](const std::vector<std::string>& fds) {
        size_t n = 0;
        for (const std::string& f : fds) n += !is_generator_log(f);
        return n;
    });
}

// Generator log files: one held for the generator's life is open in every look.
int fewest_open_logs(pid_t pid) {
    return (int)fewest_in_a_few_looks(pid, [](const std::vector<std::string>& fds) {
        int n = 0;
        for (const std::string& f : fds) n += is_generator_log(f);
        return n;
    });
}

int fewest_sockets(pid_t pid) { return (int)fewest_in_a_few_looks(pid, count_sockets); }

// How a lean run paces its generators and where the server stops answering.
// Pacing holds each operation, from its start, to its reply's bytes at the
// line speed, so every generator is asleep at once only when the longest
// first operation ends before the shortest pacing time.  Class-0 replies
// are 196 to 1,015 bytes, headers included.
constexpr double SMALLEST_REPLY_BYTES = 196;

struct LeanPacing {
    double line_bits;        // the user line speed
    int answered_each;       // requests answered per generator; the next one is held
    int run_s;               // RUN: every generator's held request arrives in it
};

// 1.0 to 5.1 s per operation; a few generators start at once.
constexpr LeanPacing FEW_GENERATORS = {1600, 2, 14};
// 5.2 to 27 s per operation: hundreds of first connections at once take
// seconds on a loaded machine, and each must end before any generator wakes.
constexpr LeanPacing MANY_GENERATORS = {300, 1, 36};

// Every generator sleeps after each reply.  The server answers
// `answered_each` requests per generator and holds the next one.  Once the
// first reply of every generator is out, all of them sleep, and none holds a
// socket.  In the end RESULTS equals the server's reply log (every answered
// operation lay in RUN, the held ones end after it), and the server's
// handshake counters say that every connection but each generator's first
// resumed the generator's session.
// `tls`: the TLSPROTO argument, or empty for the default SSL 3.0;
// `generators`: 0 for one more than the processors.
void lean_run(const std::string& tls, int generators, const LeanPacing& pacing) {
    SCOPED_TRACE(tls.empty() ? "SSL 3.0" : tls);
    if (generators == 0) generators = (int)sysconf(_SC_NPROCESSORS_ONLN) + 1;
    SCOPED_TRACE(generators);
    const size_t answered = (size_t)pacing.answered_each * (size_t)generators;
    RunSetup run;
    ASSERT_TRUE(run.start({"--hold-after", std::to_string(answered), "--threads", "8", "--tls", "ssl3,tls1.2,tls1.3"}))
        << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.classes = "class0 1.0 class1 0 class2 0 class3 0";
    w.line_bits = pacing.line_bits;
    m.setup(run.run_settings(generators, w));
    if (!tls.empty()) m.setup({"TLSPROTO " + tls});
    m.setup({"AUTOADV 1", "RAMPUP 0", "RUN " + std::to_string(pacing.run_s), "RAMPDOWN 0"});
    const pid_t pid = run.client.child.pid;
    const int sockets_before = fewest_sockets(pid);
    // No generator wakes before the shortest pacing time from INIT.
    const auto first_wake = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds((int64_t)(SMALLEST_REPLY_BYTES * 8000 / pacing.line_bits));
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");

    for (int waited = 0; run.replies().size() < (size_t)generators && waited < 20000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(run.replies().size(), (size_t)generators);
    {
        // Each of the first requests opened a new session: no generator had
        // woken for its second before every first reply was out.
        std::vector<LoggedRequest> requests = run.requests();
        ASSERT_GE(requests.size(), (size_t)generators);
        int first_sessions = 0;
        for (int i = 0; i < generators; i++) first_sessions += requests[(size_t)i].resumed == 0;
        EXPECT_EQ(first_sessions, generators) << "a first operation outlasted the shortest pacing time";
    }
    // A reply the server has written may still be on its way to the
    // generator: the sockets close once the client has read them all.
    int sockets = fewest_sockets(pid);
    while (sockets != sockets_before && std::chrono::steady_clock::now() < first_wake) sockets = fewest_sockets(pid);
    EXPECT_EQ(sockets, sockets_before);

    ASSERT_TRUE(wait_for_requests(run.access_log, answered + generators, (pacing.run_s + 10) * 1000));
    ASSERT_EQ(m.query("State"), "RUN") << "the run ended before the server held every generator";
    EXPECT_EQ(m.say("WAITADV SHUTDOWN", "200 OK\n"), "200 OK\n");
    run.release();
    EXPECT_EQ(m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    Report r = parse_report(m.say("RESULTS"));
    ASSERT_TRUE(r.complete);
    long good = 0, bad = 0;
    double bytes = 0;
    for (const auto& c : r.classes) {
        good += c.good;
        bad += c.bad;
        bytes += c.bytes;
    }
    long long served = 0;
    double served_bytes = 0;
    std::map<long, LoggedReply> replies = run.replies();
    for (const auto& reply : replies) {
        if (reply.first > (long)answered) continue;  // a held request, answered after RUN
        EXPECT_EQ(reply.second.status, 200);
        served++;
        served_bytes += (double)reply.second.bytes;
    }
    EXPECT_EQ(served, (long long)answered);
    EXPECT_EQ(good, served);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(bytes, served_bytes);

    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
    ProcResult done = run.server.stop();
    ASSERT_EQ(done.status, 0) << done.err;
    const long long handshakes = ws_test::counter(done.out, "handshakes");
    const long long resumed = ws_test::counter(done.out, "resumed");
    EXPECT_EQ(handshakes, (long long)(answered + generators));
    EXPECT_EQ(resumed, handshakes - generators);
}

}  // namespace

TEST(GeneratorDescriptors, ALeanRunSleepsWithoutSocketsAndCountsAndResumesAsAnyRun) {
    lean_run("", 0, FEW_GENERATORS);
    lean_run("TLS1.3", 0, FEW_GENERATORS);  // its sessions come as tickets after the handshake
}

// A run whose generators are fibers on a few carrier threads
// (load_generate.h) holds to the same records of the server.
TEST(GeneratorDescriptors, AFiberRunSleepsWithoutSocketsAndCountsAndResumesAsAnyRun) {
    lean_run("", FIBER_RUN_GENERATORS + 44, MANY_GENERATORS);
}

TEST(GeneratorDescriptors, OneSocketEachAndTheLogWrittenInOrder) {
    constexpr int GENERATORS = 20;
    RunSetup run;
    // Every reply comes late, so that all generators hold a connection at
    // once; -D 48 has them log their control flow and HTTP trace meanwhile.
    ASSERT_TRUE(run.start({"--delay-ms", "3000", "--threads", "24"}, {"-D", "48"})) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(run.run_settings(GENERATORS));
    const pid_t pid = run.client.child.pid;
    const size_t before = fewest_held_descriptors(pid);
    m.setup({"RAMPUP 0", "INIT"});
    // Waiting at the gate, a generator holds no descriptor.
    EXPECT_EQ(fewest_held_descriptors(pid), before);
    EXPECT_LT(fewest_open_logs(pid), GENERATORS);
    m.setup({"DORAMPUP"});

    std::vector<std::string> fds;
    for (int waited = 0; waited < 15000; waited += 20) {
        fds = open_descriptors(pid);
        // The control connection is a socket too.
        if (count_sockets(fds) >= GENERATORS + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(count_sockets(fds), GENERATORS + 2);
    EXPECT_EQ(fewest_held_descriptors(pid), before + GENERATORS);
    EXPECT_LT(fewest_open_logs(pid), GENERATORS);

    m.setup({"DOSHUTDOWN"});
    EXPECT_TRUE(m.wait_query("Active LGs", "0"));
    // Each generator's log: its start, the run, its clean-up, in order,
    // whole lines only.
    for (int g = 0; g < GENERATORS; g++) {
        std::string log = read_file(run.client.work_dir + "/log.cs0.gen" + std::to_string(g));
        size_t first = log.find(" gen=");
        size_t request = log.find("Run\n");
        size_t last = log.rfind("freeing_url_cache_deck\n");
        ASSERT_NE(first, std::string::npos) << g;
        ASSERT_NE(request, std::string::npos) << g;
        ASSERT_NE(last, std::string::npos) << g;
        EXPECT_LT(first, request) << g;
        EXPECT_LT(request, last) << g;
        EXPECT_EQ(log.back(), '\n') << g;
    }
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}
