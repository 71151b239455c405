// The generator's sequences from known seeds, the degenerate seeds, and the
// Zipf tables with their draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "random.h"

namespace {

struct SeedSequence {
    int32_t seed;
    std::vector<int32_t> first;
};

TEST(Random, IntSequencesFromKnownSeeds) {
    const SeedSequence cases[] = {
        {2, {33614, 564950498, 1097816499}},
        {1, {16807}},
        {-5, {2147399612}},
    };
    for (const SeedSequence& c : cases) {
        RandomSeed seed{0};
        random_set_seed(&seed, c.seed);
        for (size_t i = 0; i < c.first.size(); i++) {
            EXPECT_EQ(random_int(&seed), c.first[i]) << "seed " << c.seed << " draw " << i;
        }
        // The seed is the whole state: it holds the last result.
        EXPECT_EQ(seed.load(), c.first.back());
    }
}

TEST(Random, RealIsTheIntScaled) {
    RandomSeed seed{2};
    EXPECT_DOUBLE_EQ(random_real(&seed), 1.5652738518851222e-05);
    // The next steps agree with random_int on an equal seed.
    RandomSeed twin{seed.load()};
    for (int i = 0; i < 1000; i++) {
        int32_t n = random_int(&twin);
        double x = random_real(&seed);
        EXPECT_EQ(x, n * 4.656612875245797e-10);
        ASSERT_GT(x, 0.0);
        ASSERT_LT(x, 1.0);
    }
}

// Seeds that are multiples of the modulus would stick at 2^31 - 1 (real
// draws of exactly 1.0); they are taken as seed 1.
TEST(Random, DegenerateSeedsActAsSeedOne) {
    for (int32_t bad : {0, 2147483647, -2147483647}) {
        RandomSeed seed{bad};
        EXPECT_EQ(random_int(&seed), 16807) << bad;
        EXPECT_EQ(random_int(&seed), 282475249) << bad;
        RandomSeed real_seed{bad};
        double x = random_real(&real_seed);
        EXPECT_LT(x, 1.0) << bad;
        EXPECT_GT(x, 0.0) << bad;
    }
    // The most negative value is not degenerate and lands in range.
    RandomSeed lowest{INT32_MIN};
    int32_t n = random_int(&lowest);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 2147483646);
}

TEST(Random, SetSeedStoresTheValueAsIs) {
    RandomSeed seed{7};
    random_set_seed(&seed, 0);
    EXPECT_EQ(seed.load(), 0);
    random_set_seed(&seed, -5);
    EXPECT_EQ(seed.load(), -5);
}

// Threads drawing from one seed each get a distinct step of one sequence:
// no draw is lost or handed out twice.
TEST(Random, ConcurrentDrawsShareOneSequence) {
    const int threads = 4, per_thread = 20000;
    RandomSeed shared{2};
    std::vector<std::vector<int32_t>> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            seen[t].reserve(per_thread);
            for (int i = 0; i < per_thread; i++) seen[t].push_back(random_int(&shared));
        });
    }
    for (auto& th : pool) th.join();

    RandomSeed serial{2};
    std::vector<int32_t> expected;
    for (int i = 0; i < threads * per_thread; i++) expected.push_back(random_int(&serial));
    std::vector<int32_t> got;
    for (auto& v : seen) got.insert(got.end(), v.begin(), v.end());
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(shared.load(), serial.load());
}

struct ZipfFixture {
    RandomSeed seed{2};
    ZipfTable zipf{};
    ZipfFixture(int32_t count) { orvim_zipf_setup(&zipf, &seed, count, 1.0); }
    ~ZipfFixture() { zipf_free(&zipf); }
};

TEST(Zipf, NineRowTable) {
    ZipfFixture f(9);
    const double expected[10] = {1.0,      0.646514, 0.469771, 0.351943, 0.263571,
                                 0.192874, 0.133960, 0.083462, 0.039276, 0.0};
    ASSERT_EQ(f.zipf.count, 9);
    EXPECT_EQ(f.zipf.seed, &f.seed);
    EXPECT_EQ(f.zipf.table[0], 1.0);
    EXPECT_EQ(f.zipf.table[9], 0.0);
    for (int i = 0; i < 10; i++) EXPECT_NEAR(f.zipf.table[i], expected[i], 5e-7) << i;
    // 1 - 1/S with S = 2.8289682539682537
    EXPECT_DOUBLE_EQ(f.zipf.table[1], 1.0 - 1.0 / 2.8289682539682537);
}

TEST(Zipf, DrawsMapToIndexes) {
    ZipfFixture f(9);
    const struct {
        double x;
        int32_t index;
    } cases[] = {{0.65, 0}, {0.5, 1}, {0.1, 6}, {0.01, 8}, {0.999, 0}, {1e-9, 8}};
    for (auto& c : cases) EXPECT_EQ(zipf_index(&f.zipf, c.x), c.index) << c.x;
    // A draw exactly on a boundary T[i] yields index i - 1.
    for (int i = 1; i <= 8; i++) EXPECT_EQ(zipf_index(&f.zipf, f.zipf.table[i]), i - 1) << i;

    // zipf_draw uses one real draw of the table's seed.
    RandomSeed probe{2};
    double x = random_real(&probe);
    EXPECT_EQ(zipf_draw(&f.zipf), zipf_index(&f.zipf, x));
    EXPECT_EQ(f.seed.load(), probe.load());
}

TEST(Zipf, SmallTables) {
    ZipfFixture one(1);
    EXPECT_EQ(one.zipf.table[0], 1.0);
    EXPECT_EQ(one.zipf.table[1], 0.0);
    ZipfFixture none(0);
    EXPECT_EQ(none.zipf.table[0], 0.0);
    ZipfFixture negative(-3);   // taken as no rows
    EXPECT_EQ(negative.zipf.count, 0);
    EXPECT_EQ(negative.zipf.table[0], 0.0);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(zipf_draw(&one.zipf), 0);
        EXPECT_EQ(zipf_draw(&none.zipf), -1);
        EXPECT_EQ(zipf_draw(&negative.zipf), -1);
    }
}

TEST(Zipf, FrequenciesFollowTheWeights) {
    ZipfFixture f(9);
    const int draws = 400000;
    std::vector<int> hits(9, 0);
    for (int i = 0; i < draws; i++) {
        int32_t k = zipf_draw(&f.zipf);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 9);
        hits[k]++;
    }
    const double S = 2.8289682539682537;
    for (int k = 0; k < 9; k++) {
        double p = 1.0 / ((k + 1) * S);
        EXPECT_NEAR(hits[k] / (double)draws, p, 0.005) << k;
    }
}

TEST(Zipf, SetupReplacesAnEarlierTable) {
    RandomSeed seed{2};
    ZipfTable zipf{};
    orvim_zipf_setup(&zipf, &seed, 9, 1.0);
    orvim_zipf_setup(&zipf, &seed, 3, 1.0);   // the 9-row table is released
    EXPECT_EQ(zipf.count, 3);
    EXPECT_EQ(zipf.table[3], 0.0);
    EXPECT_NEAR(zipf.table[1], 1.0 - 1.0 / (1.0 + 0.5 + 1.0 / 3), 1e-15);
    zipf_free(&zipf);
    EXPECT_EQ(zipf.table, nullptr);
    zipf_free(&zipf);   // twice is harmless
}

}  // namespace
