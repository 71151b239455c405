// kestrane-webserver: the reference web server for the client's tests,
// demonstrations and benchmarks.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// OpenSSL is built without ThreadSanitizer: its atomic reference counts are
// invisible to the sanitizer, which sees only the calls it intercepts.  A
// session looked up in the server's shared session cache (under OpenSSL's
// own lock) by one thread and freed by another that dropped its last
// reference (in SSL_free) is then reported as a race between two OpenSSL
// internals, with the lookup's stack, or, once the sanitizer's history of
// the lookup is gone, with the free's alone.  The suppressions name the
// lookup and the free, which this program calls only on the connections of
// its own thread; they are built into the program so that they hold
// whoever runs it.
extern "C" const char* __tsan_default_suppressions() {
    return "race:OPENSSL_LH_retrieve\n"
           "race:SSL_free\n";
}
#endif

#include "ws_config.h"
#include "ws_export.h"
#include "ws_server.h"
#include "ws_stats.h"
#include "ws_tls.h"

namespace {

ServerConfig g_cfg;   // large (fault rules with atomics): static storage

void raise_file_limit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void report_counters(const Server& srv, const char* label) {
    char line[512];
    format_counters(sum_counters(srv.counters, srv.thread_count), line, sizeof line);
    printf("%s %s\n", label, line);
    fflush(stdout);
    if (srv.cfg->stats_file[0]) {
        char tmp[4200];
        snprintf(tmp, sizeof tmp, "%s.tmp", srv.cfg->stats_file);
        FILE* f = fopen(tmp, "w");
        if (f) {
            fprintf(f, "%s\n", line);
            fclose(f);
            if (rename(tmp, srv.cfg->stats_file) != 0) remove(tmp);
        } else {
            fprintf(stderr, "kestrane-webserver: cannot write %s: %s\n", srv.cfg->stats_file, strerror(errno));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int r = parse_server_options(argc, argv, &g_cfg);
    if (r == 1) return 0;
    if (r != 0) return r;
    if (g_cfg.write_file_set[0]) {
        char message[512];
        int64_t n = write_file_set(g_cfg.write_file_set, g_cfg.dirs, message, sizeof message);
        if (n < 0) {
            fprintf(stderr, "kestrane-webserver: %s\n", message);
            return 1;
        }
        printf("wrote %lld files to %s\n", (long long)n, g_cfg.write_file_set);
        return 0;
    }

    raise_file_limit();
    signal(SIGPIPE, SIG_IGN);
    // The signals are taken by sigwait on this thread only.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGUSR1);
    sigaddset(&sigs, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    char err[512];
    SSL_CTX* ctx = make_server_context(g_cfg, err, sizeof err);
    if (!ctx) {
        fprintf(stderr, "kestrane-webserver: %s\n", err);
        free_server_context(nullptr);
        return 1;
    }
    AccessLog log;
    if (g_cfg.access_log[0] && !access_log_open(&log, g_cfg.access_log)) {
        fprintf(stderr, "kestrane-webserver: cannot open access log %s: %s\n", g_cfg.access_log, strerror(errno));
        free_server_context(ctx);
        return 1;
    }

    static Server srv;
    srv.cfg = &g_cfg;
    srv.rules = &g_cfg.faults;
    srv.ctx = ctx;
    srv.thread_count = g_cfg.threads;
    srv.counters = new ThreadCounters[(size_t)g_cfg.threads];
    srv.log = g_cfg.access_log[0] ? &log : nullptr;
    AccessLog reply_log;
    if (g_cfg.reply_log[0] && !access_log_open(&reply_log, g_cfg.reply_log)) {
        fprintf(stderr, "kestrane-webserver: cannot open reply log %s: %s\n", g_cfg.reply_log, strerror(errno));
        access_log_close(&log);
        free_server_context(ctx);
        return 1;
    }
    srv.replies = g_cfg.reply_log[0] ? &reply_log : nullptr;
    srv.planned.store(0);
    srv.release_gen.store(0);
    srv.stopping.store(false);
    srv.next_conn_id.store(0);
    if (!server_open(&srv, err, sizeof err)) {
        fprintf(stderr, "kestrane-webserver: %s\n", err);
        server_close(&srv);
        free_server_context(ctx);
        return 1;
    }

    std::vector<std::thread> threads;
    for (int32_t i = 0; i < g_cfg.threads; ++i) threads.emplace_back(server_thread, &srv, i);

    printf("listening on %d\n", (int)srv.tls_port);
    if (srv.listen_http >= 0) printf("listening on %d (http)\n", (int)srv.http_port);
    fflush(stdout);

    for (;;) {
        int sig = 0;
        if (sigwait(&sigs, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            report_counters(srv, "stats");
            continue;
        }
        if (sig == SIGUSR2) {
            server_release_held(&srv);
            continue;
        }
        break;  // SIGINT or SIGTERM
    }
    server_stop(&srv);
    for (std::thread& t : threads) t.join();
    report_counters(srv, "final");
    server_close(&srv);
    access_log_close(&log);
    access_log_close(&reply_log);
    free_server_context(ctx);
    delete[] srv.counters;
    return 0;
}
