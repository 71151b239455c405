// The bare loop: the least work one HTTPS operation can cost on this machine.
//
// N threads, each with one SSL object for its whole life, repeat: TCP
// connect, SSL 3.0 handshake resuming the thread's session, one GET of a
// static file over HTTP/1.0, read the reply to the end of the stream, close
// alert, close.  Nothing else: no pacing, no validation beyond the status
// line, no logging.  The process's CPU time (getrusage) over the measured
// interval divided by the operations made is the cost of the work itself.
//
// Prints one line of key=value pairs on standard output, for example
//   bare threads=4 ops=12000 secs=3.001 ops_per_s=3998.7 cpu_us_per_op=212.4 ...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace {

struct BareOptions {
    std::string host = "127.0.0.1";
    int32_t port = 0;
    std::string path = "/file_set/dir00000/class1_4";
    int32_t threads = 1;
    double seconds = 3.0;
    int64_t max_ops = 0;        // 0: no limit, the time decides
    int32_t read_size = 16384;  // bytes asked of one SSL_read
    int32_t keepalive = 0;      // requests per connection beyond the first (HTTP/1.0 Keep-Alive)
};

struct ThreadTally {
    int64_t ops = 0;
    int64_t errors = 0;
    int64_t resumed = 0;
    int64_t handshakes = 0;
    int64_t bytes = 0;
    char pad[64];  // keep the tallies of two threads off one cache line
};

struct Shared {
    BareOptions opt;
    sockaddr_in addr{};
    SSL_CTX* ctx = nullptr;
    std::string request;
    std::string keepalive_request;
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> ops_total{0};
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

int open_socket(const Shared& sh) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sh.addr), sizeof sh.addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one reply.  With until_close the reply ends with the stream; otherwise
// it ends after Content-Length bytes of body.  Returns the bytes read, or -1.
int64_t read_reply(SSL* ssl, char* buf, int32_t size, bool until_close) {
    int64_t total = 0;
    int64_t header_end = -1;
    int64_t content_length = -1;
    std::string head;  // only the header part is kept, and only when needed
    for (;;) {
        int r = SSL_read(ssl, buf, size);
        if (r <= 0) {
            if (until_close && total > 0) {
                int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) break;
            }
            return -1;
        }
        if (total == 0 && (r < 12 || std::memcmp(buf, "HTTP/1.", 7) != 0 || std::memcmp(buf + 9, "200", 3) != 0))
            return -1;
        if (!until_close && header_end < 0) {
            head.append(buf, static_cast<size_t>(r));
            size_t p = head.find("\r\n\r\n");
            if (p != std::string::npos) {
                header_end = static_cast<int64_t>(p + 4);
                size_t cl = head.find("Content-Length:");
                if (cl == std::string::npos) cl = head.find("Content-length:");
                if (cl == std::string::npos || cl > p) return -1;
                content_length = std::atoll(head.c_str() + cl + 15);
            }
        }
        total += r;
        if (!until_close && header_end >= 0 && total >= header_end + content_length) break;
    }
    return total;
}

void worker(Shared* sh, ThreadTally* tally) {
    std::vector<char> buf(static_cast<size_t>(sh->opt.read_size));
    SSL* ssl = SSL_new(sh->ctx);
    if (!ssl) {
        std::fprintf(stderr, "bare: SSL_new failed\n");
        std::exit(1);
    }
    bool first = true;
    bool registered = false;
    int64_t since_gate = 0;
    for (;;) {
        // The first operation of every thread (full handshake) happens before
        // the gate opens and is not measured.
        if (!first && !registered) {
            std::unique_lock<std::mutex> lk(sh->gate_mutex);
            ++sh->ready;
            sh->gate_cv.notify_all();
            sh->gate_cv.wait(lk, [sh] { return sh->open; });
            registered = true;
        }
        if (sh->stop.load(std::memory_order_relaxed)) break;
        int fd = open_socket(*sh);
        if (fd < 0) {
            ++tally->errors;
            if (tally->errors > 1000 && tally->ops == 0) {
                std::fprintf(stderr, "bare: cannot connect (%s)\n", std::strerror(errno));
                std::exit(1);
            }
            continue;
        }
        if (!first) SSL_clear(ssl);  // keeps the session, which the handshake offers again
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) > 0;
        if (ok) {
            ++tally->handshakes;
            if (SSL_session_reused(ssl)) ++tally->resumed;
        }
        int32_t requests = 1 + sh->opt.keepalive;
        for (int32_t i = 0; ok && i < requests; ++i) {
            bool last = (i + 1 == requests);
            const std::string& req = last ? sh->request : sh->keepalive_request;
            ok = SSL_write(ssl, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
            int64_t got = ok ? read_reply(ssl, buf.data(), sh->opt.read_size, last) : -1;
            ok = got > 0;
            if (ok && registered) {
                ++tally->ops;
                tally->bytes += got;
                ++since_gate;
            }
        }
        if (!ok) {
            if (registered) ++tally->errors;
            ERR_clear_error();
        }
        SSL_shutdown(ssl);
        close(fd);
        if (first && !ok) {
            std::fprintf(stderr, "bare: first operation failed\n");
            std::exit(1);
        }
        first = false;
        if (registered && sh->opt.max_ops > 0) {
            int64_t t = sh->ops_total.fetch_add(requests, std::memory_order_relaxed) + requests;
            if (t >= sh->opt.max_ops) sh->stop.store(true);
        }
    }
    SSL_free(ssl);
}

void usage() {
    std::fprintf(stderr,
                 "usage: kestrane-bench-bare --port P [--host H] [--path /p] [--threads N] [--seconds S]\n"
                 "                           [--max-ops N] [--read-size B] [--keepalive K]\n");
}

}  // namespace

int main(int argc, char** argv) {
    Shared sh;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](void) -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") sh.opt.host = next();
        else if (a == "--port") sh.opt.port = std::atoi(next());
        else if (a == "--path") sh.opt.path = next();
        else if (a == "--threads") sh.opt.threads = std::atoi(next());
        else if (a == "--seconds") sh.opt.seconds = std::atof(next());
        else if (a == "--max-ops") sh.opt.max_ops = std::atoll(next());
        else if (a == "--read-size") sh.opt.read_size = std::atoi(next());
        else if (a == "--keepalive") sh.opt.keepalive = std::atoi(next());
        else {
            usage();
            return 2;
        }
    }
    if (sh.opt.port <= 0 || sh.opt.threads <= 0 || sh.opt.seconds <= 0 || sh.opt.read_size <= 0 ||
        sh.opt.keepalive < 0) {
        usage();
        return 2;
    }
    sh.addr.sin_family = AF_INET;
    sh.addr.sin_port = htons(static_cast<uint16_t>(sh.opt.port));
    if (inet_pton(AF_INET, sh.opt.host.c_str(), &sh.addr.sin_addr) != 1) {
        std::fprintf(stderr, "bare: host must be a dotted IPv4 address\n");
        return 2;
    }
    sh.request = "GET " + sh.opt.path + " HTTP/1.0\r\nAccept: */*\r\nHost: " + sh.opt.host + "\r\n\r\n";
    sh.keepalive_request =
        "GET " + sh.opt.path + " HTTP/1.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\nHost: " + sh.opt.host + "\r\n\r\n";

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    sh.ctx = SSL_CTX_new(SSLv3_client_method());
    if (!sh.ctx) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX_set_security_level(sh.ctx, 0);
    if (!SSL_CTX_set_cipher_list(sh.ctx, "RC4-SHA")) {
        ERR_print_errors_fp(stderr);
        return 1;
    }

    std::vector<ThreadTally> tallies(static_cast<size_t>(sh.opt.threads));
    std::vector<std::thread> threads;
    threads.reserve(tallies.size());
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
    while (!sh.stop.load() && now_seconds() - t0 < sh.opt.seconds) usleep(2000);
    sh.stop.store(true);
    for (auto& th : threads) th.join();
    double secs = now_seconds() - t0;
    double user1 = 0, sys1 = 0;
    process_cpu_seconds(&user1, &sys1);
    double user = user1 - user0;
    double cpu = user + (sys1 - sys0);

    ThreadTally sum;
    for (const auto& t : tallies) {
        sum.ops += t.ops;
        sum.errors += t.errors;
        sum.resumed += t.resumed;
        sum.handshakes += t.handshakes;
        sum.bytes += t.bytes;
    }
    std::printf("bare threads=%d ops=%lld secs=%.3f ops_per_s=%.1f cpu_s=%.3f user_s=%.3f cpu_us_per_op=%.1f bytes=%lld "
                "handshakes=%lld resumed=%lld errors=%lld\n",
                sh.opt.threads, static_cast<long long>(sum.ops), secs, secs > 0 ? sum.ops / secs : 0.0, cpu, user,
                sum.ops > 0 ? cpu * 1e6 / static_cast<double>(sum.ops) : 0.0, static_cast<long long>(sum.bytes),
                static_cast<long long>(sum.handshakes), static_cast<long long>(sum.resumed),
                static_cast<long long>(sum.errors));
    SSL_CTX_free(sh.ctx);
    return sum.ops > 0 ? 0 : 1;
}
