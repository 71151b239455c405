// Whole runs of the built client held against the reference web server's
// own records: its access log (every request received), its reply log
// (every reply written whole, with its status and bytes) and its handshake
// counters.  The server holds requests unanswered (--hold-after) until the
// test lets it answer them, so the test knows exactly which operations lay
// wholly in one phase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "load_generate.h"
#include "run_fixture.h"

namespace {

using namespace runtest;

// The class a request names: "classC_F" in a GET's target, "&class=C" in a
// POST's form data; -1 when it names none.
int request_class(const LoggedRequest& q) {
    const bool post = q.method == "POST";
    const std::string& text = post ? q.body : q.target;
    const std::string key = post ? "&class=" : "/class";
    size_t at = post ? text.find(key) : text.rfind(key);
    if (at == std::string::npos || at + key.size() >= text.size()) return -1;
    char c = text[at + key.size()];
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// The user number of the request's cookie; -1 when it has none.
long request_user(const LoggedRequest& q) {
    const std::string key = "my_cookie=user_id=";
    size_t at = q.head.find(key);
    return at == std::string::npos ? -1 : strtol(q.head.c_str() + at + key.size(), nullptr, 10);
}

// Waits until the reply log holds at least n replies.
bool wait_for_replies(const RunSetup& run, size_t n, int timeout_ms = 20000) {
    for (int waited = 0; run.replies().size() < n; waited += 5) {
        if (waited > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Occurrences of `word` in the text.
size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) n++;
    return n;
}

// RAMPUP 0: every operation begins in RUN.  The server answers 30 requests
// and holds the next one of each generator: once it holds three while the
// state is still RUN, every answered operation has begun and ended in RUN
// (a generator sends its next request only after it has counted the last
// one), and no other operation is counted, since the held ones end after
// SHUTDOWN.  RESULTS must then be exactly what the server's records say:
// per class, good = replies 200, bad = the other replies, post = every POST
// received (a POST counts in any state, the held ones too), bytes = the
// bytes of the good replies.
TEST(RunCounts, ResultsEqualTheServersRecordsOfTheOperationsInRun) {
    const int generators = 3;
    const size_t answered = 30;
    RunSetup run;
    ASSERT_TRUE(run.start({"--hold-after", std::to_string(answered), "--fault", "not_found:every=4"}))
        << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.dynamic = 0.5;
    w.post = 0.4;
    w.cookie = 0.3;
    w.cgi = 0.1;
    m.setup(run.run_settings(generators, w));
    m.setup({"AUTOADV 1", "RAMPUP 0", "RUN 4", "RAMPDOWN 0"});
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    ASSERT_TRUE(wait_for_requests(run.access_log, answered + generators));
    ASSERT_TRUE(wait_for_replies(run, answered));
    ASSERT_EQ(m.query("State"), "RUN") << "the run ended before the server held every generator";

    std::vector<LoggedRequest> reqs = run.requests();
    std::map<long, LoggedReply> replies = run.replies();
    ASSERT_EQ(reqs.size(), answered + generators);
    ASSERT_EQ(replies.size(), answered);
    struct Expected {
        long good = 0, bad = 0, post = 0;
        double bytes = 0;
    } expected[4];
    for (const LoggedRequest& q : reqs) {
        int c = request_class(q);
        ASSERT_GE(c, 0) << q.target;
        ASSERT_LT(c, 4) << q.target;
        if (q.method == "POST") expected[c].post++;
        auto reply = replies.find(q.number);
        if (reply == replies.end()) continue;  // held
        if (reply->second.status == 200) {
            expected[c].good++;
            expected[c].bytes += (double)reply->second.bytes;
        } else {
            expected[c].bad++;
        }
    }

    EXPECT_EQ(m.say("WAITADV SHUTDOWN", "200 OK\n"), "200 OK\n");
    run.release();
    EXPECT_EQ(m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    Report r = parse_report(m.say("RESULTS"));
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.classes.size(), 4u);
    long bad = 0, posts = 0;
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(r.classes[c].good, expected[c].good) << "class " << c;
        EXPECT_EQ(r.classes[c].bad, expected[c].bad) << "class " << c;
        EXPECT_EQ(r.classes[c].post, expected[c].post) << "class " << c;
        EXPECT_EQ(r.classes[c].bytes, expected[c].bytes) << "class " << c;
        bad += expected[c].bad;
        posts += expected[c].post;
    }
    // The run had failures and POSTs to count.
    EXPECT_GT(bad, 0);
    EXPECT_GT(posts, 0);
    // The released operations ended in SHUTDOWN: nothing was sent after them.
    EXPECT_EQ(run.requests().size(), answered + generators);
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// Generators that are fibers, all on one carrier (a paced run of fewer
// than a carrier's share): the server answers two requests per generator,
// a quarter of them with 404 and every seventh reset in the middle of its
// body, and holds the third.  RESULTS must be what the server's records
// say: good = replies 200 written whole, bad = the 404s and the resets (the
// requests it answered without a whole reply).  A reset fails an SSL read
// on the thread that every other fiber's reads share: no other operation
// may fail with it.
TEST(RunCounts, FibersOnOneCarrierCountWhatTheServerRecordedThroughFailuresAndResets) {
    const int generators = FIBER_RUN_GENERATORS + 44;
    const size_t answered = 2 * (size_t)generators;
    RunSetup run;
    ASSERT_TRUE(run.start({"--hold-after", std::to_string(answered), "--threads", "8", "--fault", "not_found:every=4",
                           "--fault", "reset:every=7"}))
        << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.classes = "class0 1.0 class1 0 class2 0 class3 0";
    w.line_bits = 80000;  // class-0 replies owe 10 to 90 ms: the fibers sleep between operations
    m.setup(run.run_settings(generators, w));
    m.setup({"AUTOADV 1", "RAMPUP 0", "RUN 10", "RAMPDOWN 0"});
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    ASSERT_TRUE(wait_for_requests(run.access_log, answered + generators, 10000));
    ASSERT_EQ(m.query("State"), "RUN") << "the run ended before the server held every generator";
    EXPECT_EQ(m.say("WAITADV SHUTDOWN", "200 OK\n", 15000), "200 OK\n");
    run.release();
    EXPECT_EQ(m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    Report r = parse_report(m.say("RESULTS"));
    ASSERT_TRUE(r.complete);

    std::vector<LoggedRequest> reqs = run.requests();
    std::map<long, LoggedReply> replies = run.replies();
    long good = 0, not_found = 0, reset = 0;
    double bytes = 0;
    for (const LoggedRequest& q : reqs) {
        if (q.number > (long)answered) continue;  // held until after RUN
        auto reply = replies.find(q.number);
        if (reply == replies.end()) {
            reset++;
        } else if (reply->second.status == 200) {
            good++;
            bytes += (double)reply->second.bytes;
        } else {
            not_found++;
        }
    }
    EXPECT_GT(not_found, 0);
    EXPECT_GT(reset, 0);
    EXPECT_EQ(good + not_found + reset, (long)answered);
    ASSERT_EQ(r.classes.size(), 4u);
    EXPECT_EQ(r.classes[0].good, good);
    EXPECT_EQ(r.classes[0].bad, not_found + reset);
    EXPECT_EQ(r.classes[0].bytes, bytes);
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// The bound on what a run may leave uncounted is reached: every generator
// waits on a held request when RUN ends, and is answered in RAMPDOWN, so
// that operation ends in RAMPDOWN; then each makes its RAMPDOWN operation.
// Exactly max_uncounted_requests reach the server without counting.
TEST(RunCounts, UncountedRequestsReachTheirBound) {
    const int generators = 2;
    const size_t answered = 20;
    RunSetup run;
    ASSERT_TRUE(run.start({"--hold-after", std::to_string(answered)})) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(run.run_settings(generators));
    m.setup({"AUTOADV 1", "RAMPUP 0", "RUN 2", "RAMPDOWN 4"});
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    ASSERT_TRUE(wait_for_requests(run.access_log, answered + generators));
    EXPECT_EQ(m.say("WAITADV RAMPDOWN", "200 OK\n"), "200 OK\n");
    run.release();
    ASSERT_TRUE(wait_for_requests(run.access_log, answered + 2 * generators));
    EXPECT_EQ(m.query("State"), "RAMPDOWN") << "RAMPDOWN ended before its operations were made";
    run.release();
    EXPECT_EQ(m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    Report r = parse_report(m.say("RESULTS"));
    ASSERT_TRUE(r.complete);
    const long requests = (long)run.requests().size();
    EXPECT_EQ(requests, (long)(answered + 2 * generators));
    EXPECT_EQ(r.sum(&StatsLine::bad, false), 0);
    EXPECT_EQ(r.sum(&StatsLine::good, false), requests - max_uncounted_requests(generators));
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// Every generator keeps a connection with many requests left and waits on
// a held request when DORAMPDOWN comes.  Once answered (in RAMPDOWN), each
// makes exactly one more operation, on a connection of its own, and then
// none: its log shows it coming round the loop again without a request.
TEST(RunCounts, RampdownMakesOneOperationPerGeneratorOnANewConnection) {
    const int generators = 3;
    const size_t answered = 15;
    RunSetup run;
    // -D 16: the generators' logs show each pass through the loop.
    ASSERT_TRUE(run.start({"--hold-after", std::to_string(answered)}, {"-D", "16"})) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.dynamic = 1;   // cookie GETs: every request names its generator's user
    w.cookie = 1;
    w.pct_ka = 1.0;
    w.requests_per_ka = 40;
    m.setup(run.run_settings(generators, w));
    m.setup({"RAMPUP 0", "INIT", "DORAMPUP"});
    ASSERT_TRUE(wait_for_requests(run.access_log, answered + generators));
    std::set<long> earlier_connections;
    for (const LoggedRequest& q : run.requests()) earlier_connections.insert(q.connection);
    EXPECT_EQ(m.say("DORAMPDOWN"), "200 OK\r\n");
    run.release();

    ASSERT_TRUE(wait_for_requests(run.access_log, answered + 2 * generators, 10000))
        << "fewer than one operation per generator in RAMPDOWN";
    std::vector<LoggedRequest> reqs = run.requests();
    std::set<long> users, connections;
    for (size_t i = answered + generators; i < reqs.size(); i++) {
        users.insert(request_user(reqs[i]));
        connections.insert(reqs[i].connection);
        EXPECT_EQ(earlier_connections.count(reqs[i].connection), 0u) << "kept connection reused: " << i;
    }
    EXPECT_EQ(users, (std::set<long>{10000, 10001, 10002}));
    EXPECT_EQ(connections.size(), (size_t)generators);

    // Answered, the last operations end; each generator passes its loop
    // again (the third "Rampdown" after the held one: before the last
    // operation, after it, and once more) without another request.
    run.release();
    const std::string marker = "Rampdown\n";
    bool all_idle = false;
    for (int waited = 0; waited < 10000 && !all_idle; waited += 10) {
        all_idle = true;
        for (int g = 0; g < generators; g++) {
            std::string log = read_file(run.client.work_dir + "/log.cs0.gen" + std::to_string(g));
            all_idle = all_idle && occurrences(log, marker) >= 3;
        }
        if (!all_idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(all_idle) << "a generator did not come round its loop idle";
    EXPECT_EQ(run.requests().size(), answered + 2 * generators);
    EXPECT_EQ(m.say("DOSHUTDOWN"), "200 OK\r\n");
    EXPECT_TRUE(m.wait_query("Active LGs", "0"));
    EXPECT_EQ(run.requests().size(), answered + 2 * generators);
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// Each generator's first connection negotiates a session, and so does the
// first connection after a kept connection that carried its last request;
// every other connection resumes the generator's session.  Counted from
// the server's handshake counters against its access log: a kept connection
// is one that carried two requests or more (with 4 requests per keep-alive
// a kept connection may carry 2 to 6), and a generator's kept connection
// that is followed by another one was used up (nothing here ends one early:
// no faults, and the run ends by DOSHUTDOWN without a RAMPDOWN operation,
// while every generator waits on a held request).
TEST(RunCounts, SessionsAreResumedExceptAfterAUsedUpKeptConnection) {
    const struct {
        const char* name;
        double pct_ka;
        int requests_per_ka;
    } cases[] = {{"keep-alive off", 0.0, 0}, {"keep-alive on half of the connections", 0.5, 4}};
    const int generators = 3;
    const size_t answered = 90;
    for (const auto& k : cases) {
        RunSetup run;
        ASSERT_TRUE(run.start({"--hold-after", std::to_string(answered)})) << run.server.output();
        Manager m(run.connect());
        ASSERT_GE(m.fd, 0);
        WorkloadValues w;
        w.dynamic = 1;
        w.cookie = 1;
        w.pct_ka = k.pct_ka;
        w.requests_per_ka = k.requests_per_ka;
        m.setup(run.run_settings(generators, w));
        m.setup({"RAMPUP 0", "INIT", "DORAMPUP"});
        // DOSHUTDOWN ends the operations under way; held, each generator's
        // last one has reached the server, so no connection is cut between
        // its handshake and its request.
        ASSERT_TRUE(wait_for_requests(run.access_log, answered + generators)) << k.name;
        EXPECT_EQ(m.say("DOSHUTDOWN"), "200 OK\r\n") << k.name;
        EXPECT_TRUE(m.wait_query("Active LGs", "0")) << k.name;
        m.close_now();
        EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
        ProcResult done = run.server.stop();
        ASSERT_EQ(done.status, 0) << done.err;
        const long long handshakes = ws_test::counter(done.out, "handshakes");
        const long long resumed = ws_test::counter(done.out, "resumed");

        // Each generator's connections in order, with their request counts.
        std::vector<LoggedRequest> reqs = run.requests();
        std::map<long, std::vector<long>> connections_of;   // user -> connections
        std::map<long, int> requests_on;                    // connection -> requests
        for (const LoggedRequest& q : reqs) {
            if (requests_on[q.connection]++ == 0) connections_of[request_user(q)].push_back(q.connection);
        }
        ASSERT_EQ(connections_of.size(), (size_t)generators) << k.name;
        long long negotiated = 0, kept = 0;
        for (const auto& user : connections_of) {
            ASSERT_GE(user.first, 10000) << k.name;
            negotiated += 1;
            for (size_t i = 1; i < user.second.size(); i++) {
                if (requests_on[user.second[i - 1]] >= 2) {
                    negotiated += 1;
                    kept += 1;
                }
            }
        }
        EXPECT_EQ(handshakes, (long long)requests_on.size()) << k.name;
        EXPECT_EQ(handshakes - resumed, negotiated) << k.name;
        if (k.requests_per_ka == 0) {
            EXPECT_EQ(resumed, handshakes - generators) << k.name;
        } else {
            // Both kinds of connection took part.
            EXPECT_GT(kept, 0) << k.name;
            EXPECT_GT(resumed, 0) << k.name;
        }
    }
}

}  // namespace
