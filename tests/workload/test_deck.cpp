// The request deck: composition by class probabilities, URL and form-data
// forms, the draw order from the seed, the double buffer and its caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "workload_fixture.h"

namespace {

class Deck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_all_handlers_once(); }
    DeckState state;
    ClientState* cs() { return state.cs; }
    void define(const std::string& classes, const std::string& dynamic = "0", const std::string& post = "0",
                const std::string& cookie = "0", const std::string& cgi = "0") {
        ASSERT_EQ(state.command(workload99_line(classes, dynamic, post, cookie, cgi)), HANDLED_OK) << state.replies();
        state.replies();
    }
};

// Checks the fields of a generated entry against each other.
void expect_consistent(const UrlEntry* e, int32_t max_dir) {
    ASSERT_GE(e->klass, 0);
    ASSERT_LT(e->klass, 4);
    ASSERT_GE(e->file, 0);
    ASSERT_LE(e->file, 8);
    ASSERT_GE(e->dir, 0);
    ASSERT_LT(e->dir, max_dir);
    EXPECT_EQ(e->size, (e->file + 1) * class_base_size[e->klass] / 10);
    char path[64];
    snprintf(path, sizeof path, "file_set/dir%05d/class%d_%d", e->dir, e->klass, e->file);
    EXPECT_STREQ(e->path, path);
}

TEST_F(Deck, EveryDeckHoldsTheClassMixExactly) {
    state.open(100, 7);
    define("c0 0.35 c1 0.50 c2 0.14 c3 0.01");
    GeneratorCaches g(cs(), 7);
    // One generator alone uses the decks one after another, so every block
    // of 100 draws is one whole deck.
    for (int deck = 0; deck < 200; deck++) {
        int counts[4] = {0, 0, 0, 0};
        for (int i = 0; i < 100; i++) {
            UrlEntry* e = get_url_entry(&g.gen);
            ASSERT_NE(e, nullptr);
            expect_consistent(e, 20);
            counts[e->klass]++;
            release_url_entry(&g.gen, e);
        }
        ASSERT_EQ(counts[0], 35) << "deck " << deck;
        ASSERT_EQ(counts[1], 50) << "deck " << deck;
        ASSERT_EQ(counts[2], 14) << "deck " << deck;
        ASSERT_EQ(counts[3], 1) << "deck " << deck;
    }
}

TEST_F(Deck, KindsFollowTheDynamicFraction) {
    const struct {
        const char* dynamic;
        int32_t only_kind;
    } cases[] = {{"0", 0}, {"1", 1}};
    for (auto& c : cases) {
        state.open(50, 10);
        define("a 0.5 b 0.5", c.dynamic);
        GeneratorCaches g(cs(), 10);
        for (int i = 0; i < 150; i++) {
            UrlEntry* e = get_url_entry(&g.gen);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->dynamic, c.only_kind) << "DYNAMIC " << c.dynamic << ": " << e->url;
            release_url_entry(&g.gen, e);
        }
        state.close();
    }
}

struct UrlCase {
    const char* what;
    double x;
    int32_t dir, klass, file;
    const char* script;   // the URL field the case uses
    int32_t kind;
    const char* url;
    const char* post_body;   // expected form data ("keep": unchanged)
    const char* path;
    int32_t size;
};

TEST(DeckUrls, StaticDynamicAndFormDataForms) {
    // D = 0.5 with P = C = G = 0.125: x <= 0.125 POST, <= 0.25 cookie GET,
    // <= 0.375 CGI GET, below 0.5 dynamic GET, from 0.5 on static.
    // A root of 250 characters: the static URL is cut at 255.
    const std::string long_root(250, 'a');
    const std::string long_url = (long_root + "/file_set/dir00012/class1_4").substr(0, URL_TEXT_SIZE - 1);
    const UrlCase cases[] = {
        {"static", 0.5, 12, 1, 4, "http://srv/root", 0, "http://srv/root/file_set/dir00012/class1_4", "keep",
         "file_set/dir00012/class1_4", 5120},
        {"static dir 7", 0.9, 7, 0, 4, "http://srv/root", 0, "http://srv/root/file_set/dir00007/class0_4", "keep",
         "file_set/dir00007/class0_4", 512},
        {"get, script without ?", 0.49, 12, 1, 4, "/cgi/get", 1, "/cgi/get?/file_set/dir00012/class1_4", "keep",
         "file_set/dir00012/class1_4", 5120},
        {"get, script ending in ?", 0.4, 12, 1, 4, "/cgi/get?", 1, "/cgi/get?/file_set/dir00012/class1_4", "keep",
         "file_set/dir00012/class1_4", 5120},
        {"cookie", 0.25, 7, 0, 4, "/cgi/cookie", 3, "/cgi/cookie?/file_set/dir00007/class0_4", "keep",
         "file_set/dir00007/class0_4", 512},
        {"cgi", 0.375, 7, 0, 4, "/cgi/cgi?a=b&", 4, "/cgi/cgi?a=b&/file_set/dir00007/class0_4", "keep",
         "file_set/dir00007/class0_4", 512},
        {"post with query", 0.125, 12, 1, 4, "/post?x=1", 2, "/post",
         "urlroot=x=1/file_set/&dir=00012&class=1&num=4&client=", "file_set/dir00012/class1_4", 5120},
        {"post without query", 0.01, 7, 0, 4, "/post", 2, "/post", "urlroot=/file_set/&dir=00007&class=0&num=4&client=",
         "file_set/dir00007/class0_4", 512},
        {"class 3 file 8", 0.7, 99999, 3, 8, "r", 0, "r/file_set/dir99999/class3_8", "keep",
         "file_set/dir99999/class3_8", 1024000 * 9 / 10},
        {"dir of six digits", 0.9, 123456, 1, 4, "r", 0, "r/file_set/dir123456/class1_4", "keep",
         "file_set/dir123456/class1_4", 5120},
        {"negative dir", 0.9, -3, 1, 4, "r", 0, "r/file_set/dir-0003/class1_4", "keep", "file_set/dir-0003/class1_4",
         5120},
        {"root too long", 0.9, 12, 1, 4, long_root.c_str(), 0, long_url.c_str(), "keep", "file_set/dir00012/class1_4",
         5120},
    };
    for (const UrlCase& c : cases) {
        Workload load{};
        load.dynamic_fraction = 0.5;
        load.post_fraction = load.cookie_fraction = load.cgi_fraction = 0.125;
        char* s = const_cast<char*>(c.script);
        load.url_root = load.dynamic_url = load.dyn_get_script_url = load.dyn_cookie_script_url =
            load.dyn_cgi_script_url = s;
        UrlEntry* held = static_cast<UrlEntry*>(calloc(1, sizeof(UrlEntry)));
        held->post_body = strdup("keep");
        held->post_body_capacity = 5;
        UrlEntry& e = *held;
        url_entry_fill(&e, &load, c.klass, c.dir, c.file, c.x);
        EXPECT_EQ(e.dynamic, c.kind) << c.what;
        EXPECT_STREQ(e.url, c.url) << c.what;
        EXPECT_STREQ(e.post_body, c.post_body) << c.what;
        EXPECT_STREQ(e.path, c.path) << c.what;
        EXPECT_EQ(e.size, c.size) << c.what;
        EXPECT_EQ(e.klass, c.klass);
        EXPECT_EQ(e.dir, c.dir);
        EXPECT_EQ(e.file, c.file);
        url_entry_free(held);
    }
}

TEST_F(Deck, DrawOrderIsReproducibleFromTheSeed) {
    state.open(10, 4, 20, 2);
    define("a 0.3 b 0.7", "0.5", "0.2", "0.2", "0.2");
    GeneratorCaches g(cs(), 4);
    std::vector<std::string> got;
    for (int i = 0; i < 10; i++) {
        UrlEntry* e = get_url_entry(&g.gen);
        ASSERT_NE(e, nullptr);
        char text[128];
        snprintf(text, sizeof text, "%s class=%d dir=%d file=%d", e->dynamic == 0 ? "static" : "dynamic", e->klass,
                 e->dir, e->file);
        got.push_back(text);
        release_url_entry(&g.gen, e);
    }
    // Seed 2, deck size 10, a cache of 4: the first deck, in the order of
    // use.  Three entries of class 0 and seven of class 1, whatever the order.
    const std::vector<std::string> golden = {
        "dynamic class=1 dir=18 file=2", "dynamic class=0 dir=2 file=6", "static class=1 dir=17 file=4",
        "dynamic class=1 dir=0 file=1",  "static class=1 dir=13 file=8", "static class=1 dir=0 file=7",
        "static class=0 dir=3 file=8",   "static class=1 dir=10 file=8", "dynamic class=1 dir=4 file=4",
        "dynamic class=0 dir=5 file=5",
    };
    EXPECT_EQ(got, golden);
}

TEST_F(Deck, FirstCallGeneratesTwoDecksThenNoneUntilTheDeckIsEmpty) {
    state.open(100, 10);
    define("a 0.5 b 0.5");
    GeneratorCaches g(cs(), 10);
    EXPECT_EQ(cs()->deck.count, 0);
    EXPECT_EQ(cs()->next_deck.count, 0);

    UrlEntry* first = get_url_entry(&g.gen);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cs()->deck.count, 90);
    EXPECT_EQ(cs()->next_deck.count, 100);
    EXPECT_EQ(g.gen.url_cache.count, 9);
    EXPECT_EQ(cs()->free_entries.count, 0);
    EXPECT_EQ(cs()->deck_generating, 0);
    release_url_entry(&g.gen, first);

    // Only a generation draws from the run seed here.
    const int32_t seed_after = cs()->rng.load();
    const std::vector<UrlEntry*> spare(cs()->next_deck.entries, cs()->next_deck.entries + 100);
    for (int i = 1; i < 100; i++) {
        UrlEntry* e = get_url_entry(&g.gen);
        ASSERT_NE(e, nullptr);
        release_url_entry(&g.gen, e);
    }
    EXPECT_EQ(cs()->rng.load(), seed_after);
    EXPECT_EQ(cs()->deck.count, 0);
    EXPECT_EQ(std::vector<UrlEntry*>(cs()->next_deck.entries, cs()->next_deck.entries + 100), spare);

    // The 101st request swaps the spare in and generates a new spare from
    // the entries handed back.
    UrlEntry* e = get_url_entry(&g.gen);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(cs()->rng.load(), seed_after);
    EXPECT_EQ(cs()->deck.count, 90);
    EXPECT_EQ(cs()->next_deck.count, 100);
    EXPECT_TRUE(std::find(spare.begin(), spare.end(), e) != spare.end());
    release_url_entry(&g.gen, e);
}

TEST_F(Deck, FullFreeCacheReleasesTheEntry) {
    state.open(20, 3);
    define("a 0.5 b 0.5");
    GeneratorCaches g(cs(), 3);
    std::vector<UrlEntry*> held;
    for (int i = 0; i < 4; i++) held.push_back(get_url_entry(&g.gen));
    for (UrlEntry* e : held) release_url_entry(&g.gen, e);
    // Three fit; the fourth was released.
    ASSERT_EQ(g.gen.free_cache.count, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(g.gen.free_cache.entries[i], held[i]);
    release_url_entry(&g.gen, nullptr);   // nothing to hand back
    EXPECT_EQ(g.gen.free_cache.count, 3);
}

TEST_F(Deck, FullPoolReleasesTheSurplusOfAReturningCache) {
    state.open(20, 4);
    define("a 0.5 b 0.5");
    GeneratorCaches g(cs(), 4);
    std::vector<UrlEntry*> used;
    for (int i = 0; i < 4; i++) used.push_back(get_url_entry(&g.gen));
    ASSERT_EQ(g.gen.url_cache.count, 0);
    for (UrlEntry* e : used) release_url_entry(&g.gen, e);
    ASSERT_EQ(g.gen.free_cache.count, 4);

    // Fill the pool up to its capacity (2 x deck size).
    UrlDeck* pool = &cs()->free_entries;
    ASSERT_EQ(pool->capacity, 40);
    while (pool->count < pool->capacity) {
        pool->entries[pool->count++] = static_cast<UrlEntry*>(calloc(1, sizeof(UrlEntry)));
    }
    const std::vector<UrlEntry*> before(pool->entries, pool->entries + pool->count);

    const int32_t deck_before = cs()->deck.count;
    UrlEntry* e = get_url_entry(&g.gen);   // deck not empty: no generation
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(g.gen.free_cache.count, 0);
    EXPECT_EQ(pool->count, 40);
    EXPECT_EQ(std::vector<UrlEntry*>(pool->entries, pool->entries + pool->count), before);
    EXPECT_EQ(cs()->deck.count, deck_before - 4);
    release_url_entry(&g.gen, e);
}

// Probabilities summing below 1 leave slots unfilled; their entries stay
// in the pool for the next generation instead of piling up.
TEST_F(Deck, PartialDeckKeepsItsUnusedEntries) {
    state.open(100, 10);
    define("a 0.25 b 0.25");
    GeneratorCaches g(cs(), 10);
    UrlEntry* e = get_url_entry(&g.gen);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cs()->deck.count, 40);
    EXPECT_EQ(cs()->next_deck.count, 50);
    EXPECT_EQ(cs()->free_entries.count, 50);
    release_url_entry(&g.gen, e);

    std::set<UrlEntry*> seen;
    for (int i = 0; i < 50 * 60; i++) {
        UrlEntry* d = get_url_entry(&g.gen);
        ASSERT_NE(d, nullptr);
        seen.insert(d);
        release_url_entry(&g.gen, d);
    }
    // 100 entries in the two decks, the rest cycling through the pool and
    // the cache: nothing is allocated anew generation after generation.
    EXPECT_LE(seen.size(), 150u);
    EXPECT_LE(cs()->free_entries.count, cs()->free_entries.capacity);
}

TEST_F(Deck, WorkloadWithoutClassesYieldsNoEntryInsteadOfHanging) {
    state.open(10, 5);
    GeneratorCaches g(cs(), 5);
    EXPECT_EQ(get_url_entry(&g.gen), nullptr);
    EXPECT_EQ(get_url_entry(&g.gen), nullptr);
    EXPECT_EQ(cs()->deck_generating, 0);
    // A workload given afterwards is used at once.
    define("a 0.5 b 0.5");
    UrlEntry* e = get_url_entry(&g.gen);
    ASSERT_NE(e, nullptr);
    release_url_entry(&g.gen, e);
}

// Only the four classes with a file size reach a deck, whatever the
// workload holds.
TEST_F(Deck, ClassesBeyondTheSizeTableNeverReachADeck) {
    state.open(100, 10);
    Workload* w = &cs()->load;
    for (int i = 0; i < 6; i++) {
        w->classes[i] = static_cast<WorkloadClass*>(calloc(1, sizeof(WorkloadClass)));
        w->classes[i]->name = strdup("c");
        w->classes[i]->index = i;
        w->classes[i]->probability = 1.0 / 6;
    }
    w->num_classes = 6;
    GeneratorCaches g(cs(), 10);
    for (int i = 0; i < 300; i++) {
        UrlEntry* e = get_url_entry(&g.gen);
        ASSERT_NE(e, nullptr);
        EXPECT_LT(e->klass, 4);
        release_url_entry(&g.gen, e);
    }
}

TEST(DeckStorage, InitAndRelease) {
    UrlDeck deck;
    url_deck_init(&deck, 5);
    EXPECT_EQ(deck.count, 0);
    EXPECT_EQ(deck.capacity, 5);
    ASSERT_NE(deck.entries, nullptr);
    for (int i = 0; i < 3; i++) deck.entries[deck.count++] = static_cast<UrlEntry*>(calloc(1, sizeof(UrlEntry)));
    url_deck_release(&deck);   // releases the three entries and the array
    EXPECT_EQ(deck.entries, nullptr);
    EXPECT_EQ(deck.count, 0);
    EXPECT_EQ(deck.capacity, 0);
}

}  // namespace
