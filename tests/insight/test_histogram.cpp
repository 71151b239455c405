// Response-time histograms: percentiles read from the buckets against the
// exact percentiles of the same times, merging, and a generator's record
// with its 16-bit buckets and their carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "latency_histogram.h"
#include "run_insight.h"

namespace {

// Nearest rank: the ceil(q x n)-th smallest.
double exact_percentile(std::vector<double> v, double q) {
    // The vector came by value, so sorting leaves the caller's order alone.
    std::sort(v.begin(), v.end());
    // The rank counts from 1: q = 0.5 of 3 values gives ceil(1.5) = 2, the middle one, and q =
    // 0.001 gives 1, the smallest.
    size_t rank = (size_t)std::ceil(q * (double)v.size());
    // With q = 0 the rank would be 0 and the index below would wrap around. The vector itself must
    // not be empty.
    if (rank < 1) rank = 1;
    return v[rank - 1];
}

// A named source of n times. draw takes the engine by reference, so successive draws and
// successive distributions go on in one random sequence.
struct Distribution {
    const char* name;
    size_t n;
    std::function<double(std::mt19937_64&)> draw;
};

// The shapes differ in where they could mislead a percentile: long tails, a gap between two modes,
// a single repeated value, and sets so small that several percentiles fall on the same element.
// The log-uniform one reaches 0.1 x 3.6e7 = 3.6e6 ms, which is one hour.
const Distribution kDistributions[] = {
    {"uniform 0.1..10 ms", 20000, [](std::mt19937_64& g) { return std::uniform_real_distribution<>(0.1, 10.0)(g); }},
    {"exponential, mean 5 ms", 20000, [](std::mt19937_64& g) { return 0.1 + std::exponential_distribution<>(0.2)(g); }},
    {"log-normal around 30 ms", 20000, [](std::mt19937_64& g) { return std::lognormal_distribution<>(3.4, 1.0)(g); }},
    {"two modes, 0.5 ms and 800 ms", 10001,
     [](std::mt19937_64& g) {
         // About 7,000 of the 10,001 times lie near 0.5 ms. The median therefore comes from the
         // lower mode and the 0.9 percentile from the upper one, with the wide gap between them.
         return std::bernoulli_distribution(0.7)(g) ? std::normal_distribution<>(0.5, 0.02)(g)
                                                    : std::normal_distribution<>(800.0, 40.0)(g);
     }},
    {"one value, 42 ms", 5000, [](std::mt19937_64&) { return 42.0; }},
    {"log-uniform 0.1 ms .. 1 hour", 50000,
     [](std::mt19937_64& g) { return 0.1 * std::exp(std::uniform_real_distribution<>(0.0, std::log(3.6e7))(g)); }},
    {"three values", 3, [](std::mt19937_64& g) { return std::uniform_real_distribution<>(1.0, 1000.0)(g); }},
    {"one value only", 1, [](std::mt19937_64&) { return 7.25; }},
};

TEST(Histogram, PercentilesAreWithinOnePercentOfTheExactOnes) {
    const double qs[] = {0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0};
    // A fixed seed repeats the same times on each run. As the engine is shared, a distribution
    // added in the middle of the table changes the draws of those after it.
    std::mt19937_64 rng(20261222);
    for (const Distribution& d : kDistributions) {
        SCOPED_TRACE(d.name);
        std::vector<double> values;
        auto h = std::make_unique<LatencyHistogram>();
        hist_clear(h.get());
        for (size_t i = 0; i < d.n; i++) {
            // The normal and log-normal draws can fall below the range, where times share bucket 0
            // and the one percent bound cannot be expected. The raised value goes to both sides of
            // the comparison.
            double v = std::max(0.1, d.draw(rng));
            values.push_back(v);
            hist_record(h.get(), v);
        }
        EXPECT_EQ(h->total, d.n);
        // The extremes are compared for equality: they are kept as recorded, not read back from a
        // bucket.
        EXPECT_EQ(h->max_ms, *std::max_element(values.begin(), values.end()));
        EXPECT_EQ(h->min_ms, *std::min_element(values.begin(), values.end()));
        for (double q : qs) {
            double exact = exact_percentile(values, q);
            // The tolerance is relative: 8 ms at 800 ms, but 0.005 ms at 0.5 ms.
            EXPECT_NEAR(hist_percentile(h.get(), q), exact, 0.01 * exact) << "q=" << q;
        }
    }
}

TEST(Histogram, EveryTimeLiesInItsBucketAndBucketsAreNarrow) {
    // Bucket edges across the whole range, the times on and next to them.
    for (int32_t b = 1; b < HIST_BUCKETS - 1; b++) {
        // A bucket holds its low edge but not its high one. nextafter gives the largest double
        // below the high edge, the last time that still belongs here. The first and last buckets
        // are left out because they are open-ended.
        double low = hist_bucket_low(b), high = hist_bucket_high(b);
        ASSERT_EQ(hist_bucket(low), b) << b;
        ASSERT_EQ(hist_bucket(std::nextafter(high, 0.0)), b) << b;
        // The relative error of v is largest at the two edges, so checking those covers the times
        // between them. With a low edge of 10 ms, v may be at most 10.1 ms.
        double v = hist_bucket_value(b);
        // The bucket's value is within 1 % of every time the bucket holds.
        ASSERT_LE((v - low) / low, 0.01) << b;
        ASSERT_LE((high - v) / high, 0.01) << b;
    }
    EXPECT_EQ(hist_bucket(0.05), 0);
    EXPECT_EQ(hist_bucket(-1.0), 0);
    // A NaN compares false with everything, so it has to end in a valid bucket by intent and not
    // by a range check that it slips through.
    EXPECT_EQ(hist_bucket(std::nan("")), 0);
    EXPECT_LT(hist_bucket(3.6e6), HIST_BUCKETS - 1) << "one hour is within the range";
    EXPECT_EQ(hist_bucket(1e12), HIST_BUCKETS - 1);
}

TEST(Histogram, TheEndsOfTheRangeFallInTheOuterBuckets) {
    const int32_t last = HIST_BUCKETS - 1;
    // Both thresholds are tested from either side with neighbouring doubles. The largest double
    // and infinity must be caught before a conversion to an integer, which C++ leaves undefined
    // for values that do not fit.
    const struct {
        double ms;
        int32_t bucket;
    } cases[] = {
        {HIST_LOWEST_MS, 1},
        {std::nextafter(HIST_LOWEST_MS, 0.0), 0},
        {hist_bucket_low(last), last},
        {std::nextafter(hist_bucket_low(last), 0.0), last - 1},
        {std::numeric_limits<double>::max(), last},
        {std::numeric_limits<double>::infinity(), last},
    };
    for (const auto& c : cases) EXPECT_EQ(hist_bucket(c.ms), c.bucket) << c.ms;
}

TEST(Histogram, MergeEqualsTheHistogramOfBothSets) {
    std::mt19937_64 rng(7);
    auto a = std::make_unique<LatencyHistogram>(), b = std::make_unique<LatencyHistogram>(),
         both = std::make_unique<LatencyHistogram>();
    hist_clear(a.get());
    hist_clear(b.get());
    hist_clear(both.get());
    for (int i = 0; i < 30000; i++) {
        // Odd rounds have a median near e^1 = 2.7 ms, even ones near e^5 = 148 ms.
        double v = std::lognormal_distribution<>(i % 2 ? 1.0 : 5.0, 0.8)(rng);
        // Two thirds of the times go to a, the rest to b. As 2 and 3 share no factor, both
        // histograms get times from both medians, and their buckets overlap in the merge.
        hist_record(i % 3 ? a.get() : b.get(), v);
        hist_record(both.get(), v);
    }
    auto merged = std::make_unique<LatencyHistogram>();
    hist_clear(merged.get());
    hist_merge(merged.get(), a.get());
    hist_merge(merged.get(), b.get());
    EXPECT_EQ(merged->total, both->total);
    EXPECT_EQ(merged->min_ms, both->min_ms);
    EXPECT_EQ(merged->max_ms, both->max_ms);
    // Once counts, total and extremes agree, the percentiles must agree to the last bit, hence the
    // equality in the next loop instead of a tolerance.
    for (int32_t k = 0; k < HIST_BUCKETS; k++) ASSERT_EQ(merged->count[k], both->count[k]) << k;
    for (double q : {0.5, 0.9, 0.99, 0.999})
        EXPECT_EQ(hist_percentile(merged.get(), q), hist_percentile(both.get(), q));
    // An empty histogram changes nothing, either way round.
    auto empty = std::make_unique<LatencyHistogram>();
    hist_clear(empty.get());
    // A cleared histogram still has some value in min_ms and max_ms. Those must not win over real
    // ones here, and must give way to a's in the merge below.
    hist_merge(merged.get(), empty.get());
    EXPECT_EQ(merged->min_ms, both->min_ms);
    hist_merge(empty.get(), a.get());
    EXPECT_EQ(empty->min_ms, a->min_ms);
    EXPECT_EQ(empty->max_ms, a->max_ms);
}

// Builds a record for the tests below, with the fields not named here zero. Tests that look at the
// per-second series set end_ms themselves afterwards.
OpRecord op(int32_t klass, bool counted, bool good, double ms, int32_t failure = HT_FAIL_NONE) {
    OpRecord o{};
    o.klass = klass;
    o.counted = counted;
    o.good = good;
    o.failure = failure;
    o.bytes = 100;
    o.elapsed_ms = ms;
    o.end_ms = 0.0;
    return o;
}

// A generator's 16-bit buckets carry past 65,535 (more buckets than the
// record's own carry table holds), and its totals equal a plain histogram
// of the same times.
TEST(GeneratorRecord, BucketsCarryExactlyPastSixteenBits) {
    // Two classes, 0 and 1, so that class 7 below is out of use.
    GenInsight* g = gen_insight_create(2);
    ASSERT_NE(g, nullptr);
    auto plain = std::make_unique<LatencyHistogram>();
    hist_clear(plain.get());
    const int buckets = (int)INSIGHT_INLINE_CARRIES + 6;
    for (int b = 0; b < buckets; b++) {
        // HIST_RATIO is the step from one bucket to the next, so its powers land in neighbouring
        // buckets.
        double ms = 1.0 * std::pow(HIST_RATIO, b);  // one bucket each
        // The low sixteen bits end at b, after one or two carries: b = 0 gives 131,072, two
        // carries and nothing left; b = 1 gives 65,537, one carry and 1 left; b = 3 gives 131,075.
        int n = 65536 + (b % 3 == 0 ? 65536 : 0) + b;
        // No RunInsight is passed, so the times go into the generator's record alone.
        for (int i = 0; i < n; i++) insight_record_op(g, nullptr, op(1, true, true, ms));
        for (int i = 0; i < n; i++) hist_record(plain.get(), ms);
    }
    // Not counted, or of a class not in use: not in the class's figures.
    insight_record_op(g, nullptr, op(1, false, true, 5.0));
    insight_record_op(g, nullptr, op(7, true, true, 5.0));
    GenInsightCopy copy;
    gen_insight_copy(g, &copy);
    auto t = std::make_unique<ClassTotalsInsight>();
    // gen_insight_add_class adds to what the totals hold, so they are cleared before the first
    // class and again before the next.
    class_totals_clear(t.get());
    gen_insight_add_class(copy, 1, t.get());
    EXPECT_EQ(t->good, plain->total);
    EXPECT_EQ(t->hist.total, plain->total);
    EXPECT_EQ(t->hist.min_ms, plain->min_ms);
    EXPECT_EQ(t->hist.max_ms, plain->max_ms);
    for (int32_t k = 0; k < HIST_BUCKETS; k++) ASSERT_EQ(t->hist.count[k], plain->count[k]) << k;
    class_totals_clear(t.get());
    // Class 0 received nothing. A sum of unsigned counts is zero only if both are, so one check
    // shows that no time of class 1 strayed into it.
    gen_insight_add_class(copy, 0, t.get());
    EXPECT_EQ(t->good + t->hist.total, 0u);
    gen_insight_free(g);
}

// Times of two classes recorded into one generator's record, in an order
// that takes the bucket pages out of bucket order and grows the record's
// pages several times, against plain histograms of the same times: every
// bucket count, the extremes and the percentiles equal, class by class.
TEST(GeneratorRecord, PagedBucketsEqualAPlainHistogramOfTheSameTimes) {
    // n times of one class, all in one bucket.
    struct Times {
        int32_t klass, bucket;
        uint32_t n;
    };
    // The order matters: the last bucket comes first, so pages are not taken in ascending order.
    // The counts cover the carry: 70,000 is one carry and 4,464 left, 2 x 65,536 + 1 is two
    // carries and 1 left, and 65,535 is the most that sixteen bits hold.
    std::vector<Times> recorded = {
        {1, HIST_BUCKETS - 1, 3},      // the last bucket
        {1, 0, 5},                     // below the lowest edge
        {0, 300, 70000},               // passes 65,535 in both classes
        {1, 300, 2 * 65536 + 1},
        {0, INSIGHT_PAGE_BUCKETS - 1, 1},  // both sides of a page's edge
        {0, INSIGHT_PAGE_BUCKETS, 2},
        {0, 0, 1},
        {1, 301, 65535},               // full, not carried
    };
    // One time in every range of class 1, from the highest range down.
    for (int32_t p = INSIGHT_CLASS_PAGES - 1; p >= 0; p--)
        recorded.push_back({1, std::min(p * INSIGHT_PAGE_BUCKETS + p % INSIGHT_PAGE_BUCKETS, HIST_BUCKETS - 1),
                            (uint32_t)p + 1});

    // Class 2 gets no times, and the comparison below then holds it against an empty histogram.
    GenInsight* g = gen_insight_create(3);
    ASSERT_NE(g, nullptr);
    std::vector<std::unique_ptr<LatencyHistogram>> plain;
    for (int c = 0; c < 3; c++) {
        plain.push_back(std::make_unique<LatencyHistogram>());
        hist_clear(plain.back().get());
    }
    for (const Times& t : recorded) {
        const double ms = hist_bucket_value(t.bucket);
        // The table names buckets, but the record takes times. If a bucket's value did not lead
        // back to its bucket, the pages meant here would go untested.
        ASSERT_EQ(hist_bucket(ms), t.bucket);
        for (uint32_t i = 0; i < t.n; i++) {
            // Both sides get the identical double, which is why the extremes can be compared for
            // equality later.
            insight_record_op(g, nullptr, op(t.klass, true, true, ms));
            hist_record(plain[(size_t)t.klass].get(), ms);
        }
    }
    GenInsightCopy copy;
    gen_insight_copy(g, &copy);
    for (int32_t c = 0; c < 3; c++) {
        SCOPED_TRACE(c);
        auto t = std::make_unique<ClassTotalsInsight>();
        class_totals_clear(t.get());
        gen_insight_add_class(copy, c, t.get());
        const LatencyHistogram* want = plain[(size_t)c].get();
        EXPECT_EQ(t->good, want->total);
        EXPECT_EQ(t->hist.total, want->total);
        EXPECT_EQ(t->hist.min_ms, want->min_ms);
        EXPECT_EQ(t->hist.max_ms, want->max_ms);
        for (int32_t k = 0; k < HIST_BUCKETS; k++) ASSERT_EQ(t->hist.count[k], want->count[k]) << k;
        for (double q : {0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0})
            EXPECT_EQ(hist_percentile(&t->hist, q), hist_percentile(want, q)) << q;
    }
    gen_insight_free(g);
}

TEST(GeneratorRecord, BadOperationsCountOnceByCauseAndTheSeriesSeesEveryOperation) {
    GenInsight* g = gen_insight_create(1);
    RunInsight* r = run_insight_create(1, 10000);
    ASSERT_TRUE(g && r);
    run_insight_start(r, 1000.0);
    // The counted flag and the end time vary independently of the result, because the class
    // figures take counted operations only while the series takes them all.
    const struct {
        bool counted, good;
        int32_t failure;
        double end_ms;
    } ops[] = {
        {true, false, HT_FAIL_STATUS, 1500.0},    {true, false, HT_FAIL_SIGNATURE, 1600.0},
        {true, false, HT_FAIL_NONE, 2100.0},  // a failure without a cause is "other"
        {true, false, HT_FAIL_COUNT + 3, 2200.0}, {false, false, HT_FAIL_CONNECT, 2300.0},
        {true, true, HT_FAIL_NONE, 2400.0},       {false, true, HT_FAIL_NONE, 4999.0},
        {true, true, HT_FAIL_NONE, 1e9},  // beyond the series: its last second
    };
    for (const auto& o : ops) {
        OpRecord rec = op(0, o.counted, o.good, 3.0, o.failure);
        // op() sets the end time to 0, so it is replaced before the record is handed over.
        rec.end_ms = o.end_ms;
        insight_record_op(g, r, rec);
    }
    GenInsightCopy copy;
    gen_insight_copy(g, &copy);
    auto t = std::make_unique<ClassTotalsInsight>();
    class_totals_clear(t.get());
    gen_insight_add_class(copy, 0, t.get());
    // Five operations failed, but the one with HT_FAIL_CONNECT was not counted. Likewise one of
    // the three good ones is left out of the next figure.
    EXPECT_EQ(t->bad, 4u);
    EXPECT_EQ(t->good, 2u);
    uint64_t causes = 0;
    // The sum matches bad only if an operation adds to exactly one cause.
    for (int32_t f = 0; f < HT_FAIL_COUNT; f++) causes += t->causes[f];
    EXPECT_EQ(causes, t->bad);
    EXPECT_EQ(t->causes[HT_FAIL_STATUS], 1u);
    EXPECT_EQ(t->causes[HT_FAIL_SIGNATURE], 1u);
    // One came without a cause, the other with a number past the end of the causes, which must not
    // be used as an index.
    EXPECT_EQ(t->causes[HT_FAIL_OTHER], 2u);
    EXPECT_EQ(t->causes[HT_FAIL_CONNECT], 0u) << "not counted";
    // Seconds from the start at 1000 ms.
    EXPECT_EQ(r->slot[0].bad.load(), 2u);
    // The ends at 2100, 2200 and 2300 ms are 1.1 to 1.3 s after the start and fall in slot 1. The
    // last of them was not counted, so counted_bad is one less.
    EXPECT_EQ(r->slot[1].bad.load(), 3u);
    EXPECT_EQ(r->slot[1].counted_bad.load(), 2u);
    EXPECT_EQ(r->slot[1].good.load(), 1u);
    // 4999 ms is 3.999 s after the start: the second is cut off, not rounded, which gives slot 3.
    EXPECT_EQ(r->slot[3].good.load(), 1u);
    EXPECT_EQ(r->slot[3].counted_good.load(), 0u);
    // An end far past the series is put in the last slot, so the operation stays in the sums and
    // the index stays in range.
    EXPECT_EQ(r->slot[r->slot_count - 1].counted_good.load(), 1u);
    EXPECT_EQ(r->last_second.load(), r->slot_count - 1);
    run_insight_free(r);
    gen_insight_free(g);
}

}  // namespace
