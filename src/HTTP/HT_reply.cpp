// Reply reading and validation: status line, headers with the cookie and
// advertisement checks, the keep-alive decision, and the body, which must
// prove that it is the requested file.
#include "HT.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HTFormat.h"
#include "util.h"

namespace {

constexpr int MAX_VERSION_TEXT = 11;
constexpr int MAX_RETURNED_NAME = 99;
constexpr int BODY_BLOCK = 1460;
constexpr int CHECK_STRIDE = 4096;
constexpr int WRAPPER_TRAILER = 23;

// What one reply has shown so far.
struct ReplyState {
    int status;
    bool continue_seen;
    bool my_cookie_seen;
    bool found_cookie_seen;
    int ad_id;
    int ad_weight;
    int expired;
    bool keepalive_confirmed;
    bool close_requested;
    bool content_length_seen;
    int content_length;
    bool wrapped;
    int wrapper_length;
    int expected_size;
    char returned_name[MAX_RETURNED_NAME + 1];
    int size_line_length;
    int count;
};

const uint32_t ERROR_LINE = LOG_ALWAYS | LOG_HTTP;

// Every header name tested starts with a letter: lines that differ in it
// need no full comparison.
bool prefix(const char* line, const char* text, size_t n) {
    return (line[0] | 0x20) == (text[0] | 0x20) && strncasecmp(line, text, n) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads "HTTP/<version> <status>"; false unless both are there and the
// version text fits its 11 characters.  The version is the first word after
// "HTTP/" (white space before it skipped), the status the number after it,
// as sscanf's "HTTP/%s%d" reads them.
bool scan_status_line(const char* line, char* version, int* status) {
    if (strncmp(line, "HTTP/", 5) != 0) return false;
    int end = 5;
    while (is_space(line[end])) ++end;
    int word = end;
    while (line[end] != '\0' && !is_space(line[end])) ++end;
    if (end == word || !HT_scan_int(line + end, status, nullptr)) return false;
    // The version text keeps other white space before the word (a stray
    // carriage return, say) and counts it against the limit.
    int start = 5;
    while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (end - start > MAX_VERSION_TEXT) return false;
    memcpy(version, line + start, (size_t)(end - start));
    version[end - start] = '\0';
    return true;
}

// Reads "<size> <name>"; false unless both are there and the name fits.
bool scan_size_line(const char* line, int* size, char* name) {
    const char* after = nullptr;
    if (!HT_scan_int(line, size, &after)) return false;
    int start = (int)(after - line);
    while (is_space(line[start])) ++start;
    int end = start;
    while (line[end] != '\0' && !is_space(line[end])) ++end;
    if (end == start) return false;
    if (end - start > MAX_RETURNED_NAME) return false;
    memcpy(name, line + start, (size_t)(end - start));
    name[end - start] = '\0';
    return true;
}

// The advertisement checks of a found_cookie; false after an error line.
bool check_found_cookie(ReplyState* st, const http_run_view* run, const char* rest) {
    int n = sscanf(rest, "Ad_id=%d&Ad_weight=%2d&Expired=%1d", &st->ad_id, &st->ad_weight, &st->expired);
    if (n < 1) {
        log_printf(ERROR_LINE, "HTTPGetReply: Bad  Set_cookie: found_cookie=%s\n", rest);
        return false;
    }
    log_printf(LOG_HTTP, "HTTPGetReply : Set_cookie: found_cookie=Ad_id=%3d&Ad_weight=%2d&Expired=%1d\n", st->ad_id,
               st->ad_weight, st->expired);
    if (st->ad_id > 360 || st->ad_id < 0) {
        log_printf(ERROR_LINE, "HTTPGetReply: Ad_id in found_cookie not in range: got %d expected between 0..%d\n",
                   st->ad_id, 360);
        return false;
    }
    if (run) cs_word_store(run->last_ad, st->ad_id);
    if (st->ad_weight > 75) {
        log_printf(ERROR_LINE, "HTTPGetReply: Ad_weight in found_cookie not in range: got %d expected %d or under\n",
                   st->ad_weight, 75);
        return false;
    }
    if (!run) return true;
    if (st->expired == 1) {
        for (int a = 0; a < 3; ++a) {
            if (run->expired_high[a] >= st->ad_id) {
                if (st->ad_id < run->expired_low[a]) {
                    log_printf(ERROR_LINE, "HTTPGetReply: Invalid Expired Ad for %d in %d : %d\n", st->ad_id,
                               run->expired_low[a], run->expired_high[a]);
                    return false;
                }
                break;
            }
        }
    } else {
        for (int a = 0; a < 3; ++a) {
            if (run->expired_high[a] > st->ad_id) {
                if (st->ad_id >= run->expired_low[a]) {
                    log_printf(ERROR_LINE, "HTTPGetReply: Expected Expired Ad for %d in %d : %d\n", st->ad_id,
                               run->expired_low[a], run->expired_high[a]);
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace

int HTTPGetReply(http_info* http) {
    http_request* rq = http->request;
    HTInputSocket* in = http->input;
    const http_run_view* run = rq->run;
    ReplyState st;
    memset(&st, 0, sizeof st);
    char* line = nullptr;

    // Failure: the error line (if any) is written by the caller of fail.
    auto fail = [&](int32_t failure) {
        free(line);
        line = nullptr;
        http->connect = 0;
        HT_set_failure(http, failure);
        return -1;
    };
    // No status line: bytes that are not one, or the end of the input.
    auto status_line_failure = [&](int error_number) {
        return in->read_pos < in->limit ? (int32_t)HT_FAIL_HEADER : HT_read_failure(error_number);
    };
    // A body that ended at a socket error is a read failure; one that ended
    // cleanly, or where the length said, has the wrong length.
    int body_error = 0;
    auto body_failure = [&]() { return body_error != 0 ? HT_read_failure(body_error) : (int32_t)HT_FAIL_BODY_LENGTH; };
    auto quiet_if_stopping = [&](const char* format, int value) {
        if (!HT_stop_requested()) log_printf(ERROR_LINE, format, value);
    };

    log_printf(LOG_HTTP, "HTTPGetReply: access_speed = %d validate = %d\n", rq->access_speed, rq->validate);

    for (;;) {
        // ---- status line
        errno = 0;
        st.continue_seen = false;
        line = HTInputSocket_getStatusLine(http, in);
        if (!line) {
            int e = errno;
            // A reset that follows the server's FIN (its close of a kept
            // connection, answered by the request written on it) is
            // reported by Linux as EPIPE: a reset all the same.
            if (rq->keepalive != 0 && (e == 0 || e == ECONNRESET || e == EPIPE)) {
                log_printf(LOG_HTTP, "HTTPGetReply: server closed Keep-Alive connection, opening a new one.\n");
                http->connect = 0;
                return 0;
            }
            quiet_if_stopping("HTTPGetReply: null status line (%d)\n", e);
            return fail(status_line_failure(e));
        }
        log_printf(LOG_HTTP, "HTTPGetReply: status line: %s\n", line);
        char version[MAX_VERSION_TEXT + 1];
        if (!scan_status_line(line, version, &st.status)) {
            log_printf(ERROR_LINE, "HTTPGetReply: bad status line: '%s'\n", line);
            return fail(HT_FAIL_HEADER);
        }
        log_printf(LOG_HTTP, "HTTPGetReply: version %s status %d\n", version, st.status);
        switch (st.status / 100) {
        case 1: st.continue_seen = true; break;
        case 2: break;
        default:
            log_printf(ERROR_LINE, "HTTPGetReply: Status %d for URL '%s'\n", st.status, rq->url ? rq->url : "");
            return fail(HT_FAIL_STATUS);
        }

        // ---- header lines
        for (;;) {
            free(line);
            line = HTInputSocket_getLine(http, in);
            if (!line) {
                quiet_if_stopping("HTTPGetReply: EOF before EOH (%d)\n", errno);
                return fail(HT_read_failure(errno));
            }
            log_printf(LOG_HTTP, "HTTPGetReply: line: %s\n", line);
            if (prefix(line, "Set-Cookie: my_cookie=", 22)) {
                int value = 0;
                if (HT_scan_int(line + 22, &value, nullptr)) {
                    if (value != rq->user_id) {
                        log_printf(ERROR_LINE, "HTTPGetReply: Bad my_cookie value:%d, expected=%d\n", value,
                                   rq->user_id);
                        return fail(HT_FAIL_COOKIE);
                    }
                    st.my_cookie_seen = true;
                    log_printf(LOG_HTTP, "HTTPGetReply: Set_cookie: my_cookie=%d\n", value);
                }
            }
            if (prefix(line, "Set-Cookie: found_cookie=", 25)) {
                st.found_cookie_seen = true;
                if (!check_found_cookie(&st, run, line + 25)) return fail(HT_FAIL_COOKIE);
            }
            if (prefix(line, "Connection: close", 17)) st.close_requested = true;
            if (rq->http_version == 10 && rq->keepalive != 0 && !st.keepalive_confirmed &&
                prefix(line, "Connection: Keep-Alive", 22)) {
                st.keepalive_confirmed = true;
            }
            if (prefix(line, "Content-Length:", 15)) {
                int value = 0;
                if (HT_scan_int(line + 15, &value, nullptr)) {
                    st.content_length = value;
                    st.content_length_seen = true;
                    log_printf(LOG_HTTP, "HTTPGetReply: content_length: %d\n", value);
                }
            }
            if (line[0] == '\0') break;
        }

        // ---- end of the headers
        log_printf(LOG_HTTP, "HTTPGetReply: empty line\n");
        free(line);
        line = nullptr;
        if (!st.continue_seen) break;  // a 1xx reply: the real status line follows
    }

    if (rq->validate && rq->dynamic == 3 && !st.found_cookie_seen) {
        log_printf(ERROR_LINE, "HTTPGetReply: Get for URL_DYNAMIC_COOKIE failed to return found_cookie header\n");
        return fail(HT_FAIL_COOKIE);
    }
    if (rq->validate && rq->dynamic == 2 && !st.my_cookie_seen) {
        log_printf(ERROR_LINE, "HTTPGetReply: Post failed to return my_cookie header\n");
        return fail(HT_FAIL_COOKIE);
    }
    if (rq->http_version == 10 && rq->keepalive != 0 && !st.keepalive_confirmed) {
        st.close_requested = true;
        log_printf(LOG_HTTP, "HTTPGetReply: Close HTTP/1.0 KA as per response\n");
    }

    // ---- start of a validated body: the optional wrapper and the size line
    if (rq->validate) {
        line = HTInputSocket_getLine(http, in);
        if (!line) {
            quiet_if_stopping("HTTPGetReply: URL contains no data (%d)\n", errno);
            return fail(HT_read_failure(errno));
        }
        if (strcmp(line, "<html>") == 0) {
            st.wrapped = true;
            st.wrapper_length = (int)strlen(line) + 1;
            for (;;) {
                free(line);
                line = HTInputSocket_getLine(http, in);
                if (!line) return fail(HT_read_failure(errno));
                st.wrapper_length += (int)strlen(line) + 1;
                if (strcmp(line, "<pre>") == 0) break;
                if (rq->dynamic != 2 && strncmp(line, "<p>QUERY_STRING", 15) == 0 &&
                    !strstr(line, rq->path ? rq->path : "")) {
                    log_printf(ERROR_LINE, "HTTPGetReply: bad QUERY: '%s'\n", line);
                    return fail(HT_FAIL_HEADER);
                }
                if (line[0] == '\0') {
                    log_printf(ERROR_LINE, "HTTPGetReply: empty line\n");
                    break;
                }
            }
            free(line);
            line = HTInputSocket_getLine(http, in);
            if (!line) return fail(HT_read_failure(errno));
        }

        log_printf(LOG_HTTP, "HTTPGetReply: size line: %s\n", line);
        st.size_line_length = (int)strlen(line) + 1;
        if (!scan_size_line(line, &st.expected_size, st.returned_name)) {
            log_printf(ERROR_LINE, "HTTPGetReply: bad size line: '%s'\n", line);
            return fail(HT_FAIL_HEADER);
        }
        free(line);
        line = nullptr;
        log_printf(LOG_HTTP, "HTTPGetReply: validate url = %s\n", st.returned_name);
        log_printf(LOG_HTTP, "HTTPGetReply: expect_size %d\n", st.expected_size);
        if (st.expected_size != rq->expect_size) {
            log_printf(ERROR_LINE, "HTTPGetReply: bad file size: expected=%d, returned=%d\n", rq->expect_size,
                       st.expected_size);
            return fail(HT_FAIL_HEADER);
        }
        if (!rq->path || strcmp(st.returned_name, rq->path) != 0) {
            log_printf(ERROR_LINE, "HTTPGetReply: bad url name: requested=%s, returned=%s\n",
                       rq->path ? rq->path : "", st.returned_name);
            return fail(HT_FAIL_HEADER);
        }
        if (st.wrapped) st.expected_size += WRAPPER_TRAILER;
    }

    // ---- body blocks; with validation every 4,096th byte spells the name
    int check_offset = CHECK_STRIDE - 1;
    const char* name = st.returned_name;
    size_t cursor = 0;
    for (;;) {
        int length = BODY_BLOCK;
        char* block = HTInputSocket_getBlock(http, in, &length);
        st.count += length;
        log_printf(LOG_HTTP, "HTTPGetReply: got %d bytes\n", length);
        log_printf(LOG_HTTP,
                   "HTTPGetReply: got content_length=%d, stat_len=%d, dynamic_header_len=%d, count=%d, len=%d, \n",
                   st.content_length, st.size_line_length, st.wrapper_length, st.count, length);
        if (!block) {
            if (HT_stop_requested()) return fail(HT_FAIL_READ_STOPPED);
            body_error = errno;
            break;
        }
        if (rq->validate && name[0] != '\0') {
            if (check_offset + length >= CHECK_STRIDE) {
                unsigned char got = (unsigned char)block[CHECK_STRIDE - 1 - check_offset];
                unsigned char want = (unsigned char)name[cursor];
                if (got != want) {
                    log_printf(ERROR_LINE, "HTTPGetReply: mismatch '%c' (%d) != '%c' (%d)\n", want, want, got, got);
                    return fail(HT_FAIL_SIGNATURE);
                }
                if (name[++cursor] == '\0') cursor = 0;
                check_offset -= CHECK_STRIDE;
            }
            check_offset += length;
        }
        // The body ends where Content-Length says; a server that sends more
        // than it announced ends it too (the size check then judges it)
        // instead of leaving the reader waiting on a kept connection.
        if (st.content_length_seen &&
            st.size_line_length + st.wrapper_length + st.count >= st.content_length) {
            break;
        }
    }

    int total = st.count + st.size_line_length;
    log_printf(LOG_HTTP, "HTTPGetReply: count %d\n", total);
    if (rq->validate && total != st.expected_size) {
        log_printf(ERROR_LINE, "HTTPGetReply: got %d, expected %d\n", total, st.expected_size);
        return fail(body_failure());
    }
    if (st.close_requested) http->connect = 0;
    return 1;
}
