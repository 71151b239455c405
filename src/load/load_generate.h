// Load-generator threads, the request deck with URL generation, and request
// execution with timing and statistics.
#pragma once

#include <cstdint>

struct ClientState;
struct Workload;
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
// Only the classes of this table have files: a workload of more classes is
// refused by the workload commands, and a deck never holds them.
constexpr int32_t DECK_CLASSES = 4;
extern const int32_t class_base_size[DECK_CLASSES];
extern const int32_t file_order[9];

// Room a POST's form data keeps behind its "client=" for the user number
// appended at each use (a signed 32-bit number in decimal).
constexpr int32_t POST_USER_NUMBER_ROOM = 11;

// Deck storage of a new connection (capacity deck_size / 2 x deck_size).
void url_deck_init(UrlDeck* deck, int32_t capacity);
// Releases the entries of the deck and then its storage.
void url_deck_release(UrlDeck* deck);

// The generator's next request.  None only when the workload puts no
// request into a deck (no classes, or probabilities that fill no slot); the
// workload commands refuse such a workload, so this is seen only when one
// was never given.
UrlEntry* get_url_entry(LoadGenerator* gen);
// Hands a used entry back (into the free cache, or released when it is full).
void release_url_entry(LoadGenerator* gen, UrlEntry* entry);
void generate_deck(ClientState* cs);

// Number of entries a deck of this capacity holds for the workload's class
// probabilities (0: the deck stays empty).
int32_t workload_deck_entries(const Workload* load, int32_t capacity);
// Fills an entry for the given class, directory, file and kind draw x:
// size, path, and by x the kind, url and post_body.
void url_entry_fill(UrlEntry* entry, const Workload* load, int32_t klass, int32_t dir, int32_t file, double x);

int workload_op(LoadGenerator* gen);
void* load_generator(void* generator);
