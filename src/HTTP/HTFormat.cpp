// Buffered reply input: lines and blocks read over the generator's SSL
// connection (or, for FETCHURL, a plain socket), with every block read timed
// against the emulated user's line speed.
#include "HTFormat.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HT.h"
#include "abstract.h"
#include "util.h"

// ---- waiting -----------------------------------------------------------------

const char* HT_ssl_error_text() {
    // ERR_error_string without a buffer would share one static buffer
    // between all load generators.
    static thread_local char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

bool HT_stop_requested() {
    Event* stop = thread_context()->stop_event;
    return stop && event_is_set(stop);
}

int HT_wait_socket(int fd, short events, int timeout_ms) {
    Event* stop = thread_context()->stop_event;
    struct pollfd p[2];
    p[0].fd = fd;
    p[0].events = events;
    p[0].revents = 0;
    int count = 1;
    if (stop) {
        p[1].fd = event_fd(stop);
        p[1].events = POLLIN;
        p[1].revents = 0;
        count = 2;
    }
    Deadline deadline = deadline_after_ms(timeout_ms);
    for (;;) {
        int r = poll_until(p, count, deadline);
        if (r < 0) return HT_WAIT_ERROR;
        if (r == 0) return HT_WAIT_TIMEOUT;
        // A stop wins over data that arrived at the same time.  A fiber's
        // wait tells only what woke it, so the event itself is asked too.
        if (count == 2 && ((p[1].revents & POLLIN) || event_is_set(stop))) return HT_WAIT_STOPPED;
        if (p[0].revents) return HT_WAIT_READY;
    }
}

int HT_ssl_retry(http_info* http, int result) {
    int e = SSL_get_error(http->ssl, result);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else if (http->watch && HT_stop_requested()) {
        // The stop shut the watched socket down under the call.
        errno = EINTR;
        return -1;
    } else return 0;
    int w = HT_wait_socket(SSL_get_fd(http->ssl), events, -1);
    if (w == HT_WAIT_READY) {
        // The would-block of the non-blocking socket is no error of the
        // connection; callers look at errno after a failed read.  The retry
        // is judged by the error queue, which a would-block leaves empty;
        // a generator that is a fiber shares it with the fibers that ran
        // during the wait.
        errno = 0;
        HT_clear_ssl_errors();
        return 1;
    }
    if (w == HT_WAIT_STOPPED) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

static const char* ssl_error_name(int e) {
    switch (e) {
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    default: return nullptr;
    }
}

void HT_log_ssl_failure(const char* function, const char* call, int status, int e) {
    if (!log_enabled(LOG_ALWAYS | LOG_HTTP)) return;
    int saved = errno;  // the reply path looks at the failed call's errno
    const char* name = ssl_error_name(e);
    const char* text = HT_ssl_error_text();
    if (name) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "%s: %s: status = %d, error = %d, %s\n", function, name, status, e, text);
    } else {
        log_printf(LOG_ALWAYS | LOG_HTTP, "%s: Unsuccessful %s: status = %d, error = %d, %s\n", function, call,
                   status, e, text);
    }
    errno = saved;
}

// White space as sscanf skips it in the C locale.
static bool scan_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ---- the reader ---------------------------------------------------------------

HTInputSocket* HTInputSocket_new(int socket) {
    HTInputSocket* reader = static_cast<HTInputSocket*>(calloc(1, sizeof(HTInputSocket)));
    if (!reader) fatal_printf("%s %s: out of memory.\nProgram aborted.\n", "HTTP/HTFormat", "HTInputSocket_new");
    reader->read_pos = reader->buffer;
    reader->limit = reader->buffer;
    reader->socket = socket;
    return reader;
}

void HTInputSocket_free(HTInputSocket* reader) { free(reader); }

// One SSL_read as a blocking read would do it: waits (stoppably) while the
// record is incomplete.  *stopped is set when the thread's stop event ended
// the wait.
static int ssl_read_waiting(http_info* http, char* destination, int count, bool* stopped) {
    for (;;) {
        int r = SSL_read(http->ssl, destination, count);
        if (r > 0) return r;
        int again = HT_ssl_retry(http, r);
        if (again == 1) continue;
        if (again < 0) *stopped = true;
        return r;
    }
}

int read_from_ssl(http_info* http, char* destination, int count) {
    if (!http || !http->ssl) return -1;
    // SSL_get_error judges by the thread's error queue: it must hold nothing
    // from earlier calls.  It is cleared once only: when the first try fails
    // on a broken record, the second fails at once on the same record, and
    // the error line gives the first failure with its reason.
    HT_clear_ssl_errors();
    bool stopped = false;
    int r = ssl_read_waiting(http, destination, count, &stopped);
    if (stopped) return -1;
    if (r != -1) return r;
    // The system reports a socket's error (a reset, a time-out) to one read
    // only; the next read then finds a plain end of stream.  The reply path
    // judges the connection by errno, so the second try keeps the error of
    // the first unless it has one of its own.
    int first_error = errno;
    r = ssl_read_waiting(http, destination, count, &stopped);
    if (stopped) return -1;
    if (r <= 0 && errno == 0) errno = first_error;
    if (r != -1) return r;

    int e = SSL_get_error(http->ssl, r);
    if (e == SSL_ERROR_NONE) return -1;
    HT_log_ssl_failure("read_from_ssl", "SSL_read", -1, e);
    return -1;
}

// A read of the plain socket of FETCHURL, bounded in time.
static int read_plain(HTInputSocket* reader, char* destination, int count) {
    int w = HT_wait_socket(reader->socket, POLLIN, HT_PLAIN_WAIT_MS);
    if (w != HT_WAIT_READY) {
        errno = w == HT_WAIT_TIMEOUT ? ETIMEDOUT : EINTR;
        return -1;
    }
    for (;;) {
        ssize_t n = recv(reader->socket, destination, (size_t)count, 0);
        if (n < 0 && errno == EINTR) continue;
        return (int)n;
    }
}

static int read_input(http_info* http, HTInputSocket* reader, char* destination, int count) {
    if (reader->plain) return read_plain(reader, destination, count);
    return read_from_ssl(http, destination, count);
}

void check_for_timeliness_at(HTInputSocket* reader, int length, double now) {
    reader->total_bytes += length;
    if (!(reader->line_speed > 0.0)) {
        // No line to emulate: a zero, negative or unset speed would make the
        // due time infinite.  The bytes are counted, nothing is owed.
        reader->rated_time = now;
        return;
    }
    reader->rated_time += length / reader->line_speed;
    log_printf(LOG_HTTP, "check_for_timeliness: rated time: %.1f ms, now is %.1f ms\n", reader->rated_time, now);
    double early = reader->rated_time - now;
    if (early > 0.0) {
        reader->sleep_time += early;
        log_printf(LOG_HTTP, "check_for_timeliness: total sleep time: %.1f ms to compensate for early arrival.\n",
                   reader->sleep_time);
    }
    reader->rated_time = now;
}

void check_for_timeliness(HTInputSocket* reader, int length) {
    check_for_timeliness_at(reader, length, clock_now_ms());
}

int fill_in_buffer(http_info* http, HTInputSocket* reader) {
    if (!reader) return -1;
    reader->read_pos = reader->buffer;
    int r = read_input(http, reader, reader->buffer, HT_INPUT_BUFFER_SIZE);
    log_printf(LOG_HTTP, "fill_in_buffer: got %d bytes\n", r);
    if (r <= 0) {
        reader->limit = reader->buffer;
        return r;
    }
    reader->limit = reader->buffer + r;
    if (!reader->plain) check_for_timeliness(reader, r);
    return r;
}

char* HTInputSocket_getBlock(http_info* http, HTInputSocket* reader, int* length) {
    log_printf(LOG_HTTP, "HTInputSocket_getBlock: len = %d\n", *length);
    if (reader->read_pos < reader->limit) {
        char* block = reader->read_pos;
        *length = (int)(reader->limit - reader->read_pos);
        reader->read_pos = reader->limit;
        return block;
    }
    int want = *length < HT_INPUT_BUFFER_SIZE ? *length : HT_INPUT_BUFFER_SIZE;
    if (want < 1) want = HT_INPUT_BUFFER_SIZE;
    int r = read_input(http, reader, reader->buffer, want);
    log_printf(LOG_HTTP, "HTInputSocket_getBlock: got %d bytes\n", r);
    if (r <= 0) {
        reader->read_pos = reader->buffer;
        reader->limit = reader->buffer;
        *length = 0;
        return nullptr;
    }
    *length = r;
    if (!reader->plain) check_for_timeliness(reader, r);
    return reader->buffer;
}

// Appends n bytes to the collected line, growing it to exactly its new
// length plus the terminating zero.
static bool line_append(char** line, size_t* used, const char* bytes, size_t n) {
    if (n == 0 && *line) return true;
    char* grown = static_cast<char*>(realloc(*line, *used + n + 1));
    if (!grown) return false;
    memcpy(grown + *used, bytes, n);
    *used += n;
    grown[*used] = '\0';
    *line = grown;
    return true;
}

char* HTInputSocket_getLine(http_info* http, HTInputSocket* reader) {
    if (!reader) return nullptr;
    char* line = nullptr;
    size_t used = 0;
    char* start = reader->read_pos;
    char* p = start;
    bool cr_seen = false;
    for (;;) {
        if (p >= reader->limit) {
            if (p > start && !line_append(&line, &used, start, (size_t)(p - start))) {
                free(line);
                error_printf("HTInputSocket_getLine: out of memory");
                return nullptr;
            }
            int r = fill_in_buffer(http, reader);
            if (r < 0) {
                free(line);
                return nullptr;
            }
            if (r == 0) return line;  // what was collected, or none
            start = p = reader->read_pos;
            continue;
        }
        // The line end in what is buffered, and no zero byte before it.
        char* end = static_cast<char*>(memchr(p, '\n', (size_t)(reader->limit - p)));
        char* scanned = end ? end : reader->limit;
        if (memchr(p, '\0', (size_t)(scanned - p))) {
            free(line);
            return nullptr;
        }
        // cr_seen: the byte before the line end was a CR, in this buffer or
        // at the end of the one before.
        if (scanned > p) cr_seen = scanned[-1] == '\r';
        p = scanned;
        if (end) {
            size_t n = (size_t)(p - start);
            if (cr_seen) {
                if (n > 0) {
                    --n;  // the CR just before the LF
                } else if (used > 0) {
                    line[--used] = '\0';  // the CR ended the previous read
                }
            }
            if (!line_append(&line, &used, start, n)) {
                free(line);
                error_printf("HTInputSocket_getLine: out of memory");
                return nullptr;
            }
            reader->read_pos = p + 1;
            return line;
        }
    }
}

char* HTInputSocket_getStatusLine(http_info* http, HTInputSocket* reader) {
    if (!reader) return nullptr;
    if (reader->read_pos >= reader->limit && fill_in_buffer(http, reader) <= 0) return nullptr;
    char head[21];
    size_t n = (size_t)(reader->limit - reader->read_pos);
    if (n > 20) n = 20;
    memcpy(head, reader->read_pos, n);
    head[n] = '\0';
    // A word (it starts with "HTTP/", so it is not empty) and a number after
    // it, both within the first 20 characters.
    if (strncmp(head, "HTTP/", 5) != 0) return nullptr;
    const char* p = head + 5;
    while (*p != '\0' && !scan_space(*p)) ++p;
    int number = 0;
    if (!HT_scan_int(p, &number, nullptr)) return nullptr;
    return HTInputSocket_getLine(http, reader);
}

// ---- small parsers and formatters ---------------------------------------------

void HT_clear_ssl_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

bool HT_scan_int(const char* text, int* value, const char** end) {
    const char* p = text;
    while (scan_space(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    // strtol's value: the magnitude held to that of LONG_MAX (LONG_MIN when
    // negative), then taken to int as the conversion of sscanf does.
    const uint64_t limit = negative ? (uint64_t)LONG_MAX + 1 : (uint64_t)LONG_MAX;
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = (unsigned)(*p - '0');
        if (magnitude > (limit - digit) / 10) magnitude = limit;
        else magnitude = magnitude * 10 + digit;
    }
    long number = negative ? (magnitude == (uint64_t)LONG_MAX + 1 ? LONG_MIN : -(long)magnitude) : (long)magnitude;
    *value = (int)number;
    if (end) *end = p;
    return true;
}

void HT_version_text(int level, char* out, size_t size) {
    if (level == 10 || level == 11) {
        memcpy(out, level == 10 ? "HTTP/1.0" : "HTTP/1.1", 9);
        return;
    }
    // level * 0.1 is within far less than half a tenth of level / 10 for
    // every int, so "%.1f" of it prints the tenths of level exactly.
    int64_t tenths = level;
    bool negative = tenths < 0;
    if (negative) tenths = -tenths;
    snprintf(out, size, "HTTP/%s%lld.%d", negative ? "-" : "", (long long)(tenths / 10), (int)(tenths % 10));
}
