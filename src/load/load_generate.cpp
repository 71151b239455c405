// The load-generator thread: follows its connection's run state, makes
// operations while the run is on, and files its statistics when it ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <mutex>

#include "HT.h"
#include "abstract.h"
#include "allocator.h"
#include "client_config.h"
#include "client_state.h"
#include "fiber.h"
#include "load_generate.h"
#include "util.h"

// ---- waiting for the start of the run --------------------------------------
//
// Generators in SYNC wait here until the control thread moves the state on.
// The wait also ends, within START_WAIT_SLICE, when the connection is being
// closed or was reset, so that a run that never starts cannot keep its
// generators (and with them the connection and the process) alive.  The
// control thread never holds anything while a generator waits.  The pair
// is never destroyed: a generator may still wait here while the process
// ends through a fatal error.
static std::mutex& start_mutex = *new std::mutex();
static std::condition_variable& start_moved = *new std::condition_variable();
constexpr int START_WAIT_SLICE_MS = 200;
constexpr std::chrono::milliseconds START_WAIT_SLICE(START_WAIT_SLICE_MS);

void open_start_gate(ClientState* cs) {
    {
        // One condition serves every connection; each waiter checks its own.
        std::lock_guard<std::mutex> guard(start_mutex);
        start_moved.notify_all();
    }
    // Generators that are fibers wait at their carriers' gate instead.
    if (cs->carriers) carrier_pool_open_gate(cs->carriers);
}

void stop_generators(ClientState* cs, bool for_good) {
    if (for_good && cs->state_mutex) {
        ChildLockGuard guard(cs->state_mutex);
        cs_word_store(&cs->stop_flag, 1);
    }
    event_set(cs->stop_event);
    // What a generator is blocked on ends now; one that holds its next
    // socket after this sees the event.  The list changes only on the
    // connection's control thread, which is the caller.
    for (LoadGenerator* gen = cs->generators; gen; gen = gen->next) socket_watch_end(&gen->socket_watch);
}

static void wait_for_start(ClientState* cs) {
    log_flush_pending();  // the generator's lines are written before it waits
    if (on_fiber()) {
        // A fiber must not hold its carrier in a condition wait.  The gate's
        // count is read before the state: an opening after it ends the wait
        // at once.
        const uint32_t openings = carrier_pool_gate_openings(cs->carriers);
        if (cs_word_load(&cs->run_state) != CS_SYNC || cs_word_load(&cs->stop_flag) != 0) return;
        fiber_gate_wait(openings, START_WAIT_SLICE_MS);
        return;
    }
    std::unique_lock<std::mutex> lock(start_mutex);
    start_moved.wait_for(lock, START_WAIT_SLICE,
                         [cs] { return cs_word_load(&cs->run_state) != CS_SYNC || cs_word_load(&cs->stop_flag) != 0; });
}

// After its one RAMPDOWN operation a generator looks at the state again
// this often until SHUTDOWN (or the stop) comes, instead of spinning.
constexpr int RAMPDOWN_POLL_MS = 10;

static void idle_pause(ClientState* cs) {
    Event* stop = thread_context()->stop_event;
    if (stop) {
        event_wait(stop, RAMPDOWN_POLL_MS);
    } else {
        sleep_ms(RAMPDOWN_POLL_MS);
    }
}

static void log_identity(LoadGenerator* gen) {
    log_printf(LOG_CONTROL, "gen=%08x, gen->cs=%08x\n", (unsigned)(uintptr_t)gen, (unsigned)(uintptr_t)gen->cs);
}

static void release_cache(UrlDeck* cache, const char* message) {
    while (cache->count > 0) {
        log_printf(LOG_CONTROL, "%s", message);
        url_entry_free(cache->entries[--cache->count]);
        cache->entries[cache->count] = nullptr;
    }
}

// A generator's first operation makes its full handshake, the deepest call
// of its run; its stack is trimmed after it, and after every
// STACK_TRIM_EVERY operations (a new session's handshake, a deck
// generation, a long log line reach as deep), so that it keeps only the
// pages its usual operations touch.
constexpr uint32_t STACK_TRIM_EVERY = 64;

static void make_operation(LoadGenerator* gen) {
    workload_op(gen);
    ++gen->operations;
    if (gen->operations == 1 || gen->operations % STACK_TRIM_EVERY == 0) thread_stack_trim();
}

void* load_generator(void* generator) {
    LoadGenerator* gen = static_cast<LoadGenerator*>(generator);
    ClientState* cs = gen->cs;
    ThreadContext* tc = thread_context();

    // A lean generator starts without a thread cache (load_generate.h).  A
    // fiber is never lean: its thread cache is its carrier's, and keeping
    // its SSL object through its sleeps costs it less than a new object
    // after each (bench/RESULTS.md, "Generators as fibers"); it closes only
    // the finished socket before it sleeps.
    gen->fiber = on_fiber() ? 1 : 0;
    gen->lean = !gen->fiber && !allocator_thread_cache_pays(cs->generator_count) ? 1 : 0;
    gen->thread_cache = gen->lean ? 0 : 1;
    gen->busy_streak = 0;
    if (gen->lean) allocator_thread_cache(false);
    // A lean thread of a small run allocates from an arena of its own
    // (allocator.h).  Without a cache it takes its blocks one by one, and on
    // a shared arena they would lie between those of the other threads;
    // its connection's records then share no cache line with another
    // generator's.  A thread with a cache from its start takes its blocks
    // in batches and shares the arena at little cost.
    const int32_t arena = gen->lean && allocator_own_arena_pays(cs->generator_count) ? allocator_own_arena_take() : -1;

    // 1. The generator's own log file, created (or truncated) now and
    // written line by line without holding it open.
    char name[64];
    snprintf(name, sizeof name, "%s.cs%d.gen%d", "log", cs->id, gen->index);
    if (log_name_create(name)) tc->log_name = name;

    log_identity(gen);
    {
        ChildLockGuard guard(cs->state_mutex);
        // Stored as a word: QUERY reads it without the lock.
        cs_word_store(&cs->active_generators, cs->active_generators + 1);
    }

    int32_t cache_size = cs->config ? cs->config->deck_cache_size : 10;
    url_deck_init(&gen->url_cache, cache_size);
    url_deck_init(&gen->free_cache, cache_size);
    log_identity(gen);

    // An empty SERVER leaves the Host header to the URL's host.
    gen->http = http_method(cs->server_name[0] ? cs->server_name : nullptr);
    if (!gen->http) fatal_printf("load_generator: Can't allocate http structure!\n");
    // The run's TLSPROTO context, which the connection keeps until the next INIT.
    if (cs->run_tls_ctx) gen->http->ctx = cs->run_tls_ctx;
    // The connection keeps its record buffers while the generator works and
    // gives them back before each pacing sleep and after its RAMPDOWN
    // operation (load_generate_op.cpp): a generator that reads its reply
    // in several records would otherwise take its read buffer anew for each.
    gen->http->keep_record_buffers = 1;
    gen->http->watch = &gen->socket_watch;
    tc->stop_event = cs->stop_event;

    for (bool running = true; running;) {
        log_identity(gen);
        if (cs_word_load(&cs->stop_flag)) break;
        switch (cs_word_load(&cs->run_state)) {
        case CS_SETUP:
            // Only a RESET brings a live run back to SETUP: the run is over.
            log_printf(LOG_CONTROL, "CS_SETUP while load generator running!\n");
            running = false;
            break;
        case CS_SYNC:
            wait_for_start(cs);
            break;
        case CS_RAMPUP:
            log_printf(LOG_CONTROL, "Rampup\n");
            make_operation(gen);
            break;
        case CS_RUN:
            log_printf(LOG_CONTROL, "Run\n");
            make_operation(gen);
            break;
        case CS_RAMPDOWN:
            log_printf(LOG_CONTROL, "Rampdown\n");
            if (!gen->rampdown_done) {
                gen->rampdown_done = 1;
                gen->http->connect = 0;  // the last operation opens a connection of its own
                make_operation(gen);
                HT_release_record_buffers(gen->http);  // it only waits from now on
            } else {
                idle_pause(cs);
            }
            break;
        case CS_SHUTDOWN:
            log_printf(LOG_CONTROL, "Shutdown\n");
            running = false;
            break;
        case CS_RESULT:
            // RESULT comes only after every generator has ended; one that is
            // still here has nothing left to do.
            running = false;
            break;
        default:
            idle_pause(cs);
            break;
        }
    }

    log_identity(gen);
    release_cache(&gen->free_cache, "freeing_free_cache_entry\n");
    release_cache(&gen->url_cache, "freeing_url_cache_entry\n");
    log_printf(LOG_CONTROL, "freeing_free_cache_deck\n");
    free(gen->free_cache.entries);
    gen->free_cache.entries = nullptr;
    gen->free_cache.capacity = 0;
    log_printf(LOG_CONTROL, "freeing_url_cache_deck\n");
    free(gen->url_cache.entries);
    gen->url_cache.entries = nullptr;
    gen->url_cache.capacity = 0;
    http_free(gen->http);
    gen->http = nullptr;

    {
        // INIT replaces the results table only while no generator of the
        // connection is active, so the table here is the one this
        // generator's run allocated.  The row's further classes stay zero.
        ChildLockGuard guard(cs->state_mutex);
        if (cs->results && gen->index >= 0 && gen->index < cs->results_rows) {
            memcpy(&cs->results[(size_t)gen->index * MAX_CLASSES], gen->class_stats, sizeof gen->class_stats);
        }
        cs_word_store(&cs->active_generators, cs->active_generators - 1);
    }

    tc->stop_event = nullptr;
    log_name_release();
    allocator_own_arena_give(arena);
    return nullptr;
}

// The processors the process may run on.
static int32_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int32_t)n : 1;
}

int32_t run_carriers(int32_t generators, double line_speed) {
    if (generators <= FIBER_RUN_GENERATORS) return 0;
    const int32_t processors = usable_processors();
    int32_t carriers = processors;
    if (line_speed > 0.0) carriers = (generators + GENERATORS_PER_CARRIER - 1) / GENERATORS_PER_CARRIER;
    return carriers < processors ? carriers : processors;
}
