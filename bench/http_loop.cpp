// The client's HTTP layer alone: N threads, each with its own http_info as a
// load generator has it, calling http_execute back to back for one static
// file, without the run machine around it (no deck, no statistics, no
// pacing sleep).  Set beside the bare loop it shows what the HTTP client
// itself adds to an operation; set beside the whole client, what the run
// machine adds.
//
// Prints one line of key=value pairs, like the bare loop:
//   http threads=4 ops=12000 secs=3.001 ops_per_s=3998.7 cpu_us_per_op=230.1 ...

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
#include "client.h"
#include "client_state.h"
#include "util.h"

namespace {

struct LoopOptions {
    int32_t port = 0;
    std::string path = "file_set/dir00000/class1_4";
    int32_t size = 5120;
    int32_t threads = 1;
    double seconds = 3.0;
    int32_t keepalive = 0;
};

struct Tally {
    int64_t ops = 0;
    int64_t bad = 0;
    int64_t bytes = 0;
    int64_t resumed = 0;
    int64_t handshakes = 0;
    char pad[64];
};

struct Shared {
    LoopOptions opt;
    std::string url;
    ClientState* cs = nullptr;
    std::atomic<bool> stop{false};
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    int32_t ready = 0;
    bool open = false;
};

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// User and system CPU time of the whole process so far, in seconds.
void process_cpu_seconds(double* user, double* sys) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    *user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
    *sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

int one_operation(Shared* sh, http_info* http) {
    http->request->cs = sh->cs;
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

void worker(Shared* sh, Tally* tally) {
    thread_context()->stop_event = sh->cs->stop_event;
    http_info* http = http_method("127.0.0.1");
    if (!http) {
        std::fprintf(stderr, "http: no http_info\n");
        std::exit(1);
    }
    if (one_operation(sh, http) != 1) {
        std::fprintf(stderr, "http: the first operation failed\n");
        std::exit(1);
    }
    {
        std::unique_lock<std::mutex> lk(sh->gate_mutex);
        ++sh->ready;
        sh->gate_cv.notify_all();
        sh->gate_cv.wait(lk, [sh] { return sh->open; });
    }
    int32_t handshakes0 = http->handshakes;
    while (!sh->stop.load(std::memory_order_relaxed)) {
        int32_t before = http->handshakes;
        int r = one_operation(sh, http);
        if (r == 1) {
            ++tally->ops;
            tally->bytes += http->input->total_bytes;
        } else {
            ++tally->bad;
        }
        if (http->handshakes != before && http->last_handshake_resumed) ++tally->resumed;
    }
    tally->handshakes = http->handshakes - handshakes0;
    http_free(http);
}

void usage() {
    std::fprintf(stderr,
                 "usage: kestrane-bench-http --port P [--path file_set/...] [--size BYTES] [--threads N]\n"
                 "                           [--seconds S] [--keepalive K]\n");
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
        else {
            usage();
            return 2;
        }
    }
    if (sh.opt.port <= 0 || sh.opt.threads <= 0 || sh.opt.seconds <= 0 || sh.opt.keepalive < 0) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    clock_reset(nullptr);
    if (init_ssl_client_context() != 0) return 1;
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

    std::vector<Tally> tallies(static_cast<size_t>(sh.opt.threads));
    std::vector<std::thread> threads;
    for (auto& t : tallies) threads.emplace_back(worker, &sh, &t);
    {
        std::unique_lock<std::mutex> lk(sh.gate_mutex);
        sh.gate_cv.wait(lk, [&] { return sh.ready == sh.opt.threads; });
    }
    double user0 = 0, sys0 = 0;
    process_cpu_seconds(&user0, &sys0);
    double t0 = now_seconds();
    {
        std::lock_guard<std::mutex> lk(sh.gate_mutex);
        sh.open = true;
    }
    sh.gate_cv.notify_all();
    while (now_seconds() - t0 < sh.opt.seconds) usleep(2000);
    sh.stop.store(true);
    for (auto& th : threads) th.join();
    double secs = now_seconds() - t0;
    double user1 = 0, sys1 = 0;
    process_cpu_seconds(&user1, &sys1);
    double user = user1 - user0;
    double cpu = user + (sys1 - sys0);

    Tally sum;
    for (const auto& t : tallies) {
        sum.ops += t.ops;
        sum.bad += t.bad;
        sum.bytes += t.bytes;
        sum.resumed += t.resumed;
        sum.handshakes += t.handshakes;
    }
    std::printf("http threads=%d ops=%lld secs=%.3f ops_per_s=%.1f cpu_s=%.3f user_s=%.3f cpu_us_per_op=%.1f bytes=%lld "
                "handshakes=%lld resumed=%lld errors=%lld\n",
                sh.opt.threads, static_cast<long long>(sum.ops), secs, secs > 0 ? sum.ops / secs : 0.0, cpu, user,
                sum.ops > 0 ? cpu * 1e6 / static_cast<double>(sum.ops) : 0.0, static_cast<long long>(sum.bytes),
                static_cast<long long>(sum.handshakes), static_cast<long long>(sum.resumed),
                static_cast<long long>(sum.bad));
    client_state_destroy(sh.cs);
    return sum.ops > 0 ? 0 : 1;
}
