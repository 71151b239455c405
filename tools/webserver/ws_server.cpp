/*
 * Runs the server's worker threads, each with its own epoll set, timers and connections, on
 * listening sockets they share. A connection is a state machine: conn_run advances its phase until
 * the socket would block, a timer has to expire or the connection ends, and on_timer resumes the
 * phases that wait for time. Requests are parsed from the connection's input buffer, planned into
 * its Reply and sent in chunks. server_open must succeed before threads start, server_stop makes
 * them leave their loops, and server_close belongs after they have ended.
 */
#include "ws_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tool_common.h"
#include "ws_http.h"
#include "ws_idle.h"

namespace {

constexpr size_t WS_OUT_CAP = 16384;          // one SSL record of plaintext
constexpr int32_t WS_LINGER_MS = 2000;        // wait for the client's close after ours
constexpr int32_t WS_RESET_POLL_MS = 10;      // reset fault: wait for sent data to be acknowledged
// With WS_RESET_POLL_MS this limits the wait to about one second.
constexpr int32_t WS_RESET_POLLS = 100;
constexpr int32_t WS_ACCEPT_BATCH = 64;
constexpr int32_t WS_HOLD_POLL_MS = 5;        // a held request looks for its release this often
// Tokens share epoll's data word with Conn pointers; an allocated Conn cannot lie at addresses
// this low, so the two cannot be confused.
constexpr uint64_t TOKEN_LISTEN_TLS = 1;
constexpr uint64_t TOKEN_LISTEN_HTTP = 2;
constexpr uint64_t TOKEN_STOP = 3;

// conn_run handles PH_HANDSHAKE, PH_READ, PH_WRITE and PH_LINGER; the other phases in use wait for
// on_timer.
enum Phase : int32_t {
    PH_FREE = 0,
    PH_HANDSHAKE,
    PH_READ,          // reading (and parsing) the next request
    PH_DELAY,         // fixed delay before the reply
    PH_HOLD,          // held unanswered until the next release (--hold-after)
    PH_WRITE,         // writing the reply
    PH_TRICKLE_WAIT,  // trickle fault: between two chunks
    PH_RESET_WAIT,    // reset fault: body half sent, waiting to reset
    PH_LINGER,        // our close sent, draining until the client closes
};

// All values are zero or negative, because a positive result of conn_recv or conn_send is a byte
// count.
enum IoResult : int32_t { IO_CLOSED = 0, IO_WANT_READ = -1, IO_WANT_WRITE = -2, IO_ERROR = -3 };

// Belongs to one worker. A closed Conn goes back to that worker's pool and is deleted only when
// the thread ends, so an old timer entry can still read its phase and timer_gen.
struct Conn {
    int fd;
    SSL* ssl;
    uint64_t id;
    bool tls;
    ConnSecurity security;  // set when the handshake completes
    int32_t phase;
    uint32_t interest;      // events registered with epoll
    uint32_t served;        // replies completed on this connection
    uint64_t last_active_ms;
    uint64_t timer_gen;     // timers armed for an older generation are stale
    int32_t reset_polls;
    size_t in_len;
    size_t req_len;         // bytes of the request being answered
    uint64_t record;        // access log number of that request
    bool held;              // that request waits for a release
    uint64_t hold_gen;      // release generation it waits beyond
    // Counts whole chunks already sent; progress within the current chunk is in out_off.
    int64_t reply_pos;
    int64_t reply_total;
    size_t out_len;
    size_t out_off;
    Conn* prev;
    Conn* next;
    Reply reply;
    char in[WS_REQUEST_CAP];
    char out[WS_OUT_CAP];
};

struct TimerEntry {
    uint64_t when_ms;
    Conn* conn;
    uint64_t gen;
};

// Used by its own thread alone, so the pool, list and heap need no lock. State shared with other
// threads is reached through srv.
struct Worker {
    Server* srv;
    int32_t index;
    int ep;
    Rng rng;
    ThreadCounters* ctr;
    std::vector<Conn*> pool;
    Conn* active;            // list of connections in use
    std::vector<TimerEntry> timers;  // min-heap on when_ms
    uint64_t next_sweep_ms;
};

uint64_t now_ms() { return (uint64_t)tool::now_ms(); }

// --- timers (binary min-heap, stale entries skipped when they come up) ---

void heap_push(std::vector<TimerEntry>& h, TimerEntry e) {
    h.push_back(e);
    size_t i = h.size() - 1;
    while (i > 0) {
        size_t p = (i - 1) / 2;
        // The parent is due no later than the new entry, so the heap order holds.
        if (h[p].when_ms <= h[i].when_ms) break;
        std::swap(h[p], h[i]);
        i = p;
    }
}

// The heap must not be empty. The last entry moves to the root and sinks towards the earlier child
// until neither child is due before it.
TimerEntry heap_pop(std::vector<TimerEntry>& h) {
    TimerEntry top = h[0];
    h[0] = h.back();
    h.pop_back();
    size_t i = 0, n = h.size();
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < n && h[l].when_ms < h[m].when_ms) m = l;
        if (r < n && h[r].when_ms < h[m].when_ms) m = r;
        if (m == i) break;
        std::swap(h[m], h[i]);
        i = m;
    }
    return top;
}

// Raising the generation makes earlier timers of this connection stale, so at most one is live.
// Old entries stay in the heap and are skipped when they surface.
void arm_timer(Worker* w, Conn* c, int32_t ms) {
    c->timer_gen++;
    heap_push(w->timers, TimerEntry{now_ms() + (uint64_t)ms, c, c->timer_gen});
}

// --- epoll interest ---

void want(Worker* w, Conn* c, uint32_t events) {
    // Saves a system call when nothing changes, which relies on interest matching what epoll
    // holds. With events 0, epoll still reports errors and hang-ups.
    if (c->interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(w->ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->interest = events;
}

// --- connection life ---

void conn_free(Worker* w, Conn* c) {
    // Sends no close alert by itself. SSL_free leaves the descriptor open because SSL_set_fd does
    // not hand over ownership, so it is closed separately.
    if (c->ssl) SSL_free(c->ssl);
    c->ssl = nullptr;
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->phase = PH_FREE;
    // Timers still in the heap for this connection become stale, even after the object is reused.
    c->timer_gen++;
    if (c->prev) c->prev->next = c->next;
    else w->active = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    w->pool.push_back(c);
}

// Closes after sending our close alert; used when nothing more is owed to
// the client and nothing is left unread.
void conn_close_now(Worker* w, Conn* c) {
    if (c->ssl) {
        ERR_clear_error();
        // A single call sends our alert without waiting for the client's.
        SSL_shutdown(c->ssl);
    }
    conn_free(w, c);
}

// After the last reply of a connection: our close alert and FIN go out, and
// the connection is drained until the client closes (or a time-out), so that
// no unread data turns our close into a reset that could cost the client
// the end of the reply.
void conn_start_linger(Worker* w, Conn* c) {
    if (c->ssl) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);
    }
    // Closes the sending side only, so conn_run can go on reading what the client still sends.
    shutdown(c->fd, SHUT_WR);
    c->phase = PH_LINGER;
    // on_timer frees the connection if the client has not closed by then.
    arm_timer(w, c, WS_LINGER_MS);
    want(w, c, EPOLLIN);
}

// With a linger time of zero, the close in conn_free discards unsent data and sends a TCP reset
// instead of a normal close.
void conn_reset(Worker* w, Conn* c) {
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    conn_free(w, c);
}

// Returns the number of bytes read or an IoResult. Both directions can be asked for, since TLS may
// have to write before it can read on.
int32_t conn_recv(Conn* c, char* buf, size_t n) {
    if (c->ssl) {
        // SSL_get_error also looks at the thread's error queue, where an entry left by another
        // connection would make this call look failed.
        ERR_clear_error();
        int r = SSL_read(c->ssl, buf, (int)n);
        if (r > 0) return r;
        switch (SSL_get_error(c->ssl, r)) {
        case SSL_ERROR_WANT_READ: return IO_WANT_READ;
        case SSL_ERROR_WANT_WRITE: return IO_WANT_WRITE;
        case SSL_ERROR_ZERO_RETURN: return IO_CLOSED;
        // A client that drops the TCP connection without a close alert ends up here, not in
        // IO_CLOSED.
        default: return IO_ERROR;
        }
    }
    ssize_t r = recv(c->fd, buf, n, 0);
    if (r > 0) return (int32_t)r;
    if (r == 0) return IO_CLOSED;
    // EINTR may be treated like an empty socket, because level-triggered epoll reports waiting
    // data again at once.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IO_WANT_READ;
    return IO_ERROR;
}

// After a want result OpenSSL expects the same data again; conn_run meets this by leaving out,
// out_off and out_len unchanged until a send succeeds.
int32_t conn_send(Conn* c, const char* buf, size_t n) {
    if (c->ssl) {
        ERR_clear_error();
        int r = SSL_write(c->ssl, buf, (int)n);
        if (r > 0) return r;
        switch (SSL_get_error(c->ssl, r)) {
        case SSL_ERROR_WANT_READ: return IO_WANT_READ;
        case SSL_ERROR_WANT_WRITE: return IO_WANT_WRITE;
        default: return IO_ERROR;
        }
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process.
    ssize_t r = send(c->fd, buf, n, MSG_NOSIGNAL);
    if (r > 0) return (int32_t)r;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return IO_WANT_WRITE;
    return IO_ERROR;
}

// After the hold (if any): the fixed delay, or the reply at once.
void begin_delay_or_write(Worker* w, Conn* c) {
    if (w->srv->cfg->delay_ms > 0) {
        c->phase = PH_DELAY;
        arm_timer(w, c, w->srv->cfg->delay_ms);
        // Pipelined input would otherwise wake the loop again and again while the connection only
        // waits for time.
        want(w, c, 0);
    } else {
        c->phase = PH_WRITE;
    }
}

void begin_write(Worker* w, Conn* c) {
    // The reply must be planned already. No bytes are sent here; just the phase is chosen, and
    // conn_run does the writing.
    c->reply_pos = 0;
    c->reply_total = reply_length(c->reply);
    c->out_len = c->out_off = 0;
    if (c->held) {
        c->phase = PH_HOLD;
        arm_timer(w, c, WS_HOLD_POLL_MS);
        want(w, c, 0);
        return;
    }
    begin_delay_or_write(w, c);
}

// A complete request is at the start of c->in.  False when the connection
// is gone.
bool start_request(Worker* w, Conn* c, const HttpRequest& req) {
    count_add(w->ctr->requests, 1);
    // The generation is read before the request is logged: a release sent
    // by someone who has seen the request in the log must answer it.
    c->hold_gen = w->srv->release_gen.load();
    c->record = w->srv->log ? access_log_write(w->srv->log, c->id, c->tls, c->security, c->in, req.total_len) : 0;
    c->req_len = req.total_len;
    const int32_t hold_after = w->srv->cfg->hold_after;
    // The shared counter advances only when holding is enabled. With hold_after 3, the first three
    // requests across all threads pass and those from the fourth on are held.
    c->held = hold_after >= 0 && w->srv->planned.fetch_add(1) >= (uint64_t)hold_after;
    // req points into c->in, which stays unchanged until finish_reply moves it.
    plan_reply(*w->srv->cfg, w->srv->rules, &w->rng, req, c->served > 0, &c->reply);
    // Counts one for each fault bit set in the reply.
    if (c->reply.faults) count_add(w->ctr->faults, (uint64_t)__builtin_popcount(c->reply.faults));
    if (c->reply.close_early) {
        conn_close_now(w, c);
        // c is back in the pool, so the caller must not touch it again.
        return false;
    }
    begin_write(w, c);
    return true;
}

// No end of the request is known, so the whole buffer is logged and later dropped as one request.
// Such a request is not held and does not count towards hold_after.
void start_error(Worker* w, Conn* c, int32_t status) {
    count_add(w->ctr->requests, 1);
    c->record = w->srv->log ? access_log_write(w->srv->log, c->id, c->tls, c->security, c->in, c->in_len) : 0;
    c->req_len = c->in_len;
    c->held = false;
    plan_error_reply(status, &c->reply);
    begin_write(w, c);
}

// The reply has been written completely: read the next request, or close.
void finish_reply(Worker* w, Conn* c) {
    c->served++;
    if (w->srv->replies) reply_log_write(w->srv->replies, c->record, c->id, c->reply.status, c->reply_total);
    if (!c->reply.keep_alive) {
        conn_start_linger(w, c);
        return;
    }
    // Keeps pipelined bytes: with 300 received and a request of 200, the last 100 move to the
    // front and are parsed before the next read.
    size_t rest = c->in_len - c->req_len;
    if (rest) memmove(c->in, c->in + c->req_len, rest);
    c->in_len = rest;
    c->req_len = 0;
    c->phase = PH_READ;
}

// Loops so that one event can carry a connection through several phases. On return c may already
// be freed into the pool.
void conn_run(Worker* w, Conn* c) {
    const ServerConfig& cfg = *w->srv->cfg;
    for (;;) {
        switch (c->phase) {
        case PH_HANDSHAKE: {
            ERR_clear_error();
            int r = SSL_do_handshake(c->ssl);
            if (r == 1) {
                count_add(w->ctr->handshakes, 1);
                const bool resumed = SSL_session_reused(c->ssl) == 1;
                if (resumed) count_add(w->ctr->resumed, 1);
                c->security.version = SSL_get_version(c->ssl);
                c->security.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(c->ssl));
                c->security.resumed = resumed;
                c->security.server_name = SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name);
                // A version without a slot of its own counts only in the totals above.
                int32_t slot = version_slot(SSL_version(c->ssl));
                if (slot >= 0) {
                    count_add(w->ctr->version_handshakes[slot], 1);
                    if (resumed) count_add(w->ctr->version_resumed[slot], 1);
                }
                c->phase = PH_READ;
                c->last_active_ms = now_ms();
                continue;
            }
            int e = SSL_get_error(c->ssl, r);
            // A handshake can wait for either direction, so the interest follows what OpenSSL asks
            // for.
            if (e == SSL_ERROR_WANT_READ) { want(w, c, EPOLLIN); return; }
            if (e == SSL_ERROR_WANT_WRITE) { want(w, c, EPOLLOUT); return; }
            count_add(w->ctr->handshake_failures, 1);
            // Freed without SSL_shutdown, which must not follow a fatal TLS error.
            conn_free(w, c);
            return;
        }
        case PH_READ: {
            // Parses before reading, because a pipelined request may be here in full already, and
            // epoll would not report bytes that have left the socket.
            if (c->in_len > 0) {
                HttpRequest req;
                int32_t pr = parse_request(c->in, c->in_len, &req);
                if (pr == PARSE_OK) {
                    if (!start_request(w, c, req)) return;
                    continue;
                }
                if (pr == PARSE_BAD) { start_error(w, c, 400); continue; }
                if (pr == PARSE_TOO_LARGE) { start_error(w, c, 413); continue; }
            }
            // Leaves room for at least one byte; a read of length zero could not be told from a
            // close.
            if (c->in_len >= WS_REQUEST_CAP) { start_error(w, c, 413); continue; }
            int32_t n = conn_recv(c, c->in + c->in_len, WS_REQUEST_CAP - c->in_len);
            if (n > 0) {
                c->in_len += (size_t)n;
                count_add(w->ctr->bytes_in, (uint64_t)n);
                c->last_active_ms = now_ms();
                continue;
            }
            if (n == IO_WANT_READ) { want(w, c, EPOLLIN); return; }
            if (n == IO_WANT_WRITE) { want(w, c, EPOLLOUT); return; }
            // An orderly close is answered with our own alert; after an error the connection is
            // just dropped.
            if (n == IO_CLOSED) conn_close_now(w, c);
            else conn_free(w, c);
            return;
        }
        case PH_WRITE: {
            if (c->out_off == c->out_len) {
                // The chunk is used up, so there are three ways on: the reply is complete, the
                // reset point is reached, or the next chunk is built.
                if (c->reply_pos >= c->reply_total) {
                    finish_reply(w, c);
                    continue;
                }
                int64_t limit = c->reply_total;
                if (c->reply.reset_at >= 0 && c->reply.reset_at < limit) limit = c->reply.reset_at;
                // A reset throws away data still queued in the kernel, so the bytes sent so far
                // first get time to be acknowledged.
                if (c->reply_pos >= limit) {
                    c->phase = PH_RESET_WAIT;
                    c->reset_polls = 0;
                    arm_timer(w, c, WS_RESET_POLL_MS);
                    want(w, c, 0);
                    return;
                }
                // The chunk is built in c->out, so trickle_bytes has to lie between 1 and
                // WS_OUT_CAP.
                int64_t chunk = c->reply.trickle ? cfg.trickle_bytes : (int64_t)WS_OUT_CAP;
                if (chunk > limit - c->reply_pos) chunk = limit - c->reply_pos;
                reply_fill(c->reply, c->reply_pos, c->out, (size_t)chunk);
                c->out_len = (size_t)chunk;
                c->out_off = 0;
            }
            int32_t n = conn_send(c, c->out + c->out_off, c->out_len - c->out_off);
            if (n > 0) {
                // A send may take just part of the chunk; reply_pos moves on once the whole chunk
                // is out.
                c->out_off += (size_t)n;
                count_add(w->ctr->bytes_out, (uint64_t)n);
                c->last_active_ms = now_ms();
                if (c->out_off == c->out_len) {
                    c->reply_pos += (int64_t)c->out_len;
                    // No pause follows the last chunk or the one ending at the reset point, so the
                    // next turn finishes the reply or starts the reset wait.
                    if (c->reply.trickle && c->reply_pos < c->reply_total && c->reply_pos != c->reply.reset_at) {
                        c->phase = PH_TRICKLE_WAIT;
                        arm_timer(w, c, cfg.trickle_ms);
                        want(w, c, 0);
                        return;
                    }
                }
                continue;
            }
            if (n == IO_WANT_WRITE) { want(w, c, EPOLLOUT); return; }
            if (n == IO_WANT_READ) { want(w, c, EPOLLIN); return; }
            conn_free(w, c);
            return;
        }
        case PH_LINGER: {
            char sink[2048];
            int32_t n = conn_recv(c, sink, sizeof sink);
            // Drained bytes are discarded; last_active_ms is left alone, since the linger timer
            // sets the limit.
            if (n > 0) continue;
            if (n == IO_WANT_READ) { want(w, c, EPOLLIN); return; }
            if (n == IO_WANT_WRITE) { want(w, c, EPOLLOUT); return; }
            conn_free(w, c);
            return;
        }
        default:
            return;  // waiting for a timer
        }
    }
}

// The caller has already dropped stale entries, so the phase tells what the timer was armed for.
void on_timer(Worker* w, Conn* c) {
    switch (c->phase) {
    case PH_DELAY:
    case PH_TRICKLE_WAIT:
        c->phase = PH_WRITE;
        conn_run(w, c);
        break;
    case PH_HOLD:
        // A release counts if it came after the request had read its generation: a request with
        // hold_gen 2 goes on once the counter reaches 3.
        if (w->srv->release_gen.load() > c->hold_gen) {
            c->held = false;
            begin_delay_or_write(w, c);
            // Without a fixed delay no timer or event would resume the connection, so writing
            // starts here.
            if (c->phase == PH_WRITE) conn_run(w, c);
        } else {
            arm_timer(w, c, WS_HOLD_POLL_MS);
        }
        break;
    case PH_RESET_WAIT: {
        int unsent = 0;
        // SIOCOUTQ gives the bytes not yet acknowledged. A failed query or too many polls lead to
        // the reset anyway.
        if (ioctl(c->fd, SIOCOUTQ, &unsent) == 0 && unsent > 0 && c->reset_polls < WS_RESET_POLLS) {
            c->reset_polls++;
            arm_timer(w, c, WS_RESET_POLL_MS);
        } else {
            conn_reset(w, c);
        }
        break;
    }
    case PH_LINGER:
        conn_free(w, c);
        break;
    default:
        break;
    }
}

// Takes at most WS_ACCEPT_BATCH connections, so a flood of new ones cannot starve those already
// open. Level-triggered epoll reports the remainder again.
void accept_from(Worker* w, int lfd, bool tls) {
    for (int i = 0; i < WS_ACCEPT_BATCH; ++i) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: another loop took it; other errors: try again later
        // Without TCP_NODELAY small writes, such as trickle chunks, could be held back until
        // earlier data is acknowledged.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn* c;
        // A reused Conn keeps its timer_gen. Starting again from 0 could let an old heap entry
        // match a new timer.
        if (!w->pool.empty()) {
            c = w->pool.back();
            w->pool.pop_back();
        } else {
            c = new Conn();
            c->timer_gen = 0;
        }
        c->fd = fd;
        c->ssl = nullptr;
        c->id = w->srv->next_conn_id.fetch_add(1) + 1;
        c->tls = tls;
        c->security = ConnSecurity{nullptr, nullptr, nullptr, false};
        c->served = 0;
        c->in_len = c->req_len = 0;
        c->out_len = c->out_off = 0;
        c->reply_pos = c->reply_total = 0;
        c->last_active_ms = now_ms();
        // Linked into the active list before the TLS setup, because conn_free unlinks the
        // connection on the failure paths below.
        c->prev = nullptr;
        c->next = w->active;
        if (w->active) w->active->prev = c;
        w->active = c;
        count_add(w->ctr->connections, 1);
        if (tls) {
            c->ssl = SSL_new(w->srv->ctx);
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                count_add(w->ctr->handshake_failures, 1);
                c->interest = 0;
                conn_free(w, c);
                continue;
            }
            SSL_set_accept_state(c->ssl);
            c->phase = PH_HANDSHAKE;
        } else {
            c->phase = PH_READ;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        // Must equal the events registered below, or want would skip a change that is needed.
        c->interest = EPOLLIN;
        if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            conn_free(w, c);
            continue;
        }
    }
}

// Idle connections (between requests, or stuck in a handshake) are closed.
void sweep_idle(Worker* w, uint64_t now) {
    uint64_t idle = (uint64_t)w->srv->cfg->idle_timeout_s * 1000u;
    Conn* c = w->active;
    while (c) {
        // Taken first, because conn_free clears the links of c.
        Conn* next = c->next;
        // Phases that wait on purpose are left out, as their own timers move them on or end them.
        if ((c->phase == PH_READ || c->phase == PH_HANDSHAKE || c->phase == PH_WRITE) &&
            ws_idle_expired(now, c->last_active_ms, idle)) {
            // The close alert is sent only between requests, with no partial input and no reply
            // under way.
            if (c->phase == PH_READ && c->in_len == 0) conn_close_now(w, c);
            else conn_free(w, c);
        }
        c = next;
    }
}

bool add_listener(int ep, int fd, uint64_t token) {
    epoll_event ev{};
    // The listeners sit in the epoll set of every worker; EPOLLEXCLUSIVE avoids waking all of them
    // for one new connection.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = token;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Returns the descriptor, or -1 with a message in err.
int open_listener(const char* address, int32_t port, int32_t* bound, char* err, size_t cap) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(err, cap, "socket: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
        snprintf(err, cap, "cannot listen on %s:%d: %s", address, (int)port, strerror(errno));
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks a free port, so the real number is read back.
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// After a failure some descriptors may be open; the fields hold either a descriptor or -1, so
// server_close can clean up. A negative http_port means no plain HTTP listener.
bool server_open(Server* srv, char* err, size_t err_cap) {
    srv->listen_tls = srv->listen_http = -1;
    srv->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (srv->stop_fd < 0) {
        snprintf(err, err_cap, "eventfd: %s", strerror(errno));
        return false;
    }
    srv->listen_tls = open_listener(srv->cfg->bind_address, srv->cfg->port, &srv->tls_port, err, err_cap);
    if (srv->listen_tls < 0) return false;
    if (srv->cfg->http_port >= 0) {
        srv->listen_http = open_listener(srv->cfg->bind_address, srv->cfg->http_port, &srv->http_port, err, err_cap);
        if (srv->listen_http < 0) return false;
    }
    return true;
}

// Held connections notice the new generation at their next poll. Requests that start later wait
// for a further release.
void server_release_held(Server* srv) { srv->release_gen.fetch_add(1); }

void server_stop(Server* srv) {
    // The flag is set before the wake-up, so a woken worker finds it. No worker reads the eventfd,
    // so it stays readable and wakes all of them.
    srv->stopping.store(true);
    uint64_t one = 1;
    ssize_t r = write(srv->stop_fd, &one, sizeof one);
    (void)r;
}

void server_close(Server* srv) {
    if (srv->listen_tls >= 0) close(srv->listen_tls);
    if (srv->listen_http >= 0) close(srv->listen_http);
    if (srv->stop_fd >= 0) close(srv->stop_fd);
    // With the fields at -1 a second call does nothing.
    srv->listen_tls = srv->listen_http = srv->stop_fd = -1;
}

void server_thread(Server* srv, int32_t index) {
    Worker w;
    w.srv = srv;
    w.index = index;
    w.ctr = &srv->counters[index];
    w.active = nullptr;
    // Gives each thread its own random sequence: seed 5 and index 2 are seeded with 5000017.
    rng_seed(&w.rng, srv->cfg->seed * 1000003u + (uint64_t)index);
    w.timers.reserve(1024);
    w.ep = epoll_create1(EPOLL_CLOEXEC);
    if (w.ep < 0) {
        fprintf(stderr, "kestrane-webserver: epoll_create1: %s\n", strerror(errno));
        return;
    }
    epoll_event stop_ev{};
    stop_ev.events = EPOLLIN;
    stop_ev.data.u64 = TOKEN_STOP;
    epoll_ctl(w.ep, EPOLL_CTL_ADD, srv->stop_fd, &stop_ev);
    const int tls_fd = srv->listen_tls;
    const int http_fd = srv->listen_http;
    add_listener(w.ep, tls_fd, TOKEN_LISTEN_TLS);
    if (http_fd >= 0) add_listener(w.ep, http_fd, TOKEN_LISTEN_HTTP);
    w.next_sweep_ms = now_ms() + 1000;

    epoll_event events[256];
    while (!srv->stopping.load(std::memory_order_relaxed)) {
        uint64_t now = now_ms();
        // Sleeps until the sweep or the earliest timer, whichever comes first: a sweep due in 800
        // ms and a timer in 5 give 5. A stale timer at the top costs just an early wake-up.
        int timeout = (int)(w.next_sweep_ms > now ? w.next_sweep_ms - now : 0);
        if (!w.timers.empty()) {
            uint64_t t = w.timers[0].when_ms;
            int until = (int)(t > now ? t - now : 0);
            if (until < timeout) timeout = until;
        }
        int n = epoll_wait(w.ep, events, 256, timeout);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            uint64_t token = events[i].data.u64;
            if (token == TOKEN_STOP) continue;
            if (token == TOKEN_LISTEN_TLS) { accept_from(&w, tls_fd, true); continue; }
            if (token == TOKEN_LISTEN_HTTP) { accept_from(&w, http_fd, false); continue; }
            Conn* c = (Conn*)events[i].data.ptr;
            if (c->phase == PH_FREE) continue;
            bool waiting = c->phase == PH_DELAY || c->phase == PH_HOLD || c->phase == PH_TRICKLE_WAIT ||
                           c->phase == PH_RESET_WAIT;
            if (waiting) {
                // Errors and hang-ups arrive even with interest 0, and would be reported without
                // end if the connection were kept.
                if (events[i].events & (EPOLLERR | EPOLLHUP)) conn_free(&w, c);
                continue;
            }
            conn_run(&w, c);
        }
        now = now_ms();
        while (!w.timers.empty() && w.timers[0].when_ms <= now) {
            TimerEntry e = heap_pop(w.timers);
            // The connection was freed or its timer was armed anew since this entry was pushed.
            if (e.gen != e.conn->timer_gen || e.conn->phase == PH_FREE) continue;
            on_timer(&w, e.conn);
        }
        if (now >= w.next_sweep_ms) {
            sweep_idle(&w, now);
            w.next_sweep_ms = now + 1000;
        }
    }
    while (w.active) conn_free(&w, w.active);
    // By now every active connection has been freed into the pool, so it holds all Conn objects
    // this thread created.
    for (Conn* c : w.pool) delete c;
    close(w.ep);
}
