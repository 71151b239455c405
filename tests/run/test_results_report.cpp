// The RESULTS report: its arithmetic (thresholds, reached counts, valid and
// conforming generators, min/mean/max rates, the error-ratio rule and its
// exemption), its lines byte for byte, its refusal, and a report far larger
// than the output that is written piece by piece as the output drains.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "run_state_fixture.h"

namespace {

using runtest::StateFixture;

// Line speed 320000 bits/s = 40000 bytes/s, speed limit 256000 bits/s =
// 32000 bytes/s, four classes.
const char* const WORKLOAD =
    "WORKLOAD99 https://127.0.0.1:1 https://127.0.0.1:1/post https://127.0.0.1:1/get https://127.0.0.1:1/cookie "
    "https://127.0.0.1:1/cgi 10 9 0.3 0.2 0.2 0.2 0.5 5 320000 256000 10,100 small 0.35 medium 0.50 large 0.14 "
    "huge 0.01";

struct ResultsState : StateFixture {
    explicit ResultsState(int32_t rows) {
        EXPECT_EQ(command(WORKLOAD), 1);
        replies();
        cs->state_mutex = CreateChild();
        cs->results = static_cast<ClassStats*>(calloc((size_t)rows * MAX_CLASSES, sizeof(ClassStats)));
        cs->results_rows = rows;
        cs->generator_count = rows;
        cs->run_state = CS_RESULT;
    }
    ClassStats& at(int32_t g, int32_t c) { return cs->results[(size_t)g * MAX_CLASSES + c]; }
    // A class row with `good` good operations of bytes and time in total.
    void put(int32_t g, int32_t c, int32_t good, int32_t bad, double bytes, double time_ms) {
        ClassStats& s = at(g, c);
        s.good = good;
        s.bad = bad;
        s.aggregate_bytes = bytes;
        s.time = time_ms;
    }
    std::string report() {
        EXPECT_EQ(command("RESULTS"), 1);
        return replies();
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    for (const std::string& l : lines_of(text)) {
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
    }
    return "";
}

TEST(ResultsReport, WholeReportByteForByte) {
    ResultsState st(2);
    // Generator 0: 34800 bytes in 1000 ms over its good operations, every
    // class in order (class 3 with 50 failures is exempt): valid, 0.87 of
    // the line speed, above the speed limit.
    ClassStats& a = st.at(0, 0);
    a = ClassStats{120000.5, 3600000000.25, 14800, 0, 400, 40000, 4, 0, 1};
    ClassStats& b = st.at(0, 1);
    b = ClassStats{90000, 2700000000.0, 10000, 1, 300, 30000, 3, 0, 0};
    st.put(0, 2, 2, 0, 6000, 200);
    st.put(0, 3, 1, 50, 4000, 100);
    // Generator 1: nothing but failures and a POST.
    st.put(1, 1, 0, 7, 0, 0);
    st.at(1, 1).post = 2;

    const std::string expected =
        "600 Results\n"
        "601 Generator Class time time2 good bad post rate rate2 slow_rate aggregate_bytes\n"
        "602 0 0 400 40000 4 0 1 120000.500000 3600000000.250000 0 14800\n"
        "602 0 1 300 30000 3 0 0 90000.000000 2700000000.000000 1 10000\n"
        "602 0 2 200 0 2 0 0 0.000000 0.000000 0 6000\n"
        "602 0 3 100 0 1 50 0 0.000000 0.000000 0 4000\n"
        "602 1 0 0 0 0 0 0 0.000000 0.000000 0 0\n"
        "602 1 1 0 0 0 7 2 0.000000 0.000000 0 0\n"
        "602 1 2 0 0 0 0 0 0.000000 0.000000 0 0\n"
        "602 1 3 0 0 0 0 0 0.000000 0.000000 0 0\n"
        "605 valid_load conform_load min_rate mean_rate max_rate\n"
        "606 1 1 0.0000 17400.0000 34800.0000\n"
        "607 \"speed_limit(Bits/Sec)\" 304000 288000 272000 256000 240000 224000\n"
        "608 \"conforming_valid_load\" 0 0 1 1 1 1\n"
        "603 Class Name prob time time2 good bad post rate rate2 slow_rate aggregate_bytes\n"
        "604 0 \"small\" 0.350000 400 40000 4 0 1 120000.500000 3600000000.250000 0 14800\n"
        "604 1 \"medium\" 0.500000 300 30000 3 7 2 90000.000000 2700000000.000000 1 10000\n"
        "604 2 \"large\" 0.140000 200 0 2 0 0 0.000000 0.000000 0 6000\n"
        "604 3 \"huge\" 0.010000 100 0 1 50 0 0.000000 0.000000 0 4000\n"
        "200 OK\r\n";
    EXPECT_EQ(st.report(), expected);
    // The report changes nothing: asked again, it is the same.
    EXPECT_EQ(st.report(), expected);
}

// A valid generator whose rate is `bytes` bytes/s (its good operations took
// 1000 ms) against the thresholds 38000, 36000 ... 28000 bytes/s.
TEST(ResultsReport, ThresholdsAndReachedCounts) {
    const struct {
        double bytes;
        const char* reached;
        int conform;
    } cases[] = {
        {38400, "1 1 1 1 1 1", 1},  // above 95 %
        {38000, "1 1 1 1 1 1", 1},  // exactly 95 %
        {34800, "0 0 1 1 1 1", 1},  // 0.87 of the line speed
        {32000, "0 0 0 1 1 1", 1},  // exactly the speed limit
        {28000, "0 0 0 0 0 1", 0},  // exactly 70 %
        {27999, "0 0 0 0 0 0", 0},  // below every threshold
    };
    for (const auto& k : cases) {
        ResultsState st(1);
        for (int c = 0; c < 4; c++) st.put(0, c, 1, 0, c == 0 ? k.bytes : 0, c == 0 ? 1000 : 0);
        std::string text = st.report();
        EXPECT_EQ(line_starting(text, "607 "), "607 \"speed_limit(Bits/Sec)\" 304000 288000 272000 256000 240000 224000\n");
        EXPECT_EQ(line_starting(text, "608 "), std::string("608 \"conforming_valid_load\" ") + k.reached + "\n")
            << k.bytes;
        char valid[128];
        snprintf(valid, sizeof valid, "606 1 %d %.4f %.4f %.4f\n", k.conform, k.bytes, k.bytes, k.bytes);
        EXPECT_EQ(line_starting(text, "606 "), valid) << k.bytes;
    }
}

TEST(ResultsReport, GeneratorWithoutGoodOperationsCountsInTheRatesOnly) {
    ResultsState st(2);
    for (int c = 0; c < 4; c++) st.put(0, c, 2, 0, c == 0 ? 30000 : 0, c == 0 ? 1000 : 0);
    // Generator 1 never succeeded: rate 0, not valid.
    std::string text = st.report();
    EXPECT_EQ(line_starting(text, "606 "), "606 1 0 0.0000 15000.0000 30000.0000\n");
}

// Whether one class makes its generator valid; the other three classes
// have 10 good operations each.
TEST(ResultsReport, ErrorRatioRuleAndTheExemptClass) {
    const struct {
        int32_t klass, good, bad;
        bool valid;
    } cases[] = {
        {0, 99, 1, true},     // ratio 0.01: in order
        {0, 99, 2, false},    // above 0.01
        {2, 100, 1, true},
        {1, 0, 0, false},     // no good operation
        {3, 1, 50, true},     // the fourth class is exempt from the ratio
        {3, 0, 50, false},    // but needs one good operation
    };
    for (const auto& k : cases) {
        std::vector<ClassStats> row(MAX_CLASSES);
        for (int c = 0; c < 4; c++) {
            row[c].good = 10;
            row[c].time = 100;
            row[c].aggregate_bytes = 4000;
        }
        row[k.klass].good = k.good;
        row[k.klass].bad = k.bad;
        ResultsSummary sum;
        results_summarize(row.data(), 1, 4, 40000, 32000, &sum);
        EXPECT_EQ(sum.valid_load, k.valid ? 1 : 0) << k.klass << " " << k.good << "/" << k.bad;
        // Valid or not, the generator's rate counts in min, mean and max.
        EXPECT_DOUBLE_EQ(sum.max_rate, 16000.0 / 0.4);
    }
}

TEST(ResultsReport, RefusedOutsideTheResultState) {
    for (int32_t state : {CS_SETUP, CS_SYNC, CS_RAMPUP, CS_RUN, CS_RAMPDOWN, CS_SHUTDOWN}) {
        ResultsState st(1);
        st.put(0, 0, 1, 0, 100, 10);
        st.cs->run_state = state;
        EXPECT_EQ(st.command("RESULTS"), 2);
        EXPECT_EQ(st.replies(), "415 Not in result state\r\n") << state;
        EXPECT_EQ(st.cs->run_state, state);
    }
    // A fresh connection has no run at all.
    StateFixture fresh;
    EXPECT_EQ(fresh.command("RESULTS"), 2);
    EXPECT_EQ(fresh.replies(), "415 Not in result state\r\n");
    EXPECT_EQ(fresh.command("RESULTS now"), 2);
    EXPECT_EQ(fresh.replies(), "400 USAGE: RESULTS\r\n");
}

TEST(ResultsReport, ReportsTheRowsOfTheRunWhateverLoadgenSaysNow) {
    for (int32_t loadgen : {1, 50}) {
        ResultsState st(2);
        for (int c = 0; c < 4; c++) {
            st.put(0, c, 1, 0, 1000, 100);
            st.put(1, c, 1, 0, 3000, 100);
        }
        st.cs->generator_count = loadgen;  // LOADGEN after INIT
        std::string text = st.report();
        int rows = 0;
        for (const std::string& l : lines_of(text)) rows += l.compare(0, 4, "602 ") == 0;
        EXPECT_EQ(rows, 8) << loadgen;
        EXPECT_EQ(line_starting(text, "606 "), "606 2 0 10000.0000 20000.0000 30000.0000\n") << loadgen;
    }
}

// 3000 generators x 4 classes do not fit the connection's output: the
// report continues as the output drains, whole and in order, and the
// connection takes no other command until it has finished.
TEST(ResultsReport, ReportLargerThanTheOutputArrivesWholeInPieces) {
    const int32_t rows = 3000;
    ResultsState st(rows);
    for (int32_t g = 0; g < rows; g++) {
        for (int c = 0; c < 4; c++) {
            ClassStats& s = st.at(g, c);
            s = ClassStats{123456.789 + g, 98765432.123 + c, 1000.0 * g + c, c, 40.5 * g, 1600.25 * g, g, c, g % 3};
        }
    }
    EXPECT_EQ(st.command("RESULTS"), 2);  // finished by the continuation
    ASSERT_NE(st.cs->output_continuation, nullptr);
    // The manager reads 40000 bytes at a time; as in the control loop, the
    // pending output moves to the front and the continuation runs whenever
    // the reserve is free behind it.
    std::string text;
    OutputBuffer* out = &st.cs->output;
    int pieces = 1;
    for (int turn = 0; out->len > 0 || st.cs->output_continuation; turn++) {
        ASSERT_LT(turn, 100000);
        uint32_t n = out->len < 40000 ? out->len : 40000;
        text.append(out->data + out->start, n);
        out->start += n;
        out->len -= n;
        memmove(out->data, out->data + out->start, out->len);
        out->start = 0;
        if (st.cs->output_continuation && buf_room(out) >= OUTPUT_RESERVE) {
            uint32_t before = out->len;
            int32_t more = st.cs->output_continuation(st.cs);
            EXPECT_LE(out->len, OUTPUT_BUFFER_SIZE);
            if (more == 0) {
                st.cs->output_continuation = nullptr;
            } else {
                EXPECT_GT(out->len, before);  // progress whenever there is room
            }
            pieces++;
        }
    }
    EXPECT_EQ(st.cs->continuation_state, nullptr);
    EXPECT_GT(text.size(), (size_t)OUTPUT_BUFFER_SIZE);
    EXPECT_GT(pieces, 2);

    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), (size_t)(2 + rows * 4 + 5 + 4 + 1));
    EXPECT_EQ(lines[0], "600 Results\n");
    size_t i = 2;
    for (int32_t g = 0; g < rows; g++) {
        for (int c = 0; c < 4; c++, i++) {
            const ClassStats& s = st.at(g, c);
            char want[512];
            snprintf(want, sizeof want, "602 %d %d %.0f %.0f %d %d %d %.6f %.6f %d %.0f\n", g, c, s.time, s.time2,
                     s.good, s.bad, s.post, s.rate, s.rate2, s.slow_rate, s.aggregate_bytes);
            ASSERT_EQ(lines[i], want);
        }
    }
    EXPECT_EQ(lines[i], "605 valid_load conform_load min_rate mean_rate max_rate\n");
    EXPECT_EQ(lines[i + 4].compare(0, 4, "603 "), 0);
    EXPECT_EQ(lines[i + 5].compare(0, 14, "604 0 \"small\" "), 0);
    EXPECT_EQ(lines.back(), "200 OK\r\n");

    // A connection torn down in the middle of a report releases it.
    EXPECT_EQ(st.command("RESULTS"), 2);
    EXPECT_NE(st.cs->continuation_state, nullptr);
}

}  // namespace
