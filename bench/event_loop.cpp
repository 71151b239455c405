// The event loop: the bare loop's operations, many connections per thread.
//
// N connections spread over T threads; each thread drives its connections
// with non-blocking sockets and one epoll set, and keeps the ones that owe a
// line-speed debt in a heap ordered by the time the debt is paid.  An
// operation is what the bare loop makes: TCP connect, SSL 3.0 handshake
// resuming the connection's session, one GET of a random class file over
// HTTP/1.0, the reply to the end of the stream, close alert, close.  With
// --line-speed the next operation of a connection starts when the reply's
// bytes would have crossed a line of that speed (whole milliseconds, as the
// client's generators sleep); without it, at once.
// The first operation of every connection (its full handshake) is made before
// the gate opens and is not measured, as in the bare loop.
//
// It shows what a paced operation costs when no thread sleeps per
// operation: beside the bare loop (a thread per connection), paced and
// unpaced, it separates the price of a thread's wake-up from that of the
// operation.  Prints one line as the bare loop does, tag "events".

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "bench_ssl.h"

namespace {

struct EventOptions {
    std::string host = "127.0.0.1";
    int32_t port = 0;
    int32_t connections = 1;
    int32_t threads = 1;
    double seconds = 3.0;
    double warmup = 0;
    double line_speed = 0;  // bits per second; 0: no pacing
    int32_t file_class = 2;
    int32_t dirs = 10;
    int32_t read_size = 1460;
};

struct Shared {
    EventOptions opt;
    sockaddr_in addr{};
    SSL_CTX* ctx = nullptr;
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    StartGate gate;
};

enum class Step { kConnect, kConnecting, kHandshake, kWrite, kRead };

struct Connection {
    SSL* ssl = nullptr;
    int fd = -1;
    Step step = Step::kConnect;
    double started = 0;  // seconds
    int64_t bytes = 0;
    bool ever_done = false;
    char request[160];
    int request_size = 0;
    int written = 0;
    uint64_t rng = 0;
};

void pick_request(const Shared& sh, Connection* c) {
    c->request_size = bench_random_file_request(&c->rng, sh.opt.dirs, sh.opt.file_class, sh.opt.host, false,
                                                c->request, sizeof c->request);
    c->written = 0;
}

struct Loop {
    Shared* sh;
    BenchTally* tally;
    int ep = -1;
    std::vector<char> buf;
    // Connections waiting for their debt to be paid: (due seconds, index).
    std::priority_queue<std::pair<double, int32_t>, std::vector<std::pair<double, int32_t>>,
                        std::greater<std::pair<double, int32_t>>>
        due;
    std::vector<Connection> conns;
    bool first_phase = true;   // the connections make their first operation
    int32_t first_done = 0;    // connections whose first operation is made
    int32_t first_failed = 0;  // first operations that failed
};

// After an operation (or a failed attempt): counts it and schedules the next.
void finish(Loop* lp, int32_t index, bool ok) {
    Connection* c = &lp->conns[static_cast<size_t>(index)];
    if (ok) SSL_shutdown(c->ssl);
    if (c->fd >= 0) {
        close(c->fd);  // also takes it out of the epoll set
        c->fd = -1;
    }
    const double now = now_seconds();
    if (lp->first_phase) {
        // The connection waits for the gate with its first operation made.
        c->step = Step::kConnect;
        c->ever_done = c->ever_done || ok;
        ++(ok ? lp->first_done : lp->first_failed);
        return;
    }
    if (ok) {
        if (c->ever_done && lp->sh->measuring.load(std::memory_order_relaxed)) {
            ++lp->tally->ops;
            lp->tally->bytes += c->bytes;
        }
        c->ever_done = true;
    } else {
        if (lp->sh->measuring.load(std::memory_order_relaxed)) ++lp->tally->errors;
        ERR_clear_error();
    }
    c->step = Step::kConnect;
    const int64_t wait_ms =
        ok && lp->sh->opt.line_speed > 0 ? bench_line_debt_ms(c->bytes, now - c->started, lp->sh->opt.line_speed) : 0;
    lp->due.push({now + static_cast<double>(wait_ms) * 0.001, index});
}

// Drives one connection as far as it goes without waiting.
void advance(Loop* lp, int32_t index) {
    Shared* sh = lp->sh;
    Connection* c = &lp->conns[static_cast<size_t>(index)];
    for (;;) {
        switch (c->step) {
        case Step::kConnect: {
            c->started = now_seconds();
            c->bytes = 0;
            pick_request(*sh, c);
            c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
            if (c->fd < 0) return finish(lp, index, false);
            int one = 1;
            setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.u32 = static_cast<uint32_t>(index);
            epoll_ctl(lp->ep, EPOLL_CTL_ADD, c->fd, &ev);
            // An object that carried a connection (or a failed attempt) is
            // reset first; the reset keeps a properly shut down session.
            if (SSL_get_rbio(c->ssl)) SSL_clear(c->ssl);
            SSL_set_fd(c->ssl, c->fd);
            if (connect(c->fd, reinterpret_cast<const sockaddr*>(&sh->addr), sizeof sh->addr) != 0) {
                if (errno != EINPROGRESS) return finish(lp, index, false);
                c->step = Step::kConnecting;
                return;
            }
            c->step = Step::kHandshake;
            break;
        }
        case Step::kConnecting: {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == EINPROGRESS) return;
            if (err != 0) return finish(lp, index, false);
            c->step = Step::kHandshake;
            break;
        }
        case Step::kHandshake: {
            int r = SSL_connect(c->ssl);
            if (r == 1) {
                if (lp->sh->measuring.load(std::memory_order_relaxed)) {
                    ++lp->tally->handshakes;
                    if (SSL_session_reused(c->ssl)) ++lp->tally->resumed;
                }
                c->step = Step::kWrite;
                break;
            }
            int e = SSL_get_error(c->ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            return finish(lp, index, false);
        }
        case Step::kWrite: {
            int r = SSL_write(c->ssl, c->request + c->written, c->request_size - c->written);
            if (r > 0) {
                c->written += r;
                if (c->written == c->request_size) c->step = Step::kRead;
                break;
            }
            int e = SSL_get_error(c->ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            return finish(lp, index, false);
        }
        case Step::kRead: {
            int r = SSL_read(c->ssl, lp->buf.data(), static_cast<int>(lp->buf.size()));
            if (r > 0) {
                if (c->bytes == 0 && (r < 12 || std::memcmp(lp->buf.data(), "HTTP/1.", 7) != 0 ||
                                      std::memcmp(lp->buf.data() + 9, "200", 3) != 0))
                    return finish(lp, index, false);
                c->bytes += r;
                break;
            }
            int e = SSL_get_error(c->ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            const bool ended = c->bytes > 0 && (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL);
            return finish(lp, index, ended);
        }
        }
    }
}

// Drives the loop's connections while going() holds: the due ones, then what
// the sockets have for the others.
void drive(Loop* lp, std::vector<epoll_event>* events, const std::function<bool()>& going) {
    while (going()) {
        const double now = now_seconds();
        while (!lp->due.empty() && lp->due.top().first <= now) {
            const int32_t i = lp->due.top().second;
            lp->due.pop();
            advance(lp, i);
        }
        int timeout = 100;
        if (!lp->due.empty()) {
            const double ms = (lp->due.top().first - now_seconds()) * 1000.0;
            timeout = ms <= 0 ? 0 : (ms >= 100 ? 100 : static_cast<int>(ms) + 1);
        }
        const int n = epoll_wait(lp->ep, events->data(), static_cast<int>(events->size()), timeout);
        for (int k = 0; k < n; ++k) {
            const int32_t i = static_cast<int32_t>((*events)[static_cast<size_t>(k)].data.u32);
            if (lp->conns[static_cast<size_t>(i)].fd >= 0) advance(lp, i);
        }
    }
}

void run_loop(Shared* sh, BenchTally* tally, int32_t first, int32_t count) {
    Loop lp;
    lp.sh = sh;
    lp.tally = tally;
    lp.ep = epoll_create1(EPOLL_CLOEXEC);
    lp.buf.resize(static_cast<size_t>(sh->opt.read_size));
    lp.conns.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Connection& c = lp.conns[static_cast<size_t>(i)];
        c.ssl = SSL_new(sh->ctx);
        c.rng = static_cast<uint64_t>(first + i) * 0x9E3779B97F4A7C15ull + 1;
        if (!c.ssl || lp.ep < 0) {
            std::fprintf(stderr, "events: SSL_new or epoll_create1 failed\n");
            std::exit(1);
        }
    }
    std::vector<epoll_event> events(256);
    // The first operation of every connection (a full handshake, which a
    // slow machine may take seconds over for many connections on one
    // thread) is made before the gate opens and is not measured, as the
    // bare loop's; after the gate every connection starts its next one.
    for (int32_t i = 0; i < count; ++i) lp.due.push({0.0, i});
    drive(&lp, &events, [&] { return lp.first_done < count && lp.first_failed == 0; });
    if (lp.first_failed > 0) {
        std::fprintf(stderr, "events: first operation failed\n");
        std::exit(1);
    }
    lp.first_phase = false;
    gate_arrive_and_wait(&sh->gate);
    for (int32_t i = 0; i < count; ++i) lp.due.push({0.0, i});
    drive(&lp, &events, [&] { return !sh->stop.load(std::memory_order_relaxed); });
    for (auto& c : lp.conns) {
        if (c.fd >= 0) close(c.fd);
        SSL_free(c.ssl);
    }
    close(lp.ep);
}

void usage() {
    std::fprintf(stderr,
                 "usage: kestrane-bench-events --port P [--host H] [--connections N] [--threads T] [--seconds S]\n"
                 "                             [--warmup S] [--line-speed BITS_PER_S] [--class C] [--dirs D]\n"
                 "                             [--read-size B]\n");
}

}  // namespace

int main(int argc, char** argv) {
    Shared sh;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return bench_option_value(argc, argv, &i, usage); };
        if (a == "--host") sh.opt.host = next();
        else if (a == "--port") sh.opt.port = std::atoi(next());
        else if (a == "--connections") sh.opt.connections = std::atoi(next());
        else if (a == "--threads") sh.opt.threads = std::atoi(next());
        else if (a == "--seconds") sh.opt.seconds = std::atof(next());
        else if (a == "--warmup") sh.opt.warmup = std::atof(next());
        else if (a == "--line-speed") sh.opt.line_speed = std::atof(next());
        else if (a == "--class") sh.opt.file_class = std::atoi(next());
        else if (a == "--dirs") sh.opt.dirs = std::atoi(next());
        else if (a == "--read-size") sh.opt.read_size = std::atoi(next());
        else {
            usage();
            return 2;
        }
    }
    if (sh.opt.port <= 0 || sh.opt.connections <= 0 || sh.opt.threads <= 0 || sh.opt.threads > sh.opt.connections ||
        sh.opt.seconds <= 0 || sh.opt.warmup < 0 || sh.opt.line_speed < 0 || sh.opt.dirs <= 0 ||
        sh.opt.file_class < 0 || sh.opt.file_class > 9 || sh.opt.read_size <= 0) {
        usage();
        return 2;
    }
    if (!bench_server_address(sh.opt.host, sh.opt.port, &sh.addr)) {
        std::fprintf(stderr, "events: host must be a dotted IPv4 address\n");
        return 2;
    }
    sh.ctx = bench_client_context("ssl3");
    if (!sh.ctx) return 1;
    std::vector<BenchTally> tallies(static_cast<size_t>(sh.opt.threads));
    std::vector<std::thread> threads;
    int32_t first = 0;
    for (int32_t t = 0; t < sh.opt.threads; ++t) {
        const int32_t count = sh.opt.connections / sh.opt.threads + (t < sh.opt.connections % sh.opt.threads ? 1 : 0);
        threads.emplace_back(run_loop, &sh, &tallies[static_cast<size_t>(t)], first, count);
        first += count;
    }
    MeasuredRun run;
    run.warmup_seconds = sh.opt.warmup;
    run.measuring = &sh.measuring;
    BenchInterval interval = measure_workers(&sh.gate, sh.opt.threads, sh.opt.seconds, &sh.stop, &threads, run);
    print_bench_report("events", sh.opt.connections, tallies, interval);
    SSL_CTX_free(sh.ctx);
    return total_ops(tallies) > 0 ? 0 : 1;
}
