// The allocator controls of the load generators, in a program linked with
// jemalloc as the client is; built without it (the sanitizer builds), the
// same calls must do nothing and answer as for a thread without a cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "allocator.h"

#ifdef KESTRANE_TEST_JEMALLOC
#include <jemalloc/jemalloc.h>

namespace {

// Bytes held in the caches of all threads, from jemalloc's own statistics.
size_t cached_bytes() {
    uint64_t epoch = 1;
    size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size);
    size_t bytes = 0;
    size = sizeof bytes;
    if (mallctl("stats.arenas." "4096" ".tcache_bytes", &bytes, &size, nullptr, 0) != 0) return (size_t)-1;
    return bytes;
}

}  // namespace
#endif

TEST(Allocator, AThreadCachePaysOnlyWhileThereAreNoMoreGeneratorsThanProcessors) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const struct {
        int64_t threads;
        bool pays;
    } cases[] = {{1, true}, {processors, true}, {processors + 1, false}, {10000, false}};
    for (const auto& c : cases) EXPECT_EQ(allocator_thread_cache_pays(c.threads), c.pays) << c.threads;
}

TEST(Allocator, SwitchingAThreadsCacheOffGivesItsBlocksBackAndOnKeepsThemAgain) {
#ifdef KESTRANE_TEST_JEMALLOC
    EXPECT_TRUE(allocator_has_controls());
    EXPECT_EQ(strncmp(allocator_name(), "jemalloc ", 9), 0) << allocator_name();
    constexpr int BLOCKS = 64;
    constexpr size_t SIZE = 96;
    std::thread t([&] {
        void* blocks[BLOCKS];
        auto churn = [&] {
            for (void*& b : blocks) b = malloc(SIZE);
            for (void* b : blocks) free(b);
        };
        EXPECT_TRUE(allocator_thread_cache_on());
        churn();
        const size_t held = cached_bytes();
        ASSERT_NE(held, (size_t)-1);
        EXPECT_GE(held, BLOCKS * SIZE / 2);  // the freed blocks wait in this thread's cache
        allocator_thread_cache(false);
        allocator_thread_cache(false);  // a second time changes nothing
        EXPECT_FALSE(allocator_thread_cache_on());
        const size_t after = cached_bytes();
        EXPECT_LE(after + BLOCKS * SIZE / 2, held);
        // Blocks freed now go straight back to the arenas.
        churn();
        EXPECT_LE(cached_bytes(), after);
        // On again, the thread keeps what it frees once more.
        allocator_thread_cache(true);
        EXPECT_TRUE(allocator_thread_cache_on());
        churn();
        EXPECT_GE(cached_bytes(), after + BLOCKS * SIZE / 2);
    });
    t.join();
#else
    EXPECT_FALSE(allocator_has_controls());
    EXPECT_STREQ(allocator_name(), "C library malloc");
    allocator_thread_cache(true);
    EXPECT_FALSE(allocator_thread_cache_on());
#endif
}
