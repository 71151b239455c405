// One operation of a load generator: the next request of the deck, the
// keep-alive decision, the HTTP operation, the pacing sleep and the
// per-class statistics of the measured interval.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HT.h"
#include "HTFormat.h"
#include "abstract.h"
#include "allocator.h"
#include "client_state.h"
#include "load_workload.h"
#include "load_generate.h"
#include "random.h"
#include "run_insight.h"
#include "util.h"

// How long a generator waits before it asks again when the workload puts
// no request into a deck (no workload was given before the run).
constexpr int NO_REQUEST_PAUSE_MS = 100;

int32_t generator_user_number(const ClientState* cs, const LoadGenerator* gen) {
    // Formed in 64 bits and cut to 32, so that absurd settings wrap instead
    // of overflowing.
    int64_t n = (int64_t)cs->generator_count * (int64_t)cs->client_num + (int64_t)gen->index + 10000;
    return (int32_t)(uint32_t)(uint64_t)n;
}

int32_t keepalive_count(int32_t requests_per_keepalive, double pct_keepalive, int32_t connect, int32_t current,
                        std::atomic<int32_t>* rng) {
    const int32_t k = requests_per_keepalive;
    if (k <= 0) return 0;
    if (connect != 0) return current;
    int32_t r = random_int(rng) % 10000;
    if (pct_keepalive * 100.0 >= (double)r) {
        // Formed in 64 bits: K div 2 + K passes the 32-bit range for a K
        // above 1431655765; such a connection carries 2^31 - 1 requests.
        int64_t n = (int64_t)(k / 2) + (int64_t)(random_real(rng) * ((double)k + 1.0));
        return n > INT32_MAX ? INT32_MAX : (int32_t)n;
    }
    return 0;
}

double class_stats_add_good(ClassStats* c, int32_t bytes, double elapsed_ms, double speed_limit) {
    double seconds = elapsed_ms * 0.001;
    double rate = seconds > 0.0 ? (double)bytes / seconds : 0.0;
    log_printf(LOG_HTTP, "workload_op: bit rate of this Op : %.1f bytes/sec\n", rate);
    if (rate < speed_limit) c->slow_rate += 1;
    c->aggregate_bytes += (double)bytes;
    c->time += elapsed_ms;
    c->time2 += elapsed_ms * elapsed_ms;
    c->good += 1;
    c->rate += rate;
    c->rate2 += rate * rate;
    return rate;
}

// Puts the user number behind the form data's last "client=", so that an
// entry used again carries one number, not a row of them.
static void append_user_number(UrlEntry* entry, int32_t user) {
    char* body = entry->post_body;
    size_t at = strlen(body);
    for (char* p = strstr(body, "client="); p; p = strstr(p + 1, "client=")) at = (size_t)(p - body) + 7;
    snprintf(body + at, entry->post_body_capacity - at, "%d", user);
}

int64_t pacing_whole_ms(double sleep_time) { return sleep_time > 0.0 ? (int64_t)sleep_time : 0; }

// Sleeps the pacing debt; false when the thread's stop event ended the sleep.
static bool pacing_sleep(double sleep_time) {
    int64_t ms = pacing_whole_ms(sleep_time);
    if (ms <= 0) return true;
    Event* stop = thread_context()->stop_event;
    if (!stop) {
        sleep_ms(ms);
        return true;
    }
    // A long debt (a large file at a slow line) must not keep a generator
    // that is told to stop.
    while (ms > 0) {
        int part = ms > 1000000 ? 1000000 : (int)ms;
        if (event_wait(stop, part)) return false;
        ms -= part;
    }
    return true;
}

// A lean generator (load_generate.h) that works back to back, unpaced,
// gets a thread cache after this many operations in a row without a pacing
// sleep; the next sleep takes it away again.  The streak keeps a run whose
// debts are sometimes nothing from making and dropping a cache each time.
constexpr int32_t LEAN_BUSY_OPERATIONS = 8;

// Before a lean generator's pacing sleep: its thread cache and its closed
// connection's SSL object are memory it does not use while it sleeps.
static void lean_before_sleep(LoadGenerator* gen) {
    gen->busy_streak = 0;
    if (gen->thread_cache) {
        allocator_thread_cache(false);
        gen->thread_cache = 0;
    }
    HT_release_idle_ssl(gen->http);
}

static void lean_after_busy_operation(LoadGenerator* gen) {
    if (gen->thread_cache || ++gen->busy_streak < LEAN_BUSY_OPERATIONS) return;
    allocator_thread_cache(true);
    gen->thread_cache = 1;
}

static bool stop_requested() {
    Event* stop = thread_context()->stop_event;
    return stop && event_is_set(stop);
}

// A stop that ends the run in order (SHUTDOWN, by the schedule or by
// DOSHUTDOWN) keeps what the run measured; RESET (the state is back at
// SETUP) and the closing of the connection (TERMINATE and a console break
// close every connection) discard the run.
static bool run_discarded(ClientState* cs) {
    return cs_word_load(&cs->stop_flag) != 0 || cs_word_load(&cs->run_state) != CS_SHUTDOWN;
}

int workload_op(LoadGenerator* gen) {
    ClientState* cs = gen->cs;
    http_info* http = gen->http;
    Workload* load = &cs->load;

    UrlEntry* entry = get_url_entry(gen);
    if (!entry) {
        // Nothing to request: wait a moment (or for the stop) instead of
        // spinning on the deck.
        Event* stop = thread_context()->stop_event;
        if (stop) {
            event_wait(stop, NO_REQUEST_PAUSE_MS);
        } else {
            sleep_ms(NO_REQUEST_PAUSE_MS);
        }
        return -1;
    }
    http_request* request = http->request;
    request->expect_size = entry->size;
    request->path = entry->path;

    const bool was_run = cs_word_load(&cs->run_state) == CS_RUN;

    int32_t ka = keepalive_count(load->requests_per_keepalive, load->pct_keepalive, http->connect, request->keepalive,
                                 &cs->rng);

    HTInputSocket* input = http->input;
    const double t0 = clock_now_ms();
    request->run = &cs->http_view;
    input->rated_time = t0;
    input->sleep_time = 0.0;
    input->total_bytes = 0;
    input->line_speed = load->user_line_speed * 0.001;

    const int32_t klass = (entry->klass >= 0 && entry->klass < GENERATOR_CLASSES) ? entry->klass : -1;
    // What this operation adds to the HTTP client's connection counters.
    const uint32_t connections_before = http->connections_opened;
    const uint32_t full_before = http->handshakes_full;
    const uint32_t resumed_before = http->handshakes_resumed;
    int result;
    switch (entry->dynamic) {
    case 2:  // POST
        request->dynamic = 2;
        request->user_id = generator_user_number(cs, gen);
        append_user_number(entry, request->user_id);
        result = http_execute(http, 3, entry->url, entry->post_body, ka, cs->abortive_close, -1, 1, cs->http_level);
        if (klass >= 0) gen->class_stats[klass].post += 1;
        insight_record_post(gen->insight, klass);
        break;
    case 3:  // GET with the user's cookie
        request->dynamic = 3;
        request->user_id = generator_user_number(cs, gen);
        result = http_execute(http, 1, entry->url, entry->post_body, ka, cs->abortive_close, -1, 1, cs->http_level);
        break;
    default:  // static, dynamic and CGI GET
        request->dynamic = entry->dynamic;
        request->user_id = 0;
        result = http_execute(http, 1, entry->url, entry->post_body, ka, cs->abortive_close, -1, 1, cs->http_level);
        break;
    }

    if (stop_requested()) {
        release_url_entry(gen, entry);
        return -1;
    }

    const bool counted = was_run && cs_word_load(&cs->run_state) == CS_RUN && klass >= 0;

    double elapsed = 0.0;
    const bool sleeps = result == 1 && pacing_whole_ms(input->sleep_time) > 0;
    if (result == 1) {
        elapsed = clock_now_ms() - t0;
        log_printf(LOG_HTTP, "workload_op: Received from the server within: %.2f ms\n", elapsed);
        if (gen->lean && sleeps) lean_before_sleep(gen);
        // A fiber keeps its SSL object (load_generate.h), but not the
        // finished socket, through its sleep.
        if (gen->fiber && sleeps) HT_close_idle_socket(http);
        // No generator keeps its record buffers through its sleep.
        if (sleeps) HT_release_record_buffers(http);
        if (input->sleep_time > 0.0) {
            if (pacing_sleep(input->sleep_time)) {
                elapsed = clock_now_ms() - t0;
            } else if (run_discarded(cs)) {
                // Told to stop while paying the debt, by an end that
                // discards the run: the operation counts nowhere.
                release_url_entry(gen, entry);
                return -1;
            } else {
                // SHUTDOWN came during the debt: the reply is in, so the
                // operation counts as if it had slept its whole debt, and
                // the generator stops now instead of keeping SHUTDOWN
                // waiting.
                elapsed += (double)pacing_whole_ms(input->sleep_time);
            }
        }
        log_printf(LOG_HTTP, "workload_op: This OP of %d bytes took %.2f ms (after compensation)\n",
                   input->total_bytes, elapsed);
    }
    if (gen->lean && !sleeps) lean_after_busy_operation(gen);

    if (counted) {
        ClassStats* c = &gen->class_stats[klass];
        if (result == 1) {
            class_stats_add_good(c, input->total_bytes, elapsed, load->user_speed_limit);
        } else {
            c->bad += 1;
        }
    }
    OpRecord op;
    op.klass = klass;
    op.counted = counted;
    op.good = result == 1;
    op.failure = http->failure;
    op.bytes = input->total_bytes;
    op.elapsed_ms = elapsed;
    op.connections = http->connections_opened - connections_before;
    op.handshakes_full = http->handshakes_full - full_before;
    op.handshakes_resumed = http->handshakes_resumed - resumed_before;
    op.end_ms = result == 1 ? t0 + elapsed : clock_now_ms();
    insight_record_op(gen->insight, cs->insight, op);

    release_url_entry(gen, entry);
    return result;
}
