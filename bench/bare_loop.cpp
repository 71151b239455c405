// The bare loop: the least work one HTTPS operation can cost on this machine.
//
// N threads, each with one SSL object for its whole life, repeat: TCP
// connect, SSL 3.0 handshake (or TLS 1.2 / 1.3 with --tls; a full handshake
// every time with --no-resume) resuming the thread's session, one GET of a
// static file over HTTP/1.0, read the reply to the end of the stream, close
// alert, close.  Nothing else: no validation beyond the status line, no
// logging.  The process's CPU time (getrusage) over the measured interval
// divided by the operations made is the cost of the work itself.
//
// With --line-speed a thread pays each operation's line-speed debt as the
// client's generators do: it sleeps the whole milliseconds by which the
// reply came before a line of that speed would have carried it, in a poll
// on an eventfd with the time-out (the end of the run ends the sleep).  With
// --class and --dirs every operation asks for a file of the file set drawn
// at random (dir%05d/classC_F, F in 0..8), so that a paced loop and the
// client read replies of the same sizes.  --warmup lets the threads run
// that long after the gate opens before the measured interval begins: paced
// threads start together and need a while to spread out.
//
// Prints one line of key=value pairs on standard output, for example
//   bare threads=4 ops=12000 secs=3.001 ops_per_s=3998.7 cpu_us_per_op=212.4 ...

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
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

#include "bench_common.h"
#include "bench_ssl.h"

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
    std::string tls = "ssl3";   // ssl3, 1.2 or 1.3
    bool resume = true;         // offer the thread's session on every new connection
    double line_speed = 0;      // bits per second each thread's replies are paced to; 0: no pacing
    int32_t file_class = -1;    // with dirs > 0: random files of this class instead of `path`
    int32_t dirs = 0;
    double warmup = 0;          // seconds between the gate's opening and the measured interval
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
    StartGate gate;
    int wake_fd = -1;  // an eventfd made readable when the run ends
};

// Sleeps what an operation of `bytes` that took `elapsed` seconds owes the
// line; the end of the run ends the sleep.
void pay_line_debt(const Shared& sh, int64_t bytes, double elapsed) {
    const int64_t ms = bench_line_debt_ms(bytes, elapsed, sh.opt.line_speed);
    if (ms == 0) return;
    pollfd p = {sh.wake_fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(ms > 1000000 ? 1000000 : ms));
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

void worker(Shared* sh, BenchTally* tally, uint64_t seed) {
    std::vector<char> buf(static_cast<size_t>(sh->opt.read_size));
    uint64_t rng = seed * 0x9E3779B97F4A7C15ull + 1;
    char request[256];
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
            gate_arrive_and_wait(&sh->gate);
            registered = true;
        }
        if (sh->stop.load(std::memory_order_relaxed)) break;
        const double t0 = sh->opt.line_speed > 0 ? now_seconds() : 0.0;
        int64_t op_bytes = 0;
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
        if (!sh->opt.resume) SSL_set_session(ssl, nullptr);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) > 0;
        if (ok) {
            ++tally->handshakes;
            if (SSL_session_reused(ssl)) ++tally->resumed;
        }
        int32_t requests = 1 + sh->opt.keepalive;
        for (int32_t i = 0; ok && i < requests; ++i) {
            // The unmeasured first connection carries one request; a measured
            // one ends early when the interval is over.
            if (i > 0 && (first || sh->stop.load(std::memory_order_relaxed))) break;
            bool last = (i + 1 == requests);
            const char* req_text;
            int req_size;
            if (sh->opt.dirs > 0) {
                req_size = bench_random_file_request(&rng, sh->opt.dirs, sh->opt.file_class, sh->opt.host, !last, request,
                                                     sizeof request);
                req_text = request;
            } else {
                const std::string& req = last ? sh->request : sh->keepalive_request;
                req_text = req.data();
                req_size = static_cast<int>(req.size());
            }
            ok = SSL_write(ssl, req_text, req_size) == req_size;
            int64_t got = ok ? read_reply(ssl, buf.data(), sh->opt.read_size, last) : -1;
            ok = got > 0;
            if (ok) op_bytes += got;
            if (ok && registered && sh->measuring.load(std::memory_order_relaxed)) {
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
        if (ok && sh->opt.line_speed > 0 && !sh->stop.load(std::memory_order_relaxed))
            pay_line_debt(*sh, op_bytes, now_seconds() - t0);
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
                 "                           [--max-ops N] [--read-size B] [--keepalive K]\n"
                 "                           [--tls ssl3|1.2|1.3] [--no-resume]\n"
                 "                           [--line-speed BITS_PER_S] [--class C --dirs D] [--warmup S]\n");
}

}  // namespace

int main(int argc, char** argv) {
    Shared sh;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return bench_option_value(argc, argv, &i, usage); };
        if (a == "--host") sh.opt.host = next();
        else if (a == "--port") sh.opt.port = std::atoi(next());
        else if (a == "--path") sh.opt.path = next();
        else if (a == "--threads") sh.opt.threads = std::atoi(next());
        else if (a == "--seconds") sh.opt.seconds = std::atof(next());
        else if (a == "--max-ops") sh.opt.max_ops = std::atoll(next());
        else if (a == "--read-size") sh.opt.read_size = std::atoi(next());
        else if (a == "--keepalive") sh.opt.keepalive = std::atoi(next());
        else if (a == "--tls") sh.opt.tls = next();
        else if (a == "--no-resume") sh.opt.resume = false;
        else if (a == "--line-speed") sh.opt.line_speed = std::atof(next());
        else if (a == "--class") sh.opt.file_class = std::atoi(next());
        else if (a == "--dirs") sh.opt.dirs = std::atoi(next());
        else if (a == "--warmup") sh.opt.warmup = std::atof(next());
        else {
            usage();
            return 2;
        }
    }
    const bool tls12 = sh.opt.tls == "1.2", tls13 = sh.opt.tls == "1.3";
    if (sh.opt.port <= 0 || sh.opt.threads <= 0 || sh.opt.seconds <= 0 || sh.opt.read_size <= 0 ||
        sh.opt.keepalive < 0 || !(tls12 || tls13 || sh.opt.tls == "ssl3") || sh.opt.line_speed < 0 ||
        sh.opt.warmup < 0 || sh.opt.dirs < 0 || (sh.opt.dirs > 0 && (sh.opt.file_class < 0 || sh.opt.file_class > 9))) {
        usage();
        return 2;
    }
    if (!bench_server_address(sh.opt.host, sh.opt.port, &sh.addr)) {
        std::fprintf(stderr, "bare: host must be a dotted IPv4 address\n");
        return 2;
    }
    sh.request = "GET " + sh.opt.path + " HTTP/1.0\r\nAccept: */*\r\nHost: " + sh.opt.host + "\r\n\r\n";
    sh.keepalive_request =
        "GET " + sh.opt.path + " HTTP/1.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\nHost: " + sh.opt.host + "\r\n\r\n";

    sh.ctx = bench_client_context(sh.opt.tls);
    if (!sh.ctx) return 1;

    sh.wake_fd = eventfd(0, EFD_CLOEXEC);
    if (sh.wake_fd < 0) {
        std::perror("bare: eventfd");
        return 1;
    }
    std::vector<BenchTally> tallies(static_cast<size_t>(sh.opt.threads));
    std::vector<std::thread> threads;
    threads.reserve(tallies.size());
    for (size_t i = 0; i < tallies.size(); ++i) threads.emplace_back(worker, &sh, &tallies[i], static_cast<uint64_t>(i));
    MeasuredRun run;
    run.warmup_seconds = sh.opt.warmup;
    run.measuring = &sh.measuring;
    run.wake_fd = sh.wake_fd;
    BenchInterval interval = measure_workers(&sh.gate, sh.opt.threads, sh.opt.seconds, &sh.stop, &threads, run);
    print_bench_report("bare", sh.opt.threads, tallies, interval);
    SSL_CTX_free(sh.ctx);
    return total_ops(tallies) > 0 ? 0 : 1;
}
