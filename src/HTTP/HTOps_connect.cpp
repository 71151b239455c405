// Connections to the web server and the SSL session policy of a load
// generator: one SSL object for the generator's life, every new connection
// attached to it and handshaken so that the held session is offered for
// resumption; a new session only after a used-up keep-alive connection.
#include "HT.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HTFormat.h"
#include "HTParse.h"
#include "HTTls.h"
#include "fiber.h"
#include "util.h"

static unsigned long trace_pointer(const void* p) { return (unsigned long)(uintptr_t)p; }

// The URL is copied into a buffer of this size on the stack to take its host
// part: every URL of a deck fits (they are at most 255 characters); a longer
// one takes HTParse's allocated copy.  The buffer is small because the
// handshake runs below it on the stack, and every page of a generator's stack
// the deepest call touches stays in memory.
constexpr size_t HOST_PORT_BUFFER = 256;

int cut_host_port(char* text) {
    char* colon = strchr(text, ':');
    if (!colon) return -1;
    *colon = '\0';
    return atoi(colon + 1);
}

char* split_host_port(const char* text, int* port) {
    char* host = strdup(text ? text : "");
    if (!host) fatal_printf("%s %s: out of memory.\nProgram aborted.\n", "HTTP/HTOps", "split_host_port");
    *port = cut_host_port(host);
    return host;
}

int HT_resolve_ipv4(const char* host, struct in_addr* address) {
    // A dotted address is its own answer; only names need the resolver.
    if (inet_pton(AF_INET, host, address) == 1) return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int gai = getaddrinfo(host, nullptr, &hints, &found);
    if (gai == 0 && !found) gai = EAI_NONAME;
    if (gai == 0) *address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found) freeaddrinfo(found);
    return gai;
}

// The connection's server address: HT_resolve_ipv4, but a dotted address,
// and on a fiber a name, is found once for the generator (http_info,
// resolved_host).
static int resolve_server(http_info* http, struct in_addr* address) {
    if (http->resolved_host && strcmp(http->resolved_host, http->host) == 0) {
        *address = http->resolved_address;
        return 0;
    }
    const bool dotted = inet_pton(AF_INET, http->host, address) == 1;
    int gai = dotted ? 0 : HT_resolve_ipv4(http->host, address);
    if (gai == 0 && (dotted || on_fiber())) {
        char* kept = strdup(http->host);
        if (kept) {
            free(http->resolved_host);
            http->resolved_host = kept;
            http->resolved_address = *address;
        }
    }
    return gai;
}

// The host and port of the connection's URL into http->host and *port; false
// after the error line of a host too long.  A URL that begins with the last
// one's text up to the end of its host part names the same server.
static bool take_server(http_info* http, const char* url, int* port) {
    const size_t known = http->server_prefix_length;
    if (known > 0 && strncmp(url, http->server_prefix, known) == 0 &&
        (url[known] == '/' || url[known] == '#' || url[known] == '\0')) {
        log_printf(LOG_HTTP, "HTDoConnect: host_port = %s\n", http->server_prefix + http->server_host_offset);
        *port = http->server_port;
        return true;
    }
    http->server_prefix_length = 0;
    // The host part is taken apart in a buffer of the stack, so that a new
    // connection allocates nothing of its own; only a URL too long for any
    // request needs the allocated copy of HTParse.
    char host_port[HOST_PORT_BUFFER];
    char* parsed = nullptr;
    char* host = host_port;
    size_t span = 0;
    if (!HTParse_host_span(url, host_port, sizeof host_port, &span)) host = parsed = HTParse(url, "", URL_PART_HOST);
    log_printf(LOG_HTTP, "HTDoConnect: host_port = %s\n", host);
    const size_t host_port_length = strlen(host);
    *port = cut_host_port(host);
    size_t host_length = strlen(host);
    if (host_length < sizeof http->host) memcpy(http->host, host, host_length + 1);
    free(parsed);
    if (host_length >= sizeof http->host) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HTDoConnect: host name too long (%d characters, at most %d)\n",
                   (int)host_length, (int)sizeof http->host - 1);
        return false;
    }
    if (*port < 1) *port = 443;
    // The URL's text up to the end of its host part ends with the
    // "host:port" text just taken (none when the URL was too long to span).
    if (span > 0) {
        char* kept = static_cast<char*>(realloc(http->server_prefix, span + 1));
        if (kept) {
            memcpy(kept, url, span);
            kept[span] = '\0';
            http->server_prefix = kept;
            http->server_prefix_length = (uint32_t)span;
            http->server_host_offset = (uint32_t)(span - host_port_length);
            http->server_port = *port;
        }
    }
    return true;
}

// A socket of a failed connection attempt: no BIO owns it yet.
static int fail_attempt(http_info* http) {
    HT_set_failure(http, HT_FAIL_CONNECT);
    socket_watch_drop(http->watch);
    if (http->sockfd >= 0) close(http->sockfd);
    http->sockfd = -1;
    http->input->socket = -1;
    return -1;
}

// Holds the connection's socket in its watch, if it has one, for the calls
// the operation makes on it.  False when a stop was requested before: the
// stop found nothing to end then.
static bool hold_socket(http_info* http) {
    if (!http->watch) return true;
    socket_watch_hold(http->watch, http->sockfd);
    return !HT_stop_requested();
}

// Non-blocking connect, waiting (stoppably) for its completion.  0 or -1
// with errno set, as a blocking connect would give; EINTR when a stop ended
// the wait.
static int connect_waiting(int fd, const struct sockaddr_in* address) {
    const struct sockaddr* to = reinterpret_cast<const struct sockaddr*>(address);
    if (connect(fd, to, sizeof *address) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    // The connection is often made by the time the first call returns (a
    // near server answers within it): a second call tells at once, with
    // the outcome a wait would report.  Only one still under way is waited
    // for.
    if (connect(fd, to, sizeof *address) == 0 || errno == EISCONN) return 0;
    if (errno != EALREADY && errno != EINPROGRESS) return -1;
    int w = HT_wait_socket(fd, POLLOUT, -1);
    if (w == HT_WAIT_STOPPED) {
        errno = EINTR;
        return -1;
    }
    if (w != HT_WAIT_READY) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The connection's socket connected, as connect_waiting gives it.  A
// watched socket too is connected without blocking: a stop whose shutdown
// came before the connect began found an unconnected socket and ended
// nothing, but the wait for a connection under way watches the stop event.
// Once made, a watched connection blocks in its calls; a stop requested by
// then ends the attempt here (its shutdown may have come too early), a
// later one by the shutdown.
//
// A generator that is a fiber keeps its socket non-blocking: its reads and
// writes wait in HT_ssl_retry, beside the stop event, and let its carrier
// run the other fibers meanwhile.
static int connect_socket(http_info* http, const struct sockaddr_in* address) {
    int status = connect_waiting(http->sockfd, address);
    if (status != 0 || !http->watch || on_fiber()) return status;
    if (HT_stop_requested()) {
        errno = EINTR;
        return -1;
    }
    // Should the change fail, the socket stays non-blocking, and its waits
    // are polled beside the stop event as on any socket without a watch.
    (void)fcntl(http->sockfd, F_SETFL, 0);
    return 0;
}

// The probe of a kept connection: 1 when it is to be reused.
static int probe_kept_connection(http_info* http) {
    // A zero-time readiness test (poll rather than select: a process with
    // thousands of generators has descriptors beyond select's set).
    if (http->sockfd < 0) return 1;
    struct pollfd p = {http->sockfd, POLLIN | POLLRDHUP, 0};
    int r = poll_until(&p, 1, deadline_after_ms(0));
    if (r <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return 1;
    // The byte is looked at, not taken: it belongs to the TLS stream, and a
    // record missing its first byte would fail the next read and cost the
    // session.  Data followed by the end of the stream is the server's close
    // alert before its close (a keep-alive time-out shorter than the pause
    // between two requests): the connection is closed like one whose stream
    // has simply ended.
    char byte;
    ssize_t n = recv(http->sockfd, &byte, 1, MSG_PEEK);
    if (n > 0 && (p.revents & POLLRDHUP)) n = 0;
    if (n != 0) {
        log_printf(LOG_HTTP, "HTTPDoConnect(): error: early data on connection\n");
        return 1;
    }
    log_printf(LOG_HTTP, "HTTPDoConnect(): server closed socket?\n");
    http->connect = 0;
    HTTPCleanup(http);
    return 0;
}

// The SSL handshake on the freshly connected socket.  Failures are logged;
// the request then fails when it is written.  Returns the SSL_clear result
// when the session was renewed, else 0; -1 when there is no SSL object.
static int attach_and_handshake(http_info* http) {
    int result = 0;
    bool fresh = false;
    if (http->ctx_initd == 1 || http->ssl_released) {
        http->ssl = SSL_new(http->ctx);
        ++http->ssl_news;
        if (!http->ssl) {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPDoConnect: SSL_new error: %s\n", HT_ssl_error_text());
            HT_set_failure(http, HT_FAIL_HANDSHAKE);
            return -1;
        }
        fresh = true;
        if (http->keep_record_buffers) SSL_clear_mode(http->ssl, SSL_MODE_RELEASE_BUFFERS);
        if (http->ssl_released) {
            // The session of the given-back object is offered again.
            if (http->released_session) SSL_set_session(http->ssl, http->released_session);
            SSL_SESSION_free(http->released_session);
            http->released_session = nullptr;
            http->ssl_released = 0;
        }
    }
    if (!http->ssl) {
        HT_set_failure(http, HT_FAIL_HANDSHAKE);
        return -1;
    }
    if (http->renegotiate == 1) {
        int r = SSL_clear(http->ssl);
        if (r == 0) {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPDoConnect: SSL_clear error: status: %d,%s\n", r, HT_ssl_error_text());
        }
        // Dropping the held session makes this handshake negotiate a new one.
        SSL_set_session(http->ssl, nullptr);
        log_printf(LOG_HTTP, "HTTPDoConnect: SSL_renegotiate \n");
        http->renegotiate = 0;
        result = r;
    } else if (!fresh && !http->ssl_reset) {
        // The object must be reset before it can carry another connection
        // (the clean-up of the last one resets it, which then suffices); the
        // reset keeps a session that was shut down properly, and the coming
        // handshake offers it for resumption.
        if (SSL_clear(http->ssl) == 0) {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPDoConnect: SSL_clear error: status: %d,%s\n", 0, HT_ssl_error_text());
        }
    }
    http->ssl_reset = 0;
    // A server that closes without a close alert ends the stream like a
    // clean close does.
    SSL_set_options(http->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);

    // The socket's BIO owns it.  Every BIO made and freed takes a lock that
    // all the process's generators share (its extra data), so an object that
    // still holds the last connection's BIO hands the new socket to it: the
    // BIO closes the last socket if it still owns it, as freeing it would,
    // and its end-of-stream and retry flags are cleared so that they do not
    // speak for the new socket.  An object without one (new, or its socket
    // closed before a sleep) gets a new BIO.
    BIO* attached = SSL_get_rbio(http->ssl);
    if (attached && attached == http->sbio && SSL_get_wbio(http->ssl) == attached) {
        BIO_clear_flags(attached, BIO_FLAGS_IN_EOF | BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
        BIO_set_fd(attached, http->sockfd, BIO_CLOSE);
    } else if ((http->sbio = BIO_new_socket(http->sockfd, BIO_CLOSE)) != nullptr) {
        SSL_set_bio(http->ssl, http->sbio, http->sbio);
    } else {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPDoConnect: BIO_new_socket error: %s\n", HT_ssl_error_text());
        // SSL_set_fd's BIO then owns the socket.
        if (SSL_set_fd(http->ssl, http->sockfd) == 0) {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPDoConnect: SSL_set_fd error: %s\n", HT_ssl_error_text());
        }
        BIO* kept = SSL_get_rbio(http->ssl);
        if (kept) BIO_set_close(kept, BIO_CLOSE);
        http->sbio = kept;
    }

    HT_tls_server_name(http->ssl, http->host);
    ++http->handshakes;
    int r;
    for (;;) {
        HT_clear_ssl_errors();
        r = SSL_connect(http->ssl);
        if (r > 0) break;
        int again = HT_ssl_retry(http, r);
        if (again == 1) continue;
        if (again == 0) log_printf(LOG_ALWAYS | LOG_HTTP, "HTDoConnect: SSL_connect error: %s\n", HT_ssl_error_text());
        break;
    }
    http->last_handshake_resumed = (r > 0 && SSL_session_reused(http->ssl)) ? 1 : 0;
    if (r > 0) {
        if (http->last_handshake_resumed) {
            ++http->handshakes_resumed;
        } else {
            ++http->handshakes_full;
        }
    } else {
        // The request's write then fails (or makes the handshake itself).
        HT_set_failure(http, HT_FAIL_HANDSHAKE);
    }
    http->session = SSL_get_session(http->ssl);
    ++http->ctx_initd;
    ++http->session_cntrl;
    log_printf(LOG_HTTP, "HTDoConnect: http->ctx_initd = %d\n", http->ctx_initd);
    log_printf(LOG_HTTP, "HTDoConnect: http->session_cntrl=%d\n", http->session_cntrl);
    log_printf(LOG_HTTP, "HTDoConnect: http->connect = %d\n", http->connect);
    log_printf(LOG_HTTP, "HTDoConnect: http->sockfd  = %d\n", http->sockfd);
    log_printf(LOG_HTTP, "HTDoConnect: http->ssl     = %#lx\n", trace_pointer(http->ssl));
    log_printf(LOG_HTTP, "HTDoConnect: http->sbio    = %#lx\n", trace_pointer(http->sbio));
    log_printf(LOG_HTTP, "HTDoConnect: http->session = %#lx\n", trace_pointer(http->session));
    return result;
}

void HT_release_idle_ssl(http_info* http) {
    if (!http->ssl || http->connect > 0) return;
    // The reset at the clean-up dropped a session that was not shut down
    // properly; what it kept stays resumable.
    SSL_SESSION* kept = SSL_get1_session(http->ssl);
    // The object's BIO owns the finished socket and closes it.
    SSL_free(http->ssl);
    http->ssl = nullptr;
    http->sbio = nullptr;
    http->sockfd = -1;
    http->input->socket = -1;
    SSL_SESSION_free(http->released_session);
    http->released_session = kept;
    http->session = kept;
    http->ssl_released = 1;
}

void HT_release_record_buffers(http_info* http) {
    if (http && http->ssl && http->keep_record_buffers) SSL_free_buffers(http->ssl);
}

void HT_close_idle_socket(http_info* http) {
    if (!http->ssl || http->connect > 0 || !SSL_get_rbio(http->ssl)) return;
    // The object's BIO owns the finished socket and closes it.
    SSL_set_bio(http->ssl, nullptr, nullptr);
    http->sbio = nullptr;
    http->sockfd = -1;
    http->input->socket = -1;
}

int HTDoConnect(http_info* http) {
    http_request* request = http->request;
    log_printf(LOG_HTTP, "HTTPDoConnect: enter\n");
    log_printf(LOG_HTTP, "HTTPDoConnect(): keepalive=%d (connect=%d) for sock %d\n", request->keepalive, http->connect,
               http->sockfd);

    if (http->connect > 0 && probe_kept_connection(http) == 1) {
        // A stop that came before finds the kept socket now: the calls on it
        // fail at once.
        if (!hold_socket(http)) socket_watch_end(http->watch);
        return 1;
    }

    http->connect = request->keepalive;
    log_printf(LOG_HTTP, "HTTPDoConnect(): connect=keep_alive = %d\n", http->connect);

    int port = 443;
    if (!take_server(http, request->url ? request->url : "", &port)) {
        HT_set_failure(http, HT_FAIL_OTHER);
        return -1;
    }
    log_printf(LOG_HTTP, "HTDoConnect: host = %s port = %d\n", http->host, port);

    http->sockfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    http->input->socket = http->sockfd;
    if (http->sockfd < 0) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HTDoConnect: No socket (%d)\n", errno);
        return fail_attempt(http);
    }
    if (!hold_socket(http)) {
        log_printf(LOG_HTTP, "HTDoConnect: connection attempt ended by a stop request\n");
        return fail_attempt(http);
    }
    int one = 1;
    if (setsockopt(http->sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HTDoConnect: Can't set sockopt TCP_NODELAY (%d)\n", errno);
        return fail_attempt(http);
    }
    if (request->abortive_close > 0) {
        struct linger abortive = {1, 0};
        if (setsockopt(http->sockfd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTDoConnect: Can't set sockopt SO_LINGER (%d)\n", errno);
            return fail_attempt(http);
        }
    }

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    int gai = resolve_server(http, &address.sin_addr);
    if (gai != 0) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HostByName.... Can't find internet node name `%s': (%d).\n", http->host,
                   gai);
        return fail_attempt(http);
    }

    int status = connect_socket(http, &address);
    log_printf(LOG_HTTP, "HTDoConnect: leave; status = %d: \n", status);
    if (status == -1) {
        if (errno == EINTR && HT_stop_requested()) {
            log_printf(LOG_HTTP, "HTDoConnect: connection attempt ended by a stop request\n");
        } else {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTDoConnect: Can't connect (%d)\n", errno);
        }
        return fail_attempt(http);
    }

    ++http->connections_opened;
    int ssl_result = attach_and_handshake(http);
    if (ssl_result < 0) return fail_attempt(http);
    return ssl_result > 0 ? ssl_result : status;
}

// Closes the connection's socket directly (the shutdown state).  The BIO that
// holds it gives up its ownership first, so that nothing closes the number a
// second time once another descriptor may carry it.
static int close_directly(http_info* http) {
    if (http->sockfd < 0) return 0;
    if (http->ssl) {
        BIO* bio = SSL_get_rbio(http->ssl);
        if (bio && BIO_get_fd(bio, nullptr) == http->sockfd) BIO_set_close(bio, BIO_NOCLOSE);
    }
    int r = close(http->sockfd);
    if (r != 0) log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPCleanup: close error (%d)\n", errno);
    http->sockfd = -1;
    http->input->socket = -1;
    return r;
}

int32_t http_run_state(const http_run_view* run) {
    return run ? cs_word_load(run->run_state) : HTTP_RUN_NONE;
}

int HTTPCleanup(http_info* http) {
    int state = http_run_state(http->request ? http->request->run : nullptr);
    log_printf(LOG_HTTP, "HTTPCleanup: STATE=%d, Connect=%d\n", state, http->connect);
    // A connection the stop shut down is not kept, even when its reply had
    // arrived whole before.
    const bool ended = socket_watch_ended(http->watch);
    if (ended) http->connect = 0;
    if (http->connect > 0) {
        socket_watch_drop(http->watch);  // no call is made on the kept socket until the next operation
        if (state == HTTP_RUN_SHUTDOWN) close_directly(http);
        return 1;
    }
    http->connect = 0;
    int result = 0;
    // Only a connection whose handshake completed and that was not shut down
    // yet (nor closed directly, nor ended by a stop) gets its close alert.
    if (http->ssl && http->sockfd >= 0 && SSL_is_init_finished(http->ssl) &&
        !(SSL_get_shutdown(http->ssl) & SSL_SENT_SHUTDOWN) && !ended) {
        HT_clear_ssl_errors();
        result = SSL_shutdown(http->ssl);
        // A fiber's socket does not block: an alert that finds the send
        // buffer full waits for room as a write does.
        while (result == -1 && on_fiber() && SSL_get_error(http->ssl, result) == SSL_ERROR_WANT_WRITE &&
               HT_ssl_retry(http, result) == 1) {
            result = SSL_shutdown(http->ssl);
        }
        // A stop that shut the socket down meanwhile makes the alert fail.
        if (result == -1 && !socket_watch_ended(http->watch)) {
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPCleanup: SSL_shutdown case -1, status: %d, %s\n", -1,
                       HT_ssl_error_text());
        }
    }
    // From here on the socket may be closed.
    socket_watch_drop(http->watch);
    // The ended connection's cipher and handshake state is given back now
    // rather than at the next connection: a paced generator spends most of
    // its time in the sleep between the two.  The reset keeps the session as
    // a reset at the next connection would (a session shut down properly
    // stays resumable), and the next connection makes none of its own.
    if (http->ssl && SSL_get_rbio(http->ssl)) {
        http->ssl_reset = SSL_clear(http->ssl) == 1 ? 1 : 0;
        HT_clear_ssl_errors();
    }
    int fd = http->sockfd;  // the trace names the connection's socket, closed or not
    if (state == HTTP_RUN_SHUTDOWN && fd >= 0) result = close_directly(http);
    log_printf(LOG_HTTP, "HTTPClose: fd=%d\n", fd);
    return result;
}
