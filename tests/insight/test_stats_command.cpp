// STATS against a real run on the reference server: refused before the
// run starts, readable while it goes, and in RESULT equal to what RESULTS
// reports, class by class and generator by generator; the per-second
// series adds up to the same counts and to the server's own record.
#include <gtest/gtest.h>

#include <map>

#include "../run/run_fixture.h"
#include "stats_reply.h"

namespace {

using namespace runtest;

double sum_series(const JsonValue& stats, size_t column) {
    double s = 0;
    for (const JsonValue& second : stats["series"].items) s += second.at(column).number;
    return s;
}

TEST(Stats, RefusedBeforeTheRunAndHarmlessToIt) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    EXPECT_EQ(m.say("STATS", "\r\n"), "540 No run started\r\n") << "in SETUP";
    EXPECT_EQ(m.say("STATS extra", "\r\n"), "400 USAGE: STATS\r\n");
    m.setup(run.run_settings(2));
    m.setup({"AUTOADV 0", "RUN 0"});
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");
    EXPECT_EQ(m.say("STATS", "\r\n"), "540 No run started\r\n") << "in SYNC";
    // The connection goes on as before.
    EXPECT_EQ(m.query("State"), "SYNC");
    m.setup({"DORUN"});
    JsonValue stats;
    std::string why;
    ASSERT_TRUE(stats_object(m.say("STATS"), &stats, &why)) << why;
    EXPECT_EQ(stats.str("state"), "RUN");
    EXPECT_EQ(stats.num("generators"), 2);
    m.setup({"DOSHUTDOWN"});
    EXPECT_TRUE(m.wait_query("Active LGs", "0"));
    ASSERT_TRUE(stats_object(m.say("STATS"), &stats, &why)) << why;
    EXPECT_EQ(stats.str("state"), "SHUTDOWN");
    EXPECT_FALSE(stats.has("per_generator")) << "only in RESULT";
    m.setup({"RESET"});
    EXPECT_EQ(m.say("STATS", "\r\n"), "540 No run started\r\n") << "after RESET";
}

TEST(Stats, DuringTheRunAndInResultItAgreesWithResults) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    Manager m(run.connect());
    ASSERT_GE(m.fd, 0);
    WorkloadValues w;
    w.dynamic = 0.5;
    w.post = 0.4;
    w.cookie = 0.3;
    w.cgi = 0.1;
    const int generators = 3;
    m.setup(run.run_settings(generators, w));
    m.setup({"AUTOADV 1", "RAMPUP 1", "RUN 2", "RAMPDOWN 1", "SRANDOM 5"});
    ASSERT_EQ(m.say("INIT"), "200 OK\r\n");

    // Read while the generators work: each object whole, the counts only
    // growing, the clock going on.
    JsonValue stats;
    std::string why;
    double last_good = 0, last_seconds = -1;
    int readings = 0;
    std::map<std::string, int> states;
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(stats_object(m.say("STATS"), &stats, &why)) << why;
        readings++;
        states[stats.str("state")]++;
        double good = stats["all"].num("good");
        EXPECT_GE(good, last_good);
        EXPECT_GE(stats.num("seconds"), last_seconds);
        last_good = good;
        last_seconds = stats.num("seconds");
        if (stats.str("state") == "RESULT") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stats.str("state"), "RESULT");
    EXPECT_GT(states["RUN"], 0) << "read during RUN";
    EXPECT_GE(last_seconds, 4.0);

    Report r = parse_report(m.say("RESULTS"));
    ASSERT_TRUE(r.complete);
    const JsonValue& classes = stats["classes"];
    ASSERT_EQ(classes.items.size(), r.classes.size());
    double bad = 0;
    for (size_t c = 0; c < r.classes.size(); c++) {
        SCOPED_TRACE("class " + std::to_string(c));
        const JsonValue& k = classes.at(c);
        EXPECT_EQ(k.num("good"), r.classes[c].good);
        EXPECT_EQ(k.num("bad"), r.classes[c].bad);
        EXPECT_EQ(k.num("post"), r.classes[c].post);
        EXPECT_EQ(k.num("bytes"), r.classes[c].bytes);
        if (r.classes[c].good > 0) {
            // RESULTS gives the sum of the times to the millisecond.
            EXPECT_NEAR(k.num("mean_ms"), r.classes[c].time / r.classes[c].good, 0.5 / r.classes[c].good + 0.001);
            EXPECT_LE(k.num("p50_ms"), k.num("p90_ms"));
            EXPECT_LE(k.num("p90_ms"), k.num("p99_ms"));
            EXPECT_LE(k.num("p99_ms"), k.num("max_ms"));
        }
        double causes = 0;
        for (const auto& cause : k["causes"].members) causes += cause.second.number;
        EXPECT_EQ(causes, k.num("bad"));
        double in_histogram = 0;
        for (const JsonValue& b : k["histogram"].items) in_histogram += b.at(1).number;
        EXPECT_EQ(in_histogram, k.num("good"));
        bad += k.num("bad");
    }
    const long good = r.sum(&StatsLine::good, false);
    EXPECT_GT(good, 20);
    EXPECT_GT(r.sum(&StatsLine::post, false), 0);
    EXPECT_EQ(stats["all"].num("good"), good);
    EXPECT_EQ(stats["all"].num("bad"), r.sum(&StatsLine::bad, false));
    EXPECT_EQ(bad, r.sum(&StatsLine::bad, false));

    // Every generator's numbers against its 602 lines.
    const JsonValue& per = stats["per_generator"];
    ASSERT_EQ(per.items.size(), (size_t)generators);
    for (const StatsLine& row : r.rows) {
        const JsonValue& k = per.at((size_t)row.generator)["classes"].at((size_t)row.klass);
        EXPECT_EQ(per.at((size_t)row.generator).num("generator"), row.generator);
        EXPECT_EQ(k.num("good"), row.good) << row.generator << "/" << row.klass;
        EXPECT_EQ(k.num("bad"), row.bad) << row.generator << "/" << row.klass;
        EXPECT_EQ(k.num("post"), row.post) << row.generator << "/" << row.klass;
    }

    // The series: its counted columns are the RESULTS counts; all its
    // operations are what the server answered, less at most the one each
    // generator had under way when the run stopped.
    EXPECT_EQ(sum_series(stats, 3), good);
    EXPECT_EQ(sum_series(stats, 4), r.sum(&StatsLine::bad, false));
    EXPECT_EQ(sum_series(stats, 1), 0) << "the reference server answers every request";
    const double operations = sum_series(stats, 0) + sum_series(stats, 1);
    const double requests = (double)run.requests().size();
    EXPECT_LE(operations, requests);
    EXPECT_GE(operations, requests - generators);
    EXPECT_GT(sum_series(stats, 0), good) << "ramp-up and ramp-down operations are in the series";
    // No keep-alive: every counted operation made one connection and one
    // handshake.
    const JsonValue& all = stats["all"];
    EXPECT_EQ(all.num("connections"), good);
    EXPECT_EQ(all.num("handshakes_full") + all.num("handshakes_resumed"), good);
    EXPECT_GT(all.num("handshakes_resumed"), 0) << "the generators offer their session again";
    EXPECT_EQ(stop_client(run.client), 0);
}

}  // namespace
