// One load-generator operation: its arithmetic (keep-alive draw, user
// number, the statistics of a good operation) and, against the reference
// web server, what it counts in which run state, every request kind, the
// failures, the stop and the line-speed pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../webserver/webserver_harness.h"
#include "HT.h"
#include "access_log.h"
#include "random.h"
#include "run_state_fixture.h"
#include "run_workload.h"

namespace {

using runtest::LoggedRequest;
using runtest::WorkloadValues;

TEST(WorkloadOpArithmetic, StatisticsOfOneGoodOperation) {
    ClassStats c{};
    double rate = class_stats_add_good(&c, 10240, 40.0, 256000.0);
    EXPECT_DOUBLE_EQ(rate, 256000.0);
    EXPECT_DOUBLE_EQ(c.rate, 256000.0);
    EXPECT_DOUBLE_EQ(c.rate2, 256000.0 * 256000.0);
    EXPECT_DOUBLE_EQ(c.time, 40.0);
    EXPECT_DOUBLE_EQ(c.time2, 1600.0);
    EXPECT_DOUBLE_EQ(c.aggregate_bytes, 10240.0);
    EXPECT_EQ(c.good, 1);
    EXPECT_EQ(c.slow_rate, 0);  // not below the limit
    class_stats_add_good(&c, 10240, 40.0, 256000.5);
    EXPECT_EQ(c.slow_rate, 1);
    EXPECT_EQ(c.good, 2);
    EXPECT_DOUBLE_EQ(c.time2, 3200.0);
    EXPECT_EQ(c.bad, 0);
    EXPECT_EQ(c.post, 0);
}

TEST(WorkloadOpArithmetic, UserNumber) {
    const struct {
        int32_t loadgen, clientnum, index, user;
    } cases[] = {{4, 2, 3, 10011}, {1, 0, 0, 10000}, {10, 5, 9, 10059}, {2, 0, 1, 10001}};
    for (const auto& k : cases) {
        ClientState cs{};
        LoadGenerator gen{};
        cs.generator_count = k.loadgen;
        cs.client_num = k.clientnum;
        gen.index = k.index;
        EXPECT_EQ(generator_user_number(&cs, &gen), k.user) << k.loadgen << " " << k.clientnum << " " << k.index;
    }
}

TEST(WorkloadOpArithmetic, KeepAliveDraw) {
    RandomSeed seed;
    // K = 5, every new connection kept alive: 2 .. 7 requests, both ends seen.
    random_set_seed(&seed, 2);
    std::set<int32_t> seen;
    for (int i = 0; i < 2000; i++) {
        int32_t ka = keepalive_count(5, 100.0, 0, 0, &seed);
        ASSERT_GE(ka, 2);
        ASSERT_LE(ka, 7);
        seen.insert(ka);
    }
    EXPECT_EQ(seen, (std::set<int32_t>{2, 3, 4, 5, 6, 7}));

    // The largest counts a workload may set: K div 2 + K passes the 32-bit
    // range above K = 1431655765; the count then stops at its top.
    const int32_t largest[] = {1431655765, 1431655766, INT32_MAX};
    for (int32_t k : largest) {
        SCOPED_TRACE(k);
        for (int i = 0; i < 200; i++) {
            int32_t ka = keepalive_count(k, 100.0, 0, 0, &seed);
            ASSERT_GE(ka, k / 2);
            ASSERT_LE((int64_t)ka, std::min<int64_t>((int64_t)k / 2 + k, INT32_MAX));
        }
    }

    // No keep-alive, or a connection still open: no draw at all.
    random_set_seed(&seed, 77);
    EXPECT_EQ(keepalive_count(0, 100.0, 0, 9, &seed), 0);
    EXPECT_EQ(keepalive_count(5, 100.0, 3, 6, &seed), 6);
    EXPECT_EQ(seed.load(), 77);

    // A refused draw takes one number only.
    RandomSeed twin;
    random_set_seed(&seed, 1000);
    random_set_seed(&twin, 1000);
    int zeros = 0;
    for (int i = 0; i < 100; i++) {
        zeros += keepalive_count(5, 0.0, 0, 0, &seed) == 0;
        random_int(&twin);
    }
    EXPECT_EQ(seed.load(), twin.load());
    EXPECT_EQ(zeros, 100);

    // Half of the connections, roughly.
    random_set_seed(&seed, 5);
    int kept = 0;
    for (int i = 0; i < 4000; i++) kept += keepalive_count(4, 50.0, 0, 0, &seed) > 0;
    EXPECT_GT(kept, 1700);
    EXPECT_LT(kept, 2300);
}

void ensure_ssl() {
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_EQ(init_ssl_client_context(), 0); });
}

// One generator driven on the test's own thread against a server process.
struct OpRun : runtest::StateFixture {
    ws_test::ServerProcess server;
    std::string dir;
    std::string log_path;
    std::string reply_path;
    LoadGenerator* gen = nullptr;

    bool open(const WorkloadValues& w, const std::vector<std::string>& server_extra = {}) {
        ensure_ssl();
        dir = make_temp_dir("workload-op");
        log_path = dir + "/access.log";
        reply_path = dir + "/replies.log";
        std::vector<std::string> extra = {"--dirs", "10", "--access-log", log_path, "--reply-log", reply_path};
        extra.insert(extra.end(), server_extra.begin(), server_extra.end());
        if (!server.start(extra)) return false;
        if (command(runtest::workload_line(server.port, w)) != 1) return false;
        if (command("SERVER 127.0.0.1") != 1) return false;
        replies();
        cs->state_mutex = CreateChild();
        cs->start_gate = CreateChild();
        random_set_seed(&cs->rng, 2);
        orvim_zipf_setup(&cs->dir_zipf, &cs->rng, cs->load.max_dir, 1.0);
        orvim_zipf_setup(&cs->file_zipf, &cs->rng, 9, 1.0);
        gen = static_cast<LoadGenerator*>(calloc(1, sizeof(LoadGenerator)));
        gen->cs = cs;
        url_deck_init(&gen->url_cache, 10);
        url_deck_init(&gen->free_cache, 10);
        gen->http = http_method("127.0.0.1");
        thread_context()->stop_event = cs->stop_event;
        return gen->http != nullptr;
    }
    ~OpRun() {
        if (gen) {
            http_free(gen->http);
            url_deck_release(&gen->url_cache);
            url_deck_release(&gen->free_cache);
            free(gen);
        }
        thread_context()->stop_event = nullptr;
        if (!dir.empty()) remove_tree(dir);
    }
    // `n` operations in `state`; how many returned 1.
    int ops(int32_t state, int n) {
        cs->run_state = state;
        int ok = 0;
        for (int i = 0; i < n; i++) ok += workload_op(gen) == 1;
        return ok;
    }
    ClassStats total() const {
        ClassStats t{};
        for (int c = 0; c < GENERATOR_CLASSES; c++) {
            const ClassStats& s = gen->class_stats[c];
            t.good += s.good;
            t.bad += s.bad;
            t.post += s.post;
            t.slow_rate += s.slow_rate;
            t.time += s.time;
            t.aggregate_bytes += s.aggregate_bytes;
        }
        return t;
    }
    std::vector<LoggedRequest> requests() const { return runtest::read_access_log(log_path); }
    // Answers the requests the server holds (a server started with --hold-after).
    void release() { kill_program(server.child, SIGUSR2); }
    // The HTTP bytes the server sent, from its final counters (the server
    // is stopped for them, once).
    long long http_bytes() {
        if (bytes_out < 0) bytes_out = ws_test::counter(server.stop().out, "bytes_out");
        return bytes_out;
    }
    long long bytes_out = -1;
};

// The file a target names: class and file number after "classC_F".
long file_size_of(const std::string& text) {
    size_t at = text.rfind("class");
    if (at == std::string::npos || at + 8 > text.size()) return -1;
    int cls = text[at + 5] - '0', file = text[at + 7] - '0';
    static const long base[4] = {1024, 10240, 102400, 1024000};
    return (file + 1) * base[cls] / 10;
}

TEST(WorkloadOp, GoodOperationsCountOnlyWhenTheyLieWhollyInRun) {
    OpRun run;
    ASSERT_TRUE(run.open(WorkloadValues{})) << run.server.output();
    for (int32_t state : {CS_RAMPUP, CS_RAMPDOWN}) {
        EXPECT_EQ(run.ops(state, 4), 4) << state;
        EXPECT_EQ(run.total().good, 0) << state;
        EXPECT_EQ(run.total().bad, 0) << state;
    }
    size_t before_run = run.requests().size();
    EXPECT_EQ(before_run, 8u);

    EXPECT_EQ(run.ops(CS_RUN, 20), 20);
    ClassStats t = run.total();
    EXPECT_EQ(t.good, 20);
    EXPECT_EQ(t.bad, 0);
    EXPECT_EQ(t.post, 0);
    EXPECT_EQ(t.slow_rate, 0);  // no speed limit

    // Every class's bytes hold at least the files its requests named.
    std::vector<LoggedRequest> reqs = run.requests();
    ASSERT_EQ(reqs.size(), 28u);
    std::map<int, long> file_bytes;
    std::map<int, int> count;
    for (size_t i = before_run; i < reqs.size(); i++) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].target.compare(0, 17, "/file_set/dir0000"), 0) << reqs[i].target;
        int cls = reqs[i].target[reqs[i].target.rfind("class") + 5] - '0';
        file_bytes[cls] += file_size_of(reqs[i].target);
        count[cls]++;
    }
    for (int c = 0; c < 4; c++) {
        const ClassStats& s = run.gen->class_stats[c];
        EXPECT_EQ(s.good, count[c]) << c;
        EXPECT_GE(s.aggregate_bytes, (double)file_bytes[c]) << c;
        if (s.good > 0) {
            EXPECT_GT(s.time, 0.0);
            EXPECT_GE(s.time2 * s.good, s.time * s.time * 0.999);  // sum of squares vs square of sum
            EXPECT_GT(s.rate, 0.0);
        }
    }
}

TEST(WorkloadOp, EveryRequestKindReachesTheServerAndPasses) {
    const struct {
        const char* name;
        double dynamic, post, cookie, cgi;
        const char* method;
        const char* target_start;
    } kinds[] = {
        {"static", 0, 0, 0, 0, "GET", "/file_set/dir"},
        {"dynamic GET", 1, 0, 0, 0, "GET", "/get?/file_set/dir"},
        {"POST", 1, 1, 0, 0, "POST", "/post"},
        {"cookie GET", 1, 0, 1, 0, "GET", "/cookie?/file_set/dir"},
        {"CGI GET", 1, 0, 0, 1, "GET", "/cgi?/file_set/dir"},
    };
    for (const auto& k : kinds) {
        WorkloadValues w;
        w.dynamic = k.dynamic;
        w.post = k.post;
        w.cookie = k.cookie;
        w.cgi = k.cgi;
        OpRun run;
        ASSERT_TRUE(run.open(w)) << k.name;
        // LOADGEN 4, CLIENTNUM 2, generator 3: user number 10011.
        ASSERT_EQ(run.command("LOADGEN 4"), 1);
        ASSERT_EQ(run.command("CLIENTNUM 2"), 1);
        run.gen->index = 3;
        EXPECT_EQ(run.ops(CS_RAMPUP, 2), 2) << k.name;
        EXPECT_EQ(run.ops(CS_RUN, 4), 4) << k.name;
        ClassStats t = run.total();
        EXPECT_EQ(t.good, 4) << k.name;
        EXPECT_EQ(t.bad, 0) << k.name;
        // A POST counts in every state.
        EXPECT_EQ(t.post, std::string(k.method) == "POST" ? 6 : 0) << k.name;

        std::vector<LoggedRequest> reqs = run.requests();
        ASSERT_EQ(reqs.size(), 6u) << k.name;
        for (const LoggedRequest& r : reqs) {
            EXPECT_EQ(r.method, k.method) << k.name;
            EXPECT_EQ(r.target.compare(0, strlen(k.target_start), k.target_start), 0) << k.name << ": " << r.target;
            if (r.method == "POST") {
                EXPECT_EQ(r.body.compare(0, 25, "urlroot=/file_set/&dir=00"), 0) << r.body;
                EXPECT_EQ(r.body.substr(r.body.size() - 13), "&client=10011") << r.body;
            }
            bool cookie = r.head.find("Cookie: my_cookie=user_id=10011&") != std::string::npos;
            // The user number travels in the cookie of cookie GETs and POSTs.
            EXPECT_EQ(cookie, std::string(k.name) == "cookie GET" || r.method == "POST") << k.name << ":\n" << r.head;
        }
    }
}

TEST(WorkloadOp, FailedOperationsCountAsBadInRunOnly) {
    WorkloadValues w;
    OpRun run;
    ASSERT_TRUE(run.open(w, {"--fault", "not_found"}));
    EXPECT_EQ(run.ops(CS_RAMPUP, 3), 0);
    EXPECT_EQ(run.total().bad, 0);
    EXPECT_EQ(run.ops(CS_RUN, 5), 0);
    ClassStats t = run.total();
    EXPECT_EQ(t.bad, 5);
    EXPECT_EQ(t.good, 0);
    EXPECT_EQ(t.time, 0.0);
    EXPECT_EQ(run.requests().size(), 8u);
}

// The server holds every request unanswered; while one operation waits for
// its reply on a second thread, the test moves the run state, then lets the
// server answer.  An operation that began in RAMPUP, or ends in RAMPDOWN,
// lies wholly in no measured interval: it counts nowhere but in `post`.  The
// rows that stay in RUN show that the same held operation does count.
TEST(WorkloadOp, OperationsStraddlingAPhaseBoundaryCountOnlyTheirPost) {
    const struct {
        const char* name;
        int32_t begin, end;   // run state at the start, and from the held request on
        bool post;            // a POST instead of a static GET
        bool failing;         // the server answers 404
        int good, bad, posts;
    } cases[] = {
        {"RAMPUP to RUN", CS_RAMPUP, CS_RUN, false, false, 0, 0, 0},
        {"RAMPUP to RUN, POST", CS_RAMPUP, CS_RUN, true, false, 0, 0, 1},
        {"RAMPUP to RUN, failing", CS_RAMPUP, CS_RUN, false, true, 0, 0, 0},
        {"RUN to RAMPDOWN", CS_RUN, CS_RAMPDOWN, false, false, 0, 0, 0},
        {"RUN to RAMPDOWN, POST", CS_RUN, CS_RAMPDOWN, true, false, 0, 0, 1},
        {"RUN to RAMPDOWN, failing", CS_RUN, CS_RAMPDOWN, false, true, 0, 0, 0},
        {"RUN throughout", CS_RUN, CS_RUN, false, false, 1, 0, 0},
        {"RUN throughout, POST", CS_RUN, CS_RUN, true, false, 1, 0, 1},
        {"RUN throughout, failing", CS_RUN, CS_RUN, false, true, 0, 1, 0},
    };
    for (const auto& k : cases) {
        WorkloadValues w;
        if (k.post) {
            w.dynamic = 1;
            w.post = 1;
        }
        if (k.failing) w.root_suffix = "/fault=not_found";
        OpRun run;
        ASSERT_TRUE(run.open(w, {"--hold-after", "0"})) << k.name << run.server.output();
        run.cs->run_state = k.begin;
        int result = 0;
        Event* stop = run.cs->stop_event;
        std::thread op([&] {
            thread_context()->stop_event = stop;
            result = workload_op(run.gen);
            thread_context()->stop_event = nullptr;
        });
        // The request has reached the server: the operation has begun and
        // has not ended.
        const bool held = runtest::wait_for_requests(run.log_path, 1);
        cs_word_store(&run.cs->run_state, k.end);
        run.release();
        if (!held) event_set(stop);  // never leave the thread waiting
        op.join();
        ASSERT_TRUE(held) << k.name;
        EXPECT_EQ(result, k.failing ? -1 : 1) << k.name;
        ClassStats t = run.total();
        EXPECT_EQ(t.good, k.good) << k.name;
        EXPECT_EQ(t.bad, k.bad) << k.name;
        EXPECT_EQ(t.post, k.posts) << k.name;
        EXPECT_EQ(t.aggregate_bytes > 0, k.good > 0) << k.name;
        std::vector<LoggedRequest> reqs = run.requests();
        ASSERT_EQ(reqs.size(), 1u) << k.name;
        EXPECT_EQ(reqs[0].method, k.post ? "POST" : "GET") << k.name;
    }
}

TEST(WorkloadOp, StoppedOperationCountsNowhereButItsPost) {
    WorkloadValues w;
    w.dynamic = 1;
    w.post = 1;
    OpRun run;
    ASSERT_TRUE(run.open(w));
    event_set(run.cs->stop_event);
    run.cs->run_state = CS_RUN;
    EXPECT_EQ(workload_op(run.gen), -1);
    ClassStats t = run.total();
    EXPECT_EQ(t.good, 0);
    EXPECT_EQ(t.bad, 0);
    EXPECT_EQ(t.post, 1);
    event_reset(run.cs->stop_event);
    EXPECT_EQ(workload_op(run.gen), 1);
    EXPECT_EQ(run.total().good, 1);
}

// The text the calling thread has logged into `file` so far.
std::string logged(FILE* file) {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fileno(file), buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
        at += n;
    }
    return text;
}

// The run ends while an operation whose reply is in sleeps off its pacing
// debt.  SHUTDOWN keeps it: counted, its time the time up to the reply
// plus the whole debt, and it returns at once.  RESET and the closing of
// the connection (TERMINATE and a console break close every connection)
// discard the run, and with it the operation.
TEST(WorkloadOp, EndOfTheRunDuringThePacingSleep) {
    const struct {
        const char* what;
        int32_t state;      // the state the end leaves behind
        int32_t stop_flag;  // set when the connection is being closed
        int result;
        long good;
    } cases[] = {
        {"SHUTDOWN", CS_SHUTDOWN, 0, 1, 1},
        {"RESET", CS_SETUP, 0, -1, 0},
        {"connection closed in RUN", CS_RUN, 1, -1, 0},
        {"connection closed after SHUTDOWN", CS_SHUTDOWN, 1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkloadValues w;
        w.line_bits = 400;  // 50 bytes per second: the smallest reply owes more than 3 s
        w.classes = "class0 1.0 class1 0 class2 0 class3 0";
        OpRun run;
        ASSERT_TRUE(run.open(w));
        run.cs->run_state = CS_RUN;

        // The end comes once the operation has logged that its reply is in,
        // which it does after deciding that it counts and before it sleeps.
        FILE* log = tmpfile();
        ASSERT_NE(log, nullptr);
        setvbuf(log, nullptr, _IONBF, 0);
        const uint32_t saved_mask = g_log_mask;
        g_log_mask = LOG_HTTP;
        thread_context()->log_file = log;
        ClientState* cs = run.cs;
        std::thread ender([&] {
            for (int waited = 0; waited < 20000; waited += 5) {
                if (logged(log).find("workload_op: Received from the server within") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            cs_word_store(&cs->stop_flag, c.stop_flag);
            cs_word_store(&cs->run_state, c.state);
            event_set(cs->stop_event);
        });
        const double t0 = clock_now_ms();
        const int result = workload_op(run.gen);
        const double took = clock_now_ms() - t0;
        ender.join();
        thread_context()->log_file = nullptr;
        g_log_mask = saved_mask;
        const std::string text = logged(log);
        fclose(log);

        EXPECT_EQ(result, c.result) << text;
        ClassStats t = run.total();
        EXPECT_EQ(t.good, c.good);
        EXPECT_EQ(t.bad, 0);
        ASSERT_EQ(run.requests().size(), 1u);
        // What the reply owed at 0.05 bytes per millisecond.
        const double owed_ms = (double)run.http_bytes() / 0.05;
        EXPECT_GT(owed_ms, 3000.0);
        EXPECT_LT(took, owed_ms - 2000.0) << "the operation slept off its debt";
        if (c.good == 1) {
            EXPECT_DOUBLE_EQ(t.aggregate_bytes, (double)run.http_bytes());
            // The time up to the reply plus the debt: at least what the
            // bytes owe, less the fraction of a millisecond the debt is not
            // slept for, and more by no more than the time up to the reply
            // (a block that came late, the first behind a slow handshake,
            // owes nothing and gets nothing back).
            EXPECT_GT(t.time, owed_ms - 1.0);
            EXPECT_LE(t.time, owed_ms + took);
        }
    }
}

TEST(WorkloadOp, PacingMakesAnOperationLastAsLongAsItsBytesNeed) {
    WorkloadValues w;
    w.line_bits = 81920;            // 10240 bytes per second: 10.24 bytes per millisecond
    w.limit_bits = 800000000;       // no operation reaches it
    w.classes = "class0 0 class1 1.0 class2 0 class3 0";
    OpRun run;
    ASSERT_TRUE(run.open(w));
    const ClassStats& s = run.gen->class_stats[1];
    // Operation by operation.  On loopback the reply arrives far faster
    // than the line carries it, so the whole time is the debt: the bytes at
    // the line speed.  Below it by at most the fraction of a millisecond
    // that is not slept; above it by what the machine adds around the
    // sleep: reads that come after their due time (a block is due 1,460
    // bytes / 10.24 = 142 ms after the one before it) and the wake-up of the
    // sleep itself.  Under a load of 100 to 300 runnable threads on 15 cores
    // that was up to about 40 ms, and once in a while a stall of half a
    // second hit a single operation.  So every operation stays below twice
    // its debt plus the allowance, and all but one below the debt plus the
    // allowance: a class-1 reply of at least 1,024 bytes owes 100 ms or more,
    // so a sleep of twice the debt fails the second bound on every
    // operation, and one of three times the debt fails the first one too.
    const double allowance_ms = 60.0;
    int above_debt = 0;
    for (int i = 0; i < 5; i++) {
        const double time0 = s.time, bytes0 = s.aggregate_bytes;
        EXPECT_EQ(run.ops(CS_RUN, 1), 1) << i;
        const double took = s.time - time0, bytes = s.aggregate_bytes - bytes0;
        const double needed_ms = bytes / 10.24;
        EXPECT_GE(bytes, 1024.0) << i;
        EXPECT_GE(took, needed_ms - 1.0) << i;
        EXPECT_LE(took, 2 * needed_ms + allowance_ms) << i << ": " << bytes << " bytes";
        if (took > needed_ms + allowance_ms) {
            above_debt++;
            printf("operation %d of %.0f bytes took %.1f ms for a debt of %.1f ms\n", i, bytes, took, needed_ms);
        }
    }
    EXPECT_LE(above_debt, 1);
    ASSERT_EQ(s.good, 5);
    EXPECT_EQ(s.slow_rate, 5);
    // Each rate is at most the line speed (bytes over the paced time).
    EXPECT_LE(s.rate / s.good, 10240.0 * 1.05);
}

// A lean generator (a run of more generators than processors) has a thread
// cache only once it has made eight operations in a row without a pacing
// sleep, and loses it at its next sleep, before which it also gives back
// the closed connection's SSL object; the next connection makes a new one
// and resumes the session.  Every operation counts as in any run: as many
// good ones as the server received requests.
TEST(WorkloadOp, ALeanGeneratorKeepsACacheOnlyWhileBusyAndItsSessionAcrossItsSleeps) {
    WorkloadValues w;
    w.classes = "class0 1.0 class1 0 class2 0 class3 0";
    OpRun run;
    ASSERT_TRUE(run.open(w));
    LoadGenerator* gen = run.gen;
    http_info* http = gen->http;
    gen->lean = 1;
    for (int i = 1; i <= 8; i++) {
        EXPECT_EQ(run.ops(CS_RUN, 1), 1) << i;
        EXPECT_EQ(gen->thread_cache, i == 8 ? 1 : 0) << i;
        EXPECT_NE(http->ssl, nullptr) << i;  // nothing owed, nothing given back
    }
    EXPECT_EQ(http->ssl_news, 1);
    // 8,000 bit/s: a class-0 reply of 102 to 921 bytes owes 0.1 to 1 s.
    run.cs->load.user_line_speed = 8000 * 0.125;
    for (int i = 1; i <= 2; i++) {
        const uint32_t resumed = http->handshakes_resumed;
        EXPECT_EQ(run.ops(CS_RUN, 1), 1) << i;
        EXPECT_EQ(gen->thread_cache, 0) << i;
        EXPECT_EQ(gen->busy_streak, 0) << i;
        EXPECT_EQ(http->ssl, nullptr) << i;
        EXPECT_EQ(http->sockfd, -1) << i;
        EXPECT_EQ(http->handshakes_resumed, resumed + 1) << i;
    }
    EXPECT_EQ(http->ssl_news, 2);  // the first object, and the one made after the first sleep
    EXPECT_EQ(http->handshakes_full, 1u);
    EXPECT_EQ(run.total().good, 10);
    EXPECT_EQ(run.requests().size(), 10u);
}

// The debt is slept in whole milliseconds: the fraction is dropped.
TEST(WorkloadOpArithmetic, PacingSleepsTheWholeMillisecondsOfTheDebt) {
    const struct {
        double debt;
        int64_t ms;
    } cases[] = {{12.7, 12}, {12.0, 12}, {0.9, 0}, {0.0, 0}, {-3.5, 0}, {1999.999, 1999}};
    for (const auto& k : cases) EXPECT_EQ(pacing_whole_ms(k.debt), k.ms) << k.debt;
}

TEST(WorkloadOp, KeptAliveConnectionsCarryTheirDrawnRequestCount) {
    WorkloadValues w;
    w.pct_ka = 0.5;  // half of the new connections kept alive
    w.requests_per_ka = 5;
    OpRun run;
    ASSERT_TRUE(run.open(w));
    EXPECT_EQ(run.ops(CS_RUN, 40), 40);
    std::vector<LoggedRequest> reqs = run.requests();
    ASSERT_EQ(reqs.size(), 40u);
    std::vector<int> per_connection;
    for (size_t i = 0; i < reqs.size(); i++) {
        if (i == 0 || reqs[i].connection != reqs[i - 1].connection) per_connection.push_back(0);
        per_connection.back()++;
    }

    // The replay: a twin connection record with the same workload and seed
    // takes the same entries (the deck draws from the same numbers), and at
    // each new connection draws r in 0..9999 and, when pct x 100 >= r, a
    // count of K div 2 + whole part of (real x (K + 1)) requests; a count
    // of 0 means a connection of one request.
    runtest::StateFixture twin;
    ASSERT_EQ(twin.command(runtest::workload_line(run.server.port, w)), 1);
    twin.cs->state_mutex = CreateChild();
    twin.cs->start_gate = CreateChild();
    random_set_seed(&twin.cs->rng, 2);
    orvim_zipf_setup(&twin.cs->dir_zipf, &twin.cs->rng, twin.cs->load.max_dir, 1.0);
    orvim_zipf_setup(&twin.cs->file_zipf, &twin.cs->rng, 9, 1.0);
    LoadGenerator twin_gen{};
    twin_gen.cs = twin.cs;
    url_deck_init(&twin_gen.url_cache, 10);
    url_deck_init(&twin_gen.free_cache, 10);
    const int32_t k = twin.cs->load.requests_per_keepalive;
    const double pct = twin.cs->load.pct_keepalive;
    std::vector<int> replay;
    int32_t left = 0;  // requests the open connection may still carry
    for (int op = 0; op < 40; op++) {
        UrlEntry* e = get_url_entry(&twin_gen);
        ASSERT_NE(e, nullptr);
        if (left == 0) {
            int32_t r = random_int(&twin.cs->rng) % 10000;
            left = pct * 100.0 >= (double)r ? k / 2 + (int32_t)(random_real(&twin.cs->rng) * (double)(k + 1)) : 0;
            replay.push_back(0);
        }
        replay.back()++;
        if (left > 0) left--;
        release_url_entry(&twin_gen, e);
    }
    url_deck_release(&twin_gen.url_cache);
    url_deck_release(&twin_gen.free_cache);
    EXPECT_EQ(per_connection, replay);
    // Both kinds of connection took part.
    std::set<int> sizes(replay.begin(), replay.end());
    EXPECT_TRUE(sizes.count(1));
    EXPECT_GT(*sizes.rbegin(), 1);
}

}  // namespace
