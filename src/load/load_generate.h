// Load-generator threads, the request deck with URL generation, and request
// execution with timing and statistics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "abstract.h"

struct ClientState;
struct Workload;
struct Thread;
struct http_info;
struct GenInsight;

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

// The longest text of an entry, with its terminating zero: a longer one is
// cut there.
constexpr int32_t URL_TEXT_SIZE = 256;

// One request of a deck.  Its three texts are sized by need: a generation
// grows a text (never shrinks it) when it needs more room, so that an entry
// that has carried each kind of request of the workload once allocates
// nothing more.  An entry made with calloc has no texts yet.
struct UrlEntry {
    int32_t klass;     // "class": index of the workload class
    int32_t file;      // 0..8
    int32_t dir;       // 0..max_dir-1
    int32_t dynamic;   // 0 static, 1 dynamic GET, 2 POST, 3 cookie GET, 4 CGI GET
    int32_t size;      // expected file size
    uint16_t path_capacity;        // bytes of path, url and post_body
    uint16_t url_capacity;
    uint16_t post_body_capacity;   // with room for the user number behind the form data
    char* path;
    char* url;
    char* post_body;   // a request that is no POST keeps what the entry last carried
};

// Releases an entry and its texts.
void url_entry_free(UrlEntry* entry);

// A stack of entry references.
struct UrlDeck {
    int32_t count;
    int32_t capacity;
    UrlEntry** entries;
};

// Classes a generator counts operations in: the deck holds requests of the
// first DECK_CLASSES classes only (below), so a workload's further classes
// never have an operation and report zeros.
constexpr int32_t GENERATOR_CLASSES = 4;

struct LoadGenerator {
    LoadGenerator* next;
    ClientState* cs;
    Thread* thread;
    http_info* http;
    int32_t index;
    UrlDeck url_cache;
    UrlDeck free_cache;
    ClassStats class_stats[GENERATOR_CLASSES];
    int32_t rampdown_done;   // this generator has made its RAMPDOWN operation
    uint32_t operations;     // operations made, for the stack trim (load_generate.cpp)
    GenInsight* insight;     // histograms, causes, handshakes (run_insight.h); set by INIT
    // A generator with a thread of its own, in a run of more generators
    // than processors, is lean (load_generate_op.cpp): it does without a
    // thread cache while it sleeps off line-speed debts, and gives its SSL
    // object back for each sleep.
    int32_t lean;
    int32_t thread_cache;    // a lean generator's thread cache is on
    int32_t fiber;           // runs as a fiber on a carrier thread (fiber.h), never lean
    int32_t busy_streak;     // its operations in a row without a pacing sleep
    // The socket its connection blocks on (HT.h), which stop_generators
    // shuts down: a generator waits for the server inside its reads and
    // writes, not in a poll beside the stop event.
    SocketWatch socket_watch;
};

// Class base sizes (bytes) of classes 0..3, and the Zipf-index-to-file order.
// Only the classes of this table have files: a workload of more classes is
// refused by the workload commands, and a deck never holds them.
constexpr int32_t DECK_CLASSES = 4;
static_assert(DECK_CLASSES <= GENERATOR_CLASSES, "every class a deck holds has its statistics");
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
// request into a deck (no classes, or probabilities that fill no slot):
// WORKLOAD99 refuses such a workload and INIT can refuse it with
// workload_check_classes, but a connection may run without any workload
// given, or a WORKLOAD file that fails at its first lines can leave no class
// during a run.  The caller then has nothing to request.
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
// Stack of a load-generator thread (behind a guard page).  The deepest use
// measured is far below it (bench/RESULTS.md, "Memory per generator"); the
// rest is margin for the C library's name resolution, which may put up to
// 64 KiB on the stack.
constexpr size_t LOAD_GENERATOR_STACK_BYTES = 256 * 1024;

// A run of more than FIBER_RUN_GENERATORS generators runs them as fibers on
// a few carrier threads (fiber.h) instead of one thread each.  A paced
// generator mostly waits; as a thread it is woken once or more for every
// operation, each time on a processor that was idle and has to warm up,
// which costs a paced operation about half again what it costs unpaced
// (bench/RESULTS.md, "Generators as fibers").  A carrier wakes for all its
// fibers that are due at once, and the busier it is, the less often it
// sleeps at all.  Paced, a carrier takes GENERATORS_PER_CARRIER
// generators: at 448 kbit/s and replies of 10 to 90 KiB (the benchmark's
// scale section) it is then busy under half the time, and its fibers'
// measured times are those of fibers on twice as many carriers, while on
// half as many they grow (bench/RESULTS.md).  Unpaced, every processor
// gets a carrier.  Never more carriers than processors the process may run
// on.
constexpr int32_t FIBER_RUN_GENERATORS = 256;
constexpr int32_t GENERATORS_PER_CARRIER = 1000;
// The carrier threads of a run of `generators` at the user line speed
// `line_speed` (bytes per second; 0 or less: unpaced): 0 for a thread per
// generator.
int32_t run_carriers(int32_t generators, double line_speed);

// ---- pieces of an operation, for the generator and its tests ---------------

// The user number a generator's cookies and form data carry:
// generator_count x client_num + index + 10000 (32-bit, wrapping).
int32_t generator_user_number(const ClientState* cs, const LoadGenerator* gen);
// Requests a new connection may carry.  K = requests_per_keepalive: with K 0
// (or less) no keep-alive and no draw; with a connection still open
// (connect != 0) the current count unchanged and no draw; otherwise one draw
// of r in 0..9999 decides (pct_keepalive x 100 >= r) and a second one picks
// K div 2 .. K div 2 + K.
int32_t keepalive_count(int32_t requests_per_keepalive, double pct_keepalive, int32_t connect, int32_t current,
                        std::atomic<int32_t>* rng);
// Adds one good operation of `bytes` bytes that took elapsed_ms (after the
// pacing sleep) to c; returns its rate in bytes per second.
double class_stats_add_good(ClassStats* c, int32_t bytes, double elapsed_ms, double speed_limit);
// Milliseconds slept for a pacing debt of sleep_time ms: its whole part
// (0 for no debt).
int64_t pacing_whole_ms(double sleep_time);

// Ends what the generators of cs are doing: an operation under way (a
// connect, a read, a pacing sleep) returns at once.  With for_good they also
// end after it (stop_flag, set under state_mutex once INIT has made it), as
// when the connection closes; without, they go on by the run state that the
// caller has just moved (RESET, SHUTDOWN).
void stop_generators(ClientState* cs, bool for_good);

// Lets the generators of cs that wait in SYNC see the new run state at once
// (the control thread calls it after moving the state out of SYNC).
// Generators also notice the connection closing, or a RESET, while they wait.
void open_start_gate(ClientState* cs);
