// The allocator controls of the load generators, in a program linked with
// jemalloc as the client is; built without it (the sanitizer builds), the
// same calls must do nothing and answer as for a thread without a cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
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

// The arena a block was taken from.
unsigned arena_of(void* block) {
    unsigned arena = ~0u;
    size_t size = sizeof arena;
    mallctl("arenas.lookup", &arena, &size, &block, sizeof block);
    return arena;
}

unsigned shared_arenas() {
    unsigned n = 0;
    size_t size = sizeof n;
    mallctl("opt.narenas", &n, &size, nullptr, 0);
    return n;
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

TEST(Allocator, AThreadOfASmallRunAllocatesFromAnArenaNoOtherLiveThreadUses) {
    const struct {
        int64_t threads;
        bool pays;
    } cases[] = {{1, true}, {ALLOCATOR_OWN_ARENAS, true}, {ALLOCATOR_OWN_ARENAS + 1, false}, {10000, false}};
    for (const auto& c : cases) EXPECT_EQ(allocator_own_arena_pays(c.threads), c.pays) << c.threads;
#ifdef KESTRANE_TEST_JEMALLOC
    // Two threads at once: each takes an arena apart from the shared ones
    // and from the other's, and its blocks come from it.
    int32_t taken[2] = {-1, -1};
    unsigned block_arena[2] = {0, 0};
    {
        std::mutex m;
        std::condition_variable cv;
        int both = 0;
        auto worker = [&](int i) {
            taken[i] = allocator_own_arena_take();
            void* block = malloc(80);
            block_arena[i] = arena_of(block);
            std::unique_lock<std::mutex> lock(m);
            ++both;
            cv.notify_all();
            cv.wait(lock, [&] { return both == 2; });  // neither gives its arena back before the other took one
            lock.unlock();
            free(block);
            allocator_own_arena_give(taken[i]);
            // Back on the shared arenas.
            void* after = malloc(80);
            EXPECT_LT(arena_of(after), shared_arenas());
            free(after);
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_GE(taken[i], 0);
        EXPECT_GE((unsigned)taken[i], shared_arenas());
        EXPECT_EQ(block_arena[i], (unsigned)taken[i]);
    }
    EXPECT_NE(taken[0], taken[1]);

    // Arenas given back are handed out again: a later thread makes none,
    // and at most ALLOCATOR_OWN_ARENAS are ever made.
    std::thread t([&] {
        std::vector<int32_t> held;
        for (int32_t i = 0; i <= ALLOCATOR_OWN_ARENAS; i++) {
            int32_t arena = allocator_own_arena_take();
            if (arena < 0) break;
            held.push_back(arena);
        }
        EXPECT_EQ(held.size(), (size_t)ALLOCATOR_OWN_ARENAS);
        EXPECT_NE(std::find(held.begin(), held.end(), taken[0]), held.end());
        EXPECT_NE(std::find(held.begin(), held.end(), taken[1]), held.end());
        EXPECT_EQ(allocator_own_arena_take(), -1);  // all in use
        for (int32_t arena : held) allocator_own_arena_give(arena);
        const int32_t again = allocator_own_arena_take();
        EXPECT_NE(std::find(held.begin(), held.end(), again), held.end());
        allocator_own_arena_give(again);
    });
    t.join();
#else
    EXPECT_EQ(allocator_own_arena_take(), -1);
    allocator_own_arena_give(-1);
    allocator_own_arena_give(0);
#endif
}
