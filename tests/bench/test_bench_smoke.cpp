// The benchmark suite still runs: its smoke mode goes through every
// comparison for a second or two and prints the tables.  Nothing here looks
// at the figures themselves; speed is measured by `make bench`, not by tests.

#include <gtest/gtest.h>

#include <string>

#include "proc.h"

namespace {

TEST(BenchSmoke, EveryComparisonRunsAndPrintsItsTable) {
#if !defined(KESTRANE_WEBSERVER_PATH) || !defined(KESTRANE_DRIVE_PATH)
    GTEST_SKIP() << "the reference web server or the driver is not built in this tree";
#else
    const std::string build = KESTRANE_BUILD_DIR;
    ProcResult r = run_program({"/usr/bin/env", "python3", std::string(KESTRANE_SOURCE_DIR) + "/bench/run_bench.py",
                                "--build", build, "--smoke"},
                               {}, 240000);
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.status, 0) << r.out << "\n" << r.err;

    // Every row of every section, each printed with its figures.
    const char* rows[] = {
        "| bare loop |",
        "| HTTP layer alone (http_execute loop) |",
        "| client, keep-alive off |",
        "| client, keep-alive on (K=5) |",
        "| s_time -reuse |",
        "| s_time -new |",
        "| bare loop, 5 req/conn |",
    };
    for (const char* row : rows) EXPECT_NE(r.out.find(row), std::string::npos) << "missing row " << row << "\n" << r.out;
    EXPECT_NE(r.out.find("| client, keep-alive off | s_time -reuse |"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("## Throughput"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("## Scale"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("## The client's CPU per operation beside the bare loop"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("## The pacing sleep"), std::string::npos) << r.out;
    for (const char* row : {"| paced |", "| unpaced |", "| one pacing sleep per operation |", "| bare loop, paced |",
                            "| bare loop, unpaced |", "| bare loop, one pacing sleep per operation |",
                            "| event loop, paced |", "| event loop, unpaced |",
                            "| paced (50) | bare loop, paced (50) |"}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << "missing row " << row << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("## RESULTS of"), std::string::npos) << r.out;
    // A client run without a single good operation ends the suite with a
    // non-zero status, which the status check above catches.
#endif
}

}  // namespace
