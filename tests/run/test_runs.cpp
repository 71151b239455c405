// Whole runs of the built client against the reference web server, driven
// through the control protocol: by hand and by timer, WAITADV, the refusals
// of the run commands, what the counts add up to, several connections, the
// closing of a connection in the middle of a run, and a report of thousands
// of generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "client.h"
#include "client_state.h"
#include "load.h"
#include "load_generate.h"
#include "parse.h"
#include "random.h"
#include "run_fixture.h"
#include "run_state_fixture.h"

namespace {

using namespace runtest;
using Clock = std::chrono::steady_clock;

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(Runs, ManualRunFromInitToShutdownAndASecondRun) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.dynamic = 0.5;
    w.post = 0.3;
    w.cookie = 0.3;
    w.cgi = 0.2;
    m.setup(run.run_settings(3, w));
    // An old log is emptied; a log that cannot be opened (here a directory
    // of that name) leaves its generator working without one.
    const std::string log0 = run.client.work_dir + "/log.cs0.gen0";
    write_file(log0, "left over from an earlier run\n");
    ASSERT_EQ(mkdir((run.client.work_dir + "/log.cs0.gen2").c_str(), 0755), 0);

    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "SYNC");
    EXPECT_EQ(m.query("Active LGs"), "3");
    EXPECT_TRUE(file_exists(run.client.work_dir + "/log.cs0.gen1"));
    EXPECT_EQ(read_file(log0).find("left over"), std::string::npos);
    // Nothing is requested before the run starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(run.requests().size(), 0u);

    EXPECT_EQ(m.say("DORAMPUP"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "RAMPUP");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m.say("DORUN"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "RUN");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t before_rampdown = run.requests().size();
    EXPECT_EQ(m.say("DORAMPDOWN"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "RAMPDOWN");
    // One last operation each, however long RAMPDOWN lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t in_rampdown = run.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(run.requests().size(), in_rampdown);
    EXPECT_GE(in_rampdown, before_rampdown + 3);
    // All three took part, the one without a log file too: their user
    // numbers are in the cookies.
    std::set<std::string> users;
    for (const LoggedRequest& q : run.requests()) {
        size_t at = q.head.find("my_cookie=user_id=");
        if (at != std::string::npos) users.insert(q.head.substr(at + 18, 5));
    }
    EXPECT_EQ(users, (std::set<std::string>{"10000", "10001", "10002"}));
    EXPECT_EQ(m.say("DOSHUTDOWN"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "SHUTDOWN");
    EXPECT_TRUE(m.wait_query("Active LGs", "0"));
    // A run by hand ends in SHUTDOWN: RESULT comes only by the schedule.
    EXPECT_EQ(m.say("RESULTS", "\r\n"), "415 Not in result state\r\n");
    size_t requests = run.requests().size();
    EXPECT_GT(requests, 10u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run.requests().size(), requests);  // the generators have stopped

    // RESET, and the connection runs again.
    EXPECT_EQ(m.say("RESET"), "200 OK\r\n");
    EXPECT_EQ(m.say("LOADGEN 2"), "200 OK\r\n");
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(m.query("Active LGs"), "2");
    EXPECT_EQ(m.say("RAMPUP 0"), "200 OK\r\n");
    EXPECT_EQ(m.say("DORAMPUP"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "RUN");  // no ramp-up: straight to RUN
    for (int waited = 0; waited < 10000 && run.requests().size() <= requests; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(run.requests().size(), requests);
    EXPECT_EQ(m.say("DOSHUTDOWN"), "200 OK\r\n");
    EXPECT_TRUE(m.wait_query("Active LGs", "0"));
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// AUTOADV 1, RAMPUP 3, RUN 5, RAMPDOWN 0: RUN 3 s after the start,
// RAMPDOWN and SHUTDOWN at 8 s, RESULT half a second later once every
// generator has ended.  The counts of the report add up.
TEST(Runs, AutoAdvanceRunFollowsItsPhaseTimesAndItsCountsAddUp) {
    RunSetup run;
    ASSERT_TRUE(run.start({"--fault", "not_found:every=7"})) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.dynamic = 0.4;
    w.post = 0.5;
    w.cookie = 0.25;
    w.cgi = 0.1;
    w.pct_ka = 0.5;
    w.requests_per_ka = 4;
    m.setup(run.run_settings(2, w));
    m.setup({"AUTOADV 1", "RAMPUP 3", "RUN 5", "RAMPDOWN 0"});

    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(m.query("State"), "RAMPUP");

    EXPECT_EQ(m.say("WAITADV RUN", "200 OK\n"), "200 OK\n");
    double to_run = seconds_since(start);
    EXPECT_GE(to_run, 2.9);
    EXPECT_LT(to_run, 4.5);
    EXPECT_EQ(m.say("WAITADV RAMPDOWN", "200 OK\n"), "200 OK\n");
    double to_rampdown = seconds_since(start);
    EXPECT_GE(to_rampdown, 7.9);
    EXPECT_LT(to_rampdown, 9.5);
    // Held until RESULT, or answered at once if RESULT came before the
    // command did.
    EXPECT_EQ(m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    double to_result = seconds_since(start);
    EXPECT_GE(to_result, 8.4);
    EXPECT_LT(to_result, 12.0);
    EXPECT_EQ(m.query("State"), "RESULT");
    EXPECT_EQ(m.query("Active LGs"), "0");

    const std::string report = m.say("RESULTS");
    Report r = parse_report(report);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.rows.size(), 8u);
    ASSERT_EQ(r.classes.size(), 4u);
    for (size_t i = 0; i < r.rows.size(); i++) {
        EXPECT_EQ(r.rows[i].generator, (int)i / 4);
        EXPECT_EQ(r.rows[i].klass, (int)i % 4);
    }
    // The class totals are the sums of the generators' rows.
    for (int c = 0; c < 4; c++) {
        long good = 0, bad = 0, post = 0;
        double bytes = 0;
        for (const StatsLine& s : r.rows) {
            if (s.klass != c) continue;
            good += s.good;
            bad += s.bad;
            post += s.post;
            bytes += s.bytes;
        }
        EXPECT_EQ(r.classes[c].good, good) << c;
        EXPECT_EQ(r.classes[c].bad, bad) << c;
        EXPECT_EQ(r.classes[c].post, post) << c;
        EXPECT_DOUBLE_EQ(r.classes[c].bytes, bytes) << c;
    }

    std::vector<LoggedRequest> reqs = run.requests();
    long good = r.sum(&StatsLine::good), bad = r.sum(&StatsLine::bad), post = r.sum(&StatsLine::post);
    long posts_sent = 0;
    for (const LoggedRequest& q : reqs) posts_sent += q.method == "POST";
    EXPECT_GT(good, 20);
    // Every seventh file reply is a 404: failures are counted, in RUN only.
    EXPECT_GT(bad, 0);
    EXPECT_LT(bad, good);
    // Operations of the three seconds of ramp-up and of ramp-down are not
    // counted (RUN is five of the eight seconds; the bound leaves room for a
    // slow start on a busy machine); POSTs are counted in every phase.
    EXPECT_LT(good + bad, (long)reqs.size() * 9 / 10);
    EXPECT_GT(posts_sent, 0);
    // Every POST sent is counted; SHUTDOWN may cut one POST per generator
    // short before it reached the server, and that one counts as well.
    EXPECT_GE(post, posts_sent);
    EXPECT_LE(post, posts_sent + 2);
    // RESULTS changes nothing: asked again, the same report.
    EXPECT_EQ(m.say("RESULTS"), report);
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// SHUTDOWN straight after RUN while every generator sleeps off the pacing
// debt of an operation the server answered in RUN: each of those
// operations counts, with its whole paced time, and the run reaches RESULT
// without waiting for the sleeps.
void shutdown_during_pacing(const int generators) {
    SCOPED_TRACE(generators);
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.classes = "class0 1.0 class1 0 class2 0 class3 0";
    // 25 bytes per second: the smallest reply (a file of 102 bytes and its
    // head) owes more than 6 s, so no operation ends within the 3 s of RUN.
    // Each generator makes one, answered at once, and is asleep when
    // SHUTDOWN comes.
    w.line_bits = 200;
    m.setup(run.run_settings(generators, w));
    m.setup({"AUTOADV 1", "RAMPUP 0", "RUN 3", "RAMPDOWN 0"});
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(m.say("WAITADV RESULT", "\n", 30000).compare(0, 6, "200 OK"), 0);
    const double to_result = seconds_since(start);
    Report r = parse_report(m.say("RESULTS"));
    ASSERT_TRUE(r.complete);
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;

    // The server's own record: the requests it answered (all of them in
    // RUN, which began with the run) and the bytes it sent.
    const size_t logged = run.requests().size();
    ProcResult exit = run.server.stop();
    const long long answered = ws_test::counter(exit.out, "requests");
    const long long bytes_out = ws_test::counter(exit.out, "bytes_out");
    ASSERT_EQ(answered, (long long)generators) << "one operation per generator: " << exit.out;
    EXPECT_EQ(logged, (size_t)answered);
    EXPECT_EQ(r.sum(&StatsLine::good) + r.sum(&StatsLine::bad), answered);
    EXPECT_EQ(r.sum(&StatsLine::bad), 0);
    double bytes = 0, time = 0, shortest_ms = 1e12;
    for (const StatsLine& s : r.rows) {
        bytes += s.bytes;
        time += s.time;
        if (s.good == 0) continue;
        ASSERT_EQ(s.good, 1) << s.generator;
        // At least what the reply's bytes owed at 0.025 bytes per
        // millisecond (the debt is slept in whole milliseconds, the report
        // rounds to whole ones), and more by no more than the time up to
        // the reply, which came within the 3 s of RUN.
        EXPECT_GE(s.time, s.bytes / 0.025 - 1.5) << s.generator;
        EXPECT_LE(s.time, s.bytes / 0.025 + 3000.5) << s.generator;
        shortest_ms = std::min(shortest_ms, s.time);
    }
    EXPECT_EQ(bytes, (double)bytes_out);
    // RESULT comes half a second after SHUTDOWN at 3 s, before the
    // shortest operation would have finished its sleep.
    EXPECT_GE(to_result, 3.4);
    EXPECT_LT(to_result, shortest_ms / 1000.0 - 1.0);
}

TEST(Runs, OperationsAnsweredInRunCountWhenShutdownComesDuringTheirPacing) { shutdown_during_pacing(4); }

// The same with generators that are fibers on carrier threads
// (load_generate.h): the stop event ends every fiber's sleep.
TEST(Runs, FibersAnsweredInRunCountWhenShutdownComesDuringTheirPacing) {
    shutdown_during_pacing(FIBER_RUN_GENERATORS + 44);
}

TEST(Runs, HeldWaitadvAnswersThenTheHeldCommandsInOrder) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(run.run_settings(2));
    m.setup({"AUTOADV 1", "RAMPUP 1", "RUN 1", "RAMPDOWN 0"});
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    ASSERT_TRUE(send_all(m.fd, "WAITADV RESULT\r\nQUERY\r\nRESULTS\r\nWAITADV none\r\nWAITADV RUN\r\n"));
    // Held: nothing at all is answered meanwhile.
    EXPECT_EQ(recv_for(m.fd, 1000), "");
    std::string text = recv_until(m.fd, "200 OK\r\n200 OK\r\n200 OK\r\n", 20000);
    ASSERT_EQ(text.compare(0, 7, "200 OK\n"), 0) << text;
    size_t query_at = text.find("Client Name:");
    size_t results_at = text.find("600 Results\n");
    ASSERT_NE(query_at, std::string::npos);
    ASSERT_NE(results_at, std::string::npos);
    EXPECT_EQ(query_at, 7u);
    EXPECT_LT(query_at, results_at);
    EXPECT_NE(text.find("State:           RESULT\r\n"), std::string::npos);
    Report r = parse_report(text.substr(results_at, text.size() - results_at - 16));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.rows.size(), 8u);
    // The two WAITADVs behind the report: both states are already reached.
    EXPECT_EQ(text.substr(text.size() - 16), "200 OK\r\n200 OK\r\n");
    EXPECT_EQ(recv_for(m.fd, 200), "");
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// Each step: a command line, its whole answer, and the state QUERY shows
// afterwards ("" when not looked at).
struct Step {
    const char* line;
    const char* reply;
    const char* state;
};

TEST(Runs, RunCommandsRefusedInTheWrongState) {
    const std::string not_sync = "500 Not in SYNC mode\r\n200 OK\r\n";
    const std::string not_run = "500 Not in RUN mode\r\n200 OK\r\n";
    const Step steps[] = {
        {"DORAMPUP", not_sync.c_str(), "SETUP"},
        {"DORUN", not_sync.c_str(), "SETUP"},
        {"DORAMPDOWN", not_run.c_str(), "SETUP"},
        {"DOSHUTDOWN", not_run.c_str(), "SETUP"},
        {"WAITADV RUN", "405 Auto Advance is not enabled\r\n", ""},
        {"WAITADV ERROR", "404 Invalid option: ERROR\r\n", ""},
        {"waitadv error", "404 Invalid option: error\r\n", ""},
        {"WAITADV later", "404 Invalid option: later\r\n", ""},
        {"WAITADV", "400 USAGE: WAITADV [mode]\r\n", ""},
        {"RESULTS", "415 Not in result state\r\n", ""},
        {"LOADGEN 0", "200 OK\r\n", ""},
        {"INIT", "501 Number of Load Generators not specified\r\n", "SETUP"},
        {"LOADGEN 2", "200 OK\r\n", ""},
        {"AUTOADV 1", "200 OK\r\n", ""},
        {"RUN 0", "200 OK\r\n", ""},
        {"INIT", "501 Run Time not specified\r\n", "SETUP"},
        {"WAITADV RUN", "406 Not running\r\n", ""},
        {"AUTOADV 0", "200 OK\r\n", ""},
        {"RAMPUP 30", "200 OK\r\n", ""},
        {"INIT", "200 OK\r\n", "SYNC"},
        {"INIT", "500 Run in progress\r\n", "SYNC"},
        {"AUTOADV 1", "200 OK\r\n", ""},
        {"WAITADV RUN", "406 Not running\r\n", ""},
        {"AUTOADV 0", "200 OK\r\n", ""},
        {"DORAMPDOWN", not_run.c_str(), "SYNC"},
        {"DOSHUTDOWN", not_run.c_str(), "SYNC"},
        {"RESULTS", "415 Not in result state\r\n", "SYNC"},
        {"DORAMPUP", "200 OK\r\n", "RAMPUP"},
        {"DORAMPUP", not_sync.c_str(), "RAMPUP"},
        {"DORAMPDOWN", not_run.c_str(), "RAMPUP"},
        {"DOSHUTDOWN", not_run.c_str(), "RAMPUP"},
        {"INIT", "500 Run in progress\r\n", "RAMPUP"},
        {"DORUN", "200 OK\r\n", "RUN"},
        {"DORUN", not_sync.c_str(), "RUN"},
        {"DORAMPUP", not_sync.c_str(), "RUN"},
        {"RESULTS", "415 Not in result state\r\n", "RUN"},
        {"AUTOADV 1", "200 OK\r\n", ""},
        {"WAITADV RUN", "200 OK\r\n", ""},      // reached already
        {"WAITADV rampup", "200 OK\r\n", ""},
        {"WAITADV NONE", "200 OK\r\n", ""},
        {"AUTOADV 0", "200 OK\r\n", ""},
        {"DORAMPDOWN", "200 OK\r\n", "RAMPDOWN"},
        {"DORAMPDOWN", not_run.c_str(), "RAMPDOWN"},
        {"DORUN", not_sync.c_str(), "RAMPDOWN"},
        {"RESULTS", "415 Not in result state\r\n", "RAMPDOWN"},
        {"DOSHUTDOWN", "200 OK\r\n", "SHUTDOWN"},
        {"DOSHUTDOWN", not_run.c_str(), "SHUTDOWN"},
        {"DORAMPDOWN", not_run.c_str(), "SHUTDOWN"},
        {"INIT", "500 Run in progress\r\n", "SHUTDOWN"},
        {"RESULTS", "415 Not in result state\r\n", "SHUTDOWN"},
    };
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(run.run_settings(2));
    for (const Step& s : steps) {
        std::string reply = s.reply;
        std::string until = reply.size() >= 8 && reply.compare(reply.size() - 8, 8, "200 OK\r\n") == 0 ? "200 OK\r\n"
                                                                                                       : "\r\n";
        EXPECT_EQ(m.say(s.line, until), reply) << s.line;
        EXPECT_EQ(recv_for(m.fd, 20), "") << s.line;
        if (s.state[0]) {
            EXPECT_EQ(m.query("State"), s.state) << s.line;
        }
    }
    EXPECT_TRUE(m.wait_query("Active LGs", "0"));
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// A RESET while the generators are still busy answers once they have
// ended, so that an INIT behind it, even in the same segment, finds the run
// over and starts the next one instead of running beside the old threads.
TEST(Runs, InitAfterResetWaitsUntilTheGeneratorsHaveEnded) {
    RunSetup run;
    // -D 16: the generators log their clean-up.  The replies are held far
    // longer than the test takes, so that each generator is still waiting on
    // its first request when RESET comes, however slowly the machine runs:
    // the request counts below hold only then.
    ASSERT_TRUE(run.start({"--delay-ms", "20000"}, {"-D", "16"})) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    m.setup(run.run_settings(2));
    m.setup({"RAMPUP 0", "INIT", "DORAMPUP"});
    for (int waited = 0; waited < 10000 && run.requests().size() < 2; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(run.requests().size(), 2u) << "both wait for a delayed reply now";
    EXPECT_EQ(m.say("RESET"), "200 OK\r\n");
    // Ended by the time RESET answered: nothing active, each generator's
    // own log (written unbuffered) closed with its clean-up.
    EXPECT_EQ(m.query("Active LGs"), "0");
    EXPECT_EQ(m.query("State"), "SETUP");
    for (int g = 0; g < 2; g++) {
        std::string log = read_file(run.client.work_dir + "/log.cs0.gen" + std::to_string(g));
        const std::string last = "freeing_url_cache_deck\n";
        EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0) << g;
    }
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(m.query("State"), "SYNC");
    EXPECT_EQ(m.query("Active LGs"), "2");

    // RESET and INIT in one segment, generators busy again.
    m.setup({"DORAMPUP"});
    for (int waited = 0; waited < 10000 && run.requests().size() < 4; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(run.requests().size(), 4u);
    EXPECT_EQ(m.say("RESET\r\nINIT", "200 OK\r\n200 OK\r\n"), "200 OK\r\n200 OK\r\n");
    EXPECT_EQ(m.query("State"), "SYNC");
    EXPECT_EQ(m.query("Active LGs"), "2");
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// The same on the connection record itself, with a generator that takes a
// while to end after the stop: RESET answers only once it has, and INIT
// refuses to start while a generator of a reset run is still active.
TEST(Runs, ResetWaitsForAGeneratorStillEndingAndInitRefusesBesideOne) {
    runtest::StateFixture f;
    f.cs->state_mutex = CreateChild();
    ASSERT_EQ(f.command("LOADGEN 1"), 1);
    f.replies();
    f.cs->run_state = CS_RUN;
    f.cs->active_generators = 1;
    ClientState* cs = f.cs;
    std::thread ending([cs] {
        event_wait(cs->stop_event, 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ChildLockGuard guard(cs->state_mutex);
        cs_word_store(&cs->active_generators, 0);
    });
    f.command("RESET");
    const int32_t active_at_answer = cs_word_load(&cs->active_generators);
    ending.join();
    EXPECT_EQ(f.replies(), "200 OK\r\n");
    EXPECT_EQ(active_at_answer, 0);
    EXPECT_EQ(f.cs->run_state, CS_SETUP);

    // A generator that outlasts RESET's wait: INIT does not start beside it.
    f.cs->active_generators = 1;
    f.command("INIT");
    EXPECT_EQ(f.replies(), "500 Run in progress\r\n");
    EXPECT_EQ(f.cs->run_state, CS_SETUP);
    f.cs->active_generators = 0;
}

// Closing the control connection stops its generators wherever they are
// (waiting for the start, or waiting for a slow server) and the connection
// is released, before anything else asks for it.
TEST(Runs, ClosingTheConnectionStopsItsGeneratorsAndFreesIt) {
    for (bool started : {false, true}) {
        RunSetup run;
        ASSERT_TRUE(run.start({"--delay-ms", "5000"}, {"-D", "16"})) << run.server.output();
        Manager m(run.connect());
        ASSERT_GE(m.fd, 0);
        m.setup(run.run_settings(3));
        m.setup({"RAMPUP 1", "INIT"});
        if (started) {
            m.setup({"DORAMPUP"});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        Clock::time_point closed = Clock::now();
        m.close_now();
        // Each generator's own log (written unbuffered) ends with its clean-up.
        int ended = 0;
        for (int waited = 0; waited < 5000 && ended < 3; waited += 20) {
            ended = 0;
            for (int g = 0; g < 3; g++) {
                std::string log = read_file(run.client.work_dir + "/log.cs0.gen" + std::to_string(g));
                const std::string last = "freeing_url_cache_deck\n";
                ended += log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0;
            }
            if (ended < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(ended, 3) << started;
        EXPECT_LT(seconds_since(closed), 3.0) << started;
        if (started) {
            EXPECT_GT(run.requests().size(), 0u);
        }

        // The close pass looks at a closing connection at least every second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        Manager other(run.connect());
        ASSERT_GE(other.fd, 0);
        EXPECT_EQ(other.say("TERMINATE"), "200 OK\r\n");
        EXPECT_TRUE(wait_client_exit(run.client, 5000));
        EXPECT_EQ(run.client.result.status, 0) << run.client.result.err;
        std::string log = client_log(run.client);
        size_t freed = log.find("Control Socket 0: close\n");
        size_t terminate = log.find("Terminate command received");
        EXPECT_NE(freed, std::string::npos) << started;
        EXPECT_NE(terminate, std::string::npos) << started;
        EXPECT_LT(freed, terminate) << started;
    }
}

TEST(Runs, TwoConnectionsRunIndependently) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager a(run.connect());
    Manager b(run.connect());
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    WorkloadValues only_small, only_medium;
    only_small.classes = "class0 1.0 class1 0 class2 0 class3 0";
    only_medium.classes = "class0 0 class1 1.0 class2 0 class3 0";
    a.setup(run.run_settings(2, only_small));
    b.setup(run.run_settings(3, only_medium));
    a.setup({"AUTOADV 1", "RAMPUP 1", "RUN 2"});
    b.setup({"AUTOADV 1", "RAMPUP 0", "RUN 5", "SRANDOM 99"});

    EXPECT_EQ(a.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(a.query("State"), "RAMPUP");
    EXPECT_EQ(b.query("State"), "SETUP");
    EXPECT_EQ(b.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(b.query("State"), "RUN");
    EXPECT_EQ(a.query("Active LGs"), "2");
    EXPECT_EQ(b.query("Active LGs"), "3");

    EXPECT_EQ(a.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    EXPECT_EQ(b.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    Report ra = parse_report(a.say("RESULTS"));
    Report rb = parse_report(b.say("RESULTS"));
    ASSERT_TRUE(ra.complete);
    ASSERT_TRUE(rb.complete);
    EXPECT_EQ(ra.rows.size(), 2u * 4);
    EXPECT_EQ(rb.rows.size(), 3u * 4);
    ASSERT_EQ(ra.classes.size(), 4u);
    ASSERT_EQ(rb.classes.size(), 4u);
    EXPECT_GT(ra.classes[0].good, 0);
    EXPECT_EQ(ra.classes[1].good, 0);
    EXPECT_EQ(rb.classes[0].good, 0);
    EXPECT_GT(rb.classes[1].good, 0);
    for (int g = 0; g < 3; g++) {
        EXPECT_TRUE(file_exists(run.client.work_dir + "/log.cs1.gen" + std::to_string(g))) << g;
    }
    EXPECT_FALSE(file_exists(run.client.work_dir + "/log.cs0.gen2"));
    a.close_now();
    b.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// One generator, a fixed seed and a fixed deck size: the requests the
// server receives are exactly those the seed produces, deck after deck.
TEST(Runs, DeterministicRunRequestsWhatTheSeedProduces) {
    RunSetup run;
    ASSERT_TRUE(run.start({}, {"-s", "20", "-S", "5"})) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.dynamic = 0.6;
    w.post = 0.3;
    w.cookie = 0.3;
    w.cgi = 0.2;
    m.setup(run.run_settings(1, w));
    m.setup({"SRANDOM 4242", "CLIENTNUM 3", "AUTOADV 1", "RAMPUP 0", "RUN 1"});
    EXPECT_EQ(m.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(m.say("WAITADV RESULT", "\n").compare(0, 6, "200 OK"), 0);
    std::vector<LoggedRequest> reqs = run.requests();
    ASSERT_GT(reqs.size(), 45u);  // more than two decks

    // The first requests of this seed, as they are.
    const struct {
        const char* method;
        const char* target;
        const char* body;
    } golden[] = {
        {"GET", "/cookie?/file_set/dir00003/class1_5", ""},
        {"GET", "/cookie?/file_set/dir00000/class1_5", ""},
        {"GET", "/cgi?/file_set/dir00000/class0_3", ""},
        {"GET", "/file_set/dir00000/class1_4", ""},
        {"GET", "/file_set/dir00001/class0_0", ""},
        {"GET", "/get?/file_set/dir00003/class1_6", ""},
        {"POST", "/post", "urlroot=/file_set/&dir=00004&class=0&num=4&client=10003"},
        {"GET", "/file_set/dir00003/class0_4", ""},
        {"GET", "/get?/file_set/dir00006/class2_3", ""},
        {"GET", "/cookie?/file_set/dir00000/class1_5", ""},
        {"GET", "/cgi?/file_set/dir00006/class1_6", ""},
        {"GET", "/get?/file_set/dir00001/class0_4", ""},
    };
    for (size_t i = 0; i < sizeof golden / sizeof golden[0]; i++) {
        EXPECT_EQ(reqs[i].method, golden[i].method) << i;
        EXPECT_EQ(reqs[i].target, golden[i].target) << i;
        EXPECT_EQ(reqs[i].body, golden[i].body) << i;
    }

    // The same deck, drawn in this process from the same seed.
    ClientConfig config{};
    config.deck_size = 20;
    config.deck_cache_size = 5;
    ClientState* cs = client_state_create(&config, -1);
    CommandTokens* tokens = nullptr;
    std::string line = workload_line(run.server.port, w) + "\n";
    ASSERT_GT(tokenize_command(line.c_str(), &tokens), 0);
    ASSERT_EQ(parse_user_workload99(tokens, cs), 1);
    free_command_tokens(tokens);
    cs->state_mutex = CreateChild();
    cs->start_gate = CreateChild();
    random_set_seed(&cs->rng, 4242);
    orvim_zipf_setup(&cs->dir_zipf, &cs->rng, cs->load.max_dir, 1.0);
    orvim_zipf_setup(&cs->file_zipf, &cs->rng, 9, 1.0);
    LoadGenerator gen{};
    gen.cs = cs;
    url_deck_init(&gen.url_cache, 5);
    url_deck_init(&gen.free_cache, 5);
    const std::string base = "https://127.0.0.1:" + std::to_string(run.server.port);
    const int user = 1 * 3 + 0 + 10000;
    for (size_t i = 0; i < reqs.size(); i++) {
        UrlEntry* e = get_url_entry(&gen);
        ASSERT_NE(e, nullptr);
        std::string url = e->url;
        ASSERT_EQ(url.compare(0, base.size(), base), 0) << url;
        EXPECT_EQ(reqs[i].target, url.substr(base.size())) << i;
        EXPECT_EQ(reqs[i].method, e->dynamic == 2 ? "POST" : "GET") << i;
        if (e->dynamic == 2) {
            EXPECT_EQ(reqs[i].body, std::string(e->post_body) + std::to_string(user)) << i;
        }
        release_url_entry(&gen, e);
    }
    url_deck_release(&gen.url_cache);
    url_deck_release(&gen.free_cache);
    client_state_destroy(cs);
    m.close_now();
    EXPECT_EQ(stop_client(run.client), 0) << run.client.result.err;
}

// 3500 generators x 4 classes: a report of more than the connection's
// output buffer (even when every row is zero) arrives whole and in order.
TEST(Runs, ReportOfThousandsOfGeneratorsArrivesWhole) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.classes = "class0 1.0 class1 0 class2 0 class3 0";
    w.line_bits = 16000;  // 2000 bytes/s: an operation takes about half a second
    w.pct_ka = 1.0;
    w.requests_per_ka = 50;
    const int generators = 3500;
    m.setup(run.run_settings(generators, w));
    m.setup({"AUTOADV 1", "RAMPUP 0", "RUN 2", "RAMPDOWN 0"});
    EXPECT_EQ(m.say("INIT", "200 OK\r\n", 120000), "200 OK\r\n");
    EXPECT_EQ(m.say("WAITADV RESULT", "\n", 120000).compare(0, 6, "200 OK"), 0);
    std::string text = m.say("RESULTS", "200 OK\r\n", 60000);
    EXPECT_GT(text.size(), 524288u);
    Report r = parse_report(text);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.rows.size(), (size_t)generators * 4);
    ASSERT_EQ(r.lines.size(), (size_t)(2 + generators * 4 + 5 + 4 + 1));
    for (size_t i = 0; i < r.rows.size(); i++) {
        ASSERT_EQ(r.rows[i].generator, (int)(i / 4));
        ASSERT_EQ(r.rows[i].klass, (int)(i % 4));
    }
    ASSERT_EQ(r.classes.size(), 4u);
    EXPECT_EQ(r.classes[0].good, r.sum(&StatsLine::good));
    EXPECT_EQ(r.classes[0].bad, r.sum(&StatsLine::bad));
    EXPECT_EQ(m.query("State"), "RESULT");  // the connection takes commands again
    m.close_now();
    EXPECT_EQ(stop_client(run.client, 30000), 0) << run.client.result.err;
}

}  // namespace
