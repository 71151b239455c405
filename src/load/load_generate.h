// Load-generator threads, the request deck with URL generation, and request
// execution with timing and statistics.
#pragma once

#include <cstdint>

struct ClientState;
struct Thread;
struct http_info;

// Statistics of one generator for one class.
struct ClassStats {
    double rate;
    double rate2;
    double aggregate_bytes;
    int32_t slow_rate;
    double time;
    double time2;
    int32_t good;
    int32_t bad;
    int32_t post;
};

constexpr int32_t URL_TEXT_SIZE = 256;

// One request of a deck.
struct UrlEntry {
    int32_t klass;     // "class": index of the workload class
    int32_t file;      // 0..8
    int32_t dir;       // 0..max_dir-1
    int32_t dynamic;   // 0 static, 1 dynamic GET, 2 POST, 3 cookie GET, 4 CGI GET
    int32_t size;      // expected file size
    char path[URL_TEXT_SIZE];
    char url[URL_TEXT_SIZE];
    char post_body[URL_TEXT_SIZE];
};

// A stack of entry references.
struct UrlDeck {
    int32_t count;
    int32_t capacity;
    UrlEntry** entries;
};

struct LoadGenerator {
    LoadGenerator* next;
    ClientState* cs;
    Thread* thread;
    http_info* http;
    int32_t index;
    UrlDeck url_cache;
    UrlDeck free_cache;
    ClassStats class_stats[100];
    int32_t rampdown_done;   // this generator has made its RAMPDOWN operation
};

// Class base sizes (bytes) of classes 0..3, and the Zipf-index-to-file order.
extern const int32_t class_base_size[4];
extern const int32_t file_order[9];

// Deck storage of a new connection (capacity deck_size / 2 x deck_size).
void url_deck_init(UrlDeck* deck, int32_t capacity);
// Releases the entries of the deck and then its storage.
void url_deck_release(UrlDeck* deck);

UrlEntry* get_url_entry(LoadGenerator* gen);
void release_url_entry(LoadGenerator* gen, UrlEntry* entry);
void generate_deck(ClientState* cs);

int workload_op(LoadGenerator* gen);
void* load_generator(void* generator);
