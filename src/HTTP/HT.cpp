// The per-generator HTTP client object and the operation driver: connect (or
// reuse), send, read and validate the reply, clean up, and repeat when a
// connection could not be made or a kept-alive one turned out closed.
#include "HT.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "HTFormat.h"
#include "util.h"

// The process-wide client context, set up once by the process entry.
SSL_CTX* ssl_client_ctx = nullptr;
BIO* ssl_error_bio = nullptr;

// A load generator that cannot reach the server gives up an operation after
// this many attempts in a row that ended without a reply, pausing
// HT_RETRY_PAUSE_MS after each failed connection attempt (see README).
constexpr int HT_MAX_ATTEMPTS = 10;
constexpr int HT_RETRY_PAUSE_MS = 100;

http_info* http_method(const char* host_header) {
    // Writes to a connection the server has reset must fail with EPIPE, not
    // end the process: the socket BIO writes with plain write().
    ignore_broken_pipe();

    http_info* http = static_cast<http_info*>(calloc(1, sizeof(http_info)));
    if (!http) {
        error_printf("http_method: http_info: out of memory error");
        return nullptr;
    }
    http->request = static_cast<http_request*>(calloc(1, sizeof(http_request)));
    if (host_header && http->request) {
        http->host_header = strdup(host_header);
        if (!http->host_header) {
            free(http->request);
            http->request = nullptr;
        }
    }
    if (!http->request) {
        error_printf("http_method: request: out of memory error\n");
        free(http);
        return nullptr;
    }
    http->input = HTInputSocket_new(-1);
    if (!http->input) {
        error_printf("http_method: HTInputSocket_new: out of memory error");
        free(http->host_header);
        free(http->request);
        free(http);
        return nullptr;
    }
    http->connect = 0;
    http->sockfd = -1;
    http->ctx = ssl_client_ctx;
    http->ctx_initd = 1;
    return http;
}

void http_free(http_info* http) {
    if (!http) return;
    socket_watch_drop(http->watch);
    const http_run_view* run = http->request ? http->request->run : nullptr;
    if (http_run_state(run) == HTTP_RUN_SHUTDOWN || http->connect > 0) {
        http->connect = 0;
        HTTPCleanup(http);
    }
    if (http->ssl) {
        // Releases the last connection's BIO, which closes its socket unless
        // the shutdown state closed that already.
        SSL_free(http->ssl);
        http->ssl = nullptr;
        http->sbio = nullptr;
    } else if (http->sockfd >= 0) {
        close(http->sockfd);  // a socket no SSL object took over
    }
    SSL_SESSION_free(http->released_session);
    http->released_session = nullptr;
    http->sockfd = -1;
    HTInputSocket_free(http->input);
    free(http->request);
    free(http->host_header);
    free(http->resolved_host);
    free(http->server_prefix);
    free(http);
}

int http_execute(http_info* http, int method, const char* url, const char* post_body, int keepalive,
                 int abortive_close, int access_speed, int validate, int http_version) {
    if (!http) fatal_printf("http_method: http_info structure is NULL!\n");
    http_request* r = http->request;
    r->method = method;
    r->url = url;
    r->post_body = post_body;
    r->keepalive = keepalive;
    r->abortive_close = abortive_close;
    r->access_speed = access_speed;
    r->validate = validate;
    r->http_version = http_version;
    return HTTPDoRequest(http);
}

// Waits the pause between two connection attempts; false when the thread's
// stop event ended it.
static bool retry_pause() {
    // No socket to watch (poll skips a negative descriptor): only the stop
    // event or the time-out ends the wait.
    return HT_wait_socket(-1, 0, HT_RETRY_PAUSE_MS) != HT_WAIT_STOPPED;
}

int HTTPDoRequest(http_info* http) {
    int attempts = 0;
    for (;;) {
        HTInputSocket* in = http->input;
        in->read_pos = in->buffer;
        in->limit = in->buffer;

        if (http->connect == 0 && http->renegotiate == 2) http->renegotiate = 1;
        http->failure = HT_FAIL_NONE;

        bool ended = false;
        bool connect_failed = false;
        int result = -1;
        if (HTDoConnect(http) < 0) {
            http->connect = 0;
            connect_failed = true;
        } else {
            int sent = HTSendRequest(http);
            if (sent < 0) {
                ended = true;
                result = sent;
            } else {
                int reply = HTTPGetReply(http);
                if (reply != 0) {
                    ended = true;
                    result = reply;
                }
            }
        }
        HTTPCleanup(http);
        if (ended) return result;

        ++attempts;
        if (HT_stop_requested()) {
            HT_set_failure(http, HT_FAIL_READ_STOPPED);
            return -1;
        }
        if (attempts >= HT_MAX_ATTEMPTS) {
            // Kept connections that the server closed unanswered, again and again.
            HT_set_failure(http, HT_FAIL_READ_EOF);
            log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPDoRequest: giving up on URL '%s' after %d attempts without a reply\n",
                       http->request->url ? http->request->url : "", attempts);
            return -1;
        }
        if (connect_failed && !retry_pause()) {
            HT_set_failure(http, HT_FAIL_READ_STOPPED);
            return -1;
        }
    }
}
