// The client's HTTP layer alone: N threads, each with its own http_info as a
// load generator has it, calling http_execute back to back for one static
// file, without the run machine around it (no deck, no statistics, no
// pacing sleep).  Set beside the bare loop it shows what the HTTP client
// itself adds to an operation; set beside the whole client, what the run
// machine adds.
//
// Prints one line of key=value pairs, like the bare loop:
//   http threads=4 ops=12000 secs=3.001 ops_per_s=3998.7 cpu_us_per_op=230.1 ...
// and a second one with what OpenSSL allocated in the measured operations
// (every OpenSSL allocation goes through counting memory functions):
//   http-ssl-allocations allocations=... bytes=... per_op=... bytes_per_op=...
// --release-buffers 0 runs without SSL_MODE_RELEASE_BUFFERS, which the
// client's SSL context has, to show what the mode costs.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HT.h"
#include "HTFormat.h"
#include "abstract.h"
#include "bench_common.h"
#include "client.h"
#include "client_state.h"
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace {

// OpenSSL's allocations in the measured operations of the workers.
std::atomic<int64_t> ssl_allocations{0};
std::atomic<int64_t> ssl_allocated_bytes{0};
thread_local bool t_counting = false;

void* counting_malloc(size_t size, const char*, int) {
    if (t_counting) {
        ssl_allocations.fetch_add(1, std::memory_order_relaxed);
        ssl_allocated_bytes.fetch_add((int64_t)size, std::memory_order_relaxed);
    }
    return std::malloc(size);
}
void* counting_realloc(void* p, size_t size, const char*, int) {
    if (t_counting) {
        ssl_allocations.fetch_add(1, std::memory_order_relaxed);
        ssl_allocated_bytes.fetch_add((int64_t)size, std::memory_order_relaxed);
    }
    return std::realloc(p, size);
}
void counting_free(void* p, const char*, int) { std::free(p); }

struct LoopOptions {
    int32_t port = 0;
    std::string path = "file_set/dir00000/class1_4";
    int32_t size = 5120;
    int32_t threads = 1;
    double seconds = 3.0;
    int32_t keepalive = 0;
    int32_t release_buffers = 1;
};

struct Shared {
    LoopOptions opt;
    std::string url;
    ClientState* cs = nullptr;
    std::atomic<bool> stop{false};
    StartGate gate;
};

int one_operation(Shared* sh, http_info* http) {
    http->request->run = &sh->cs->http_view;
    http->request->dynamic = 0;
    http->request->user_id = 0;
    http->request->expect_size = sh->opt.size;
    http->request->path = sh->opt.path.c_str();
    http->input->rated_time = clock_now_ms();
    http->input->sleep_time = 0.0;
    http->input->total_bytes = 0;
    http->input->line_speed = 1e9;  // bytes per ms: the pacing never owes a sleep
    return http_execute(http, 1, sh->url.c_str(), "", sh->opt.keepalive, 0, -1, 1, 10);
}

void worker(Shared* sh, BenchTally* tally) {
    thread_context()->stop_event = sh->cs->stop_event;
    http_info* http = http_method("127.0.0.1");
    if (!http) {
        std::fprintf(stderr, "http: no http_info\n");
        std::exit(1);
    }
    // As a load generator's: the connection's sockets block in their calls.
    SocketWatch watch{};
    http->watch = &watch;
    if (one_operation(sh, http) != 1) {
        std::fprintf(stderr, "http: the first operation failed\n");
        std::exit(1);
    }
    gate_arrive_and_wait(&sh->gate);
    t_counting = true;
    int32_t handshakes0 = http->handshakes;
    while (!sh->stop.load(std::memory_order_relaxed)) {
        int32_t before = http->handshakes;
        int r = one_operation(sh, http);
        if (r == 1) {
            ++tally->ops;
            tally->bytes += http->input->total_bytes;
        } else {
            ++tally->errors;
        }
        if (http->handshakes != before && http->last_handshake_resumed) ++tally->resumed;
    }
    t_counting = false;
    tally->handshakes = http->handshakes - handshakes0;
    http_free(http);
}

void usage() {
    std::fprintf(stderr,
                 "usage: kestrane-bench-http --port P [--path file_set/...] [--size BYTES] [--threads N]\n"
                 "                           [--seconds S] [--keepalive K] [--release-buffers 0|1]\n");
}

}  // namespace

int main(int argc, char** argv) {
    Shared sh;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--port") sh.opt.port = std::atoi(v);
        else if (a == "--path") sh.opt.path = v;
        else if (a == "--size") sh.opt.size = std::atoi(v);
        else if (a == "--threads") sh.opt.threads = std::atoi(v);
        else if (a == "--seconds") sh.opt.seconds = std::atof(v);
        else if (a == "--keepalive") sh.opt.keepalive = std::atoi(v);
        else if (a == "--release-buffers") sh.opt.release_buffers = std::atoi(v);
        else {
            usage();
            return 2;
        }
    }
    if (sh.opt.port <= 0 || sh.opt.threads <= 0 || sh.opt.seconds <= 0 || sh.opt.keepalive < 0) {
        usage();
        return 2;
    }
    // Before OpenSSL's first allocation.
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free);
    signal(SIGPIPE, SIG_IGN);
    clock_reset(nullptr);
    if (init_ssl_client_context() != 0) return 1;
    if (!sh.opt.release_buffers) SSL_CTX_clear_mode(ssl_client_ctx, SSL_MODE_RELEASE_BUFFERS);
    g_log_mask = 0;  // as -D 0: replies and LOG_ALWAYS only

    static ClientConfig config{};
    config.deck_size = 100;
    config.deck_cache_size = 10;
    sh.cs = client_state_create(&config, -1);
    if (!sh.cs) {
        std::fprintf(stderr, "http: no connection record\n");
        return 1;
    }
    sh.cs->run_state = CS_RUN;
    sh.cs->last_ad = -1;
    sh.cs->http_level = 10;
    sh.url = "https://127.0.0.1:" + std::to_string(sh.opt.port) + "/" + sh.opt.path;

    std::vector<BenchTally> tallies(static_cast<size_t>(sh.opt.threads));
    std::vector<std::thread> threads;
    for (auto& t : tallies) threads.emplace_back(worker, &sh, &t);
    BenchInterval interval = measure_workers(&sh.gate, sh.opt.threads, sh.opt.seconds, &sh.stop, &threads);
    print_bench_report("http", sh.opt.threads, tallies, interval);
    const int64_t ops = total_ops(tallies);
    const int64_t allocations = ssl_allocations.load();
    const int64_t bytes = ssl_allocated_bytes.load();
    std::printf("http-ssl-allocations allocations=%lld bytes=%lld per_op=%.2f bytes_per_op=%.0f\n",
                (long long)allocations, (long long)bytes, ops > 0 ? (double)allocations / (double)ops : 0.0,
                ops > 0 ? (double)bytes / (double)ops : 0.0);
    client_state_destroy(sh.cs);
    return total_ops(tallies) > 0 ? 0 : 1;
}
