// Several generators drawing from one deck at once, while the control
// thread replaces the workload: no entry is lost, duplicated or handed to
// two generators at the same time, and every entry is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "workload_fixture.h"

namespace {

// Whether an entry is in use is kept beside it, in a table keyed by the
// entry's address (an address the deck frees and hands out again keeps its
// slot), with relaxed atomics only: the marks order nothing between the
// threads.  The deck holds far fewer entries than the table has slots.
constexpr size_t MARK_SLOTS = 4096;
std::atomic<uintptr_t> mark_key[MARK_SLOTS];
std::atomic<char> mark_used[MARK_SLOTS];

std::atomic<char>* mark_of(const UrlEntry* e) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(e);
    for (size_t i = (key >> 4) % MARK_SLOTS;; i = (i + 1) % MARK_SLOTS) {
        uintptr_t held = mark_key[i].load(std::memory_order_relaxed);
        if (held == 0 && mark_key[i].compare_exchange_strong(held, key, std::memory_order_relaxed)) held = key;
        if (held == key) return &mark_used[i];
    }
}
bool mark_in_use(UrlEntry* e) { return mark_of(e)->exchange(1, std::memory_order_relaxed) == 0; }
void clear_in_use(UrlEntry* e) { mark_of(e)->store(0, std::memory_order_relaxed); }

// The two workloads the control thread switches between: same classes, all
// five URLs differing by their first letter.
std::string workload_with_prefix(char p) {
    std::string s = "WORKLOAD99 ";
    for (const char* u : {"/root", "/post?x=1", "/get", "/cookie?", "/cgi"}) s += std::string(1, p) + u + " ";
    return s + "20 9 0.6 0.25 0.25 0.25 0 0 800 400 10,100 c0 0.35 c1 0.50 c2 0.14 c3 0.01";
}

// The URL an entry must carry, for the workload of prefix p.
std::string expected_url(const UrlEntry* e, char p) {
    char tail[64];
    snprintf(tail, sizeof tail, "/file_set/dir%05d/class%d_%d", e->dir, e->klass, e->file);
    std::string P(1, p);
    switch (e->dynamic) {
    case 0: return P + "/root" + tail;
    case 1: return P + "/get?" + tail;
    case 2: return P + "/post";
    case 3: return P + "/cookie?" + tail;
    case 4: return P + "/cgi?" + tail;
    }
    return "?";
}

bool entry_is_whole(const UrlEntry* e) {
    if (e->klass < 0 || e->klass > 3 || e->file < 0 || e->file > 8 || e->dir < 0 || e->dir >= 20) return false;
    if (e->size != (e->file + 1) * class_base_size[e->klass] / 10) return false;
    char path[64];
    snprintf(path, sizeof path, "file_set/dir%05d/class%d_%d", e->dir, e->klass, e->file);
    if (strcmp(e->path, path) != 0) return false;
    if (e->url != expected_url(e, 'a') && e->url != expected_url(e, 'b')) return false;
    if (e->dynamic == 2) {
        char body[128];
        snprintf(body, sizeof body, "urlroot=x=1/file_set/&dir=%05d&class=%d&num=%d&client=", e->dir, e->klass,
                 e->file);
        if (strcmp(e->post_body, body) != 0) return false;
    }
    return true;
}

TEST(DeckThreads, EveryEntryOncePerDeckUnderConcurrentDraws) {
    register_all_handlers_once();
    const int32_t deck_size = 100, cache_size = 7;
    const int threads = 4, draws_per_thread = 20000;
    DeckState state;
    state.open(deck_size, cache_size);
    ASSERT_EQ(state.command(workload_with_prefix('a')), HANDLED_OK);
    state.replies();

    std::vector<std::unique_ptr<GeneratorCaches>> gens;
    for (int t = 0; t < threads; t++) gens.emplace_back(new GeneratorCaches(state.cs, cache_size));

    struct Tally {
        int classes[4] = {0, 0, 0, 0};
        int torn = 0;
        int shared = 0;
        int none = 0;
    };
    std::vector<Tally> tally(threads);
    std::atomic<int> running{threads};

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            LoadGenerator* gen = &gens[t]->gen;
            for (int i = 0; i < draws_per_thread; i++) {
                UrlEntry* e = get_url_entry(gen);
                if (!e) {
                    tally[t].none++;
                    continue;
                }
                if (!mark_in_use(e)) tally[t].shared++;
                if (!entry_is_whole(e)) tally[t].torn++;
                tally[t].classes[e->klass]++;
                if (i % 97 == 0) std::this_thread::yield();
                clear_in_use(e);
                release_url_entry(gen, e);
            }
            running--;
        });
    }
    // The control thread replaces the workload while the decks are drawn,
    // a bounded number of times.
    int replaced = 0;
    while (running.load() > 0 && replaced < 400) {
        ASSERT_EQ(state.command(workload_with_prefix(replaced % 2 ? 'a' : 'b')), HANDLED_OK);
        state.replies();
        replaced++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& th : pool) th.join();

    int drawn[4] = {0, 0, 0, 0};
    for (const Tally& t : tally) {
        EXPECT_EQ(t.none, 0);
        EXPECT_EQ(t.torn, 0);
        EXPECT_EQ(t.shared, 0);
        for (int c = 0; c < 4; c++) drawn[c] += t.classes[c];
    }
    // What was not drawn yet is still in the decks and the url caches.
    ClientState* cs = state.cs;
    auto count_left = [&](const UrlDeck& d) {
        for (int32_t i = 0; i < d.count; i++) drawn[d.entries[i]->klass]++;
    };
    count_left(cs->deck);
    count_left(cs->next_deck);
    for (auto& g : gens) count_left(g->gen.url_cache);

    // Drawn plus left over is a whole number of decks, each 35/50/14/1.
    int total = drawn[0] + drawn[1] + drawn[2] + drawn[3];
    ASSERT_EQ(total % deck_size, 0) << total;
    int decks = total / deck_size;
    EXPECT_GE(decks, threads * draws_per_thread / deck_size);
    EXPECT_EQ(drawn[0], 35 * decks);
    EXPECT_EQ(drawn[1], 50 * decks);
    EXPECT_EQ(drawn[2], 14 * decks);
    EXPECT_EQ(drawn[3], 1 * decks);
    EXPECT_EQ(cs->deck_generating, 0);
    EXPECT_LE(cs->free_entries.count, cs->free_entries.capacity);

    gens.clear();
    state.close();
}

}  // namespace
