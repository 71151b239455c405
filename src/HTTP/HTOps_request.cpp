// Request composition: the request text of each request kind, written with
// one SSL_write, and the keep-alive countdown of the connection.
#include "HT.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HTFormat.h"
#include "util.h"

constexpr int REQUEST_TEXT_SIZE = 1024;

const char* method_name(int number) {
    static const char* const names[] = {"GET",      "HEAD",    "POST",       "PUT",  "DELETE",
                                        "CHECKOUT", "CHECKIN", "SHOWMETHOD", "LINK", "UNLINK"};
    if (number >= 1 && number <= 10) return names[number - 1];
    return "INVALID-METHOD";
}

namespace {

// The request text under construction; an append that does not fit marks
// the text as overflowed instead of writing past the buffer.
struct RequestText {
    char data[REQUEST_TEXT_SIZE];
    int length;
    bool overflow;
};

__attribute__((format(printf, 2, 3))) void text_printf(RequestText* t, const char* format, ...) {
    if (t->overflow) return;
    int room = REQUEST_TEXT_SIZE - t->length;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(t->data + t->length, (size_t)room, format, args);
    va_end(args);
    if (n < 0 || n >= room) {
        t->overflow = true;
        t->data[t->length] = '\0';
        return;
    }
    t->length += n;
}

// Appends texts without formatting; the same overflow rule as text_printf.
void text_append(RequestText* t, const char* const* parts, int count) {
    if (t->overflow) return;
    int length = t->length;
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(parts[i]);
        if (n >= (size_t)(REQUEST_TEXT_SIZE - length)) {
            t->overflow = true;
            t->data[t->length] = '\0';
            return;
        }
        memcpy(t->data + length, parts[i], n);
        length += (int)n;
    }
    t->data[length] = '\0';
    t->length = length;
}

// The text of url after its third '/', or none when it has fewer.
const char* path_of(const char* url) {
    int slashes = 0;
    for (const char* p = url; *p; ++p) {
        if (*p == '/' && ++slashes == 3) return p + 1;
    }
    return nullptr;
}

}  // namespace

int HTSendRequest(http_info* http) {
    http_request* request = http->request;

    if (http->connect > 0) {
        --http->connect;
        if (http->connect == 0) http->renegotiate = 2;  // the connection's last request
    }

    const char* method = request->method == 0 ? "GET" : method_name(request->method);
    int body_length = 0;
    if (request->method == 3) {
        body_length = request->post_body ? (int)strlen(request->post_body) : 0;
        log_printf(LOG_HTTP, "HTSendRequest: The URL for POST: %s\n", request->url ? request->url : "");
        log_printf(LOG_HTTP, "HTSendRequest: Content for POST: %s (%d bytes)\n",
                   request->post_body ? request->post_body : "", body_length);
    }

    const char* path = request->url ? path_of(request->url) : nullptr;
    if (!path) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HTSendRequest: no path in URL '%s'\n", request->url ? request->url : "");
        HT_set_failure(http, HT_FAIL_OTHER);
        return -1;
    }

    char version[24];
    if (request->http_version > 10 && request->keepalive == 0) {
        strcpy(version, "HTTP/1.0");  // an HTTP/1.1 client without keep-alive
    } else {
        HT_version_text(request->http_version, version, sizeof version);
    }

    RequestText text;
    text.length = 0;
    text.overflow = false;
    text.data[0] = '\0';
    {
        const char* const parts[] = {method, " /", path, " ", version, "\r\n"};
        text_append(&text, parts, 6);
    }
    if (request->http_version <= 10 && request->keepalive != 0) {
        const char* const parts[] = {"Connection: Keep-Alive\r\n"};
        text_append(&text, parts, 1);
    }
    if (request->dynamic != 0) {
        const char* const parts[] = {"Pragma: no-cache\r\nCache-Control: no-cache\r\n"};
        text_append(&text, parts, 1);
    }
    if (request->user_id != 0) {
        const http_run_view* run = request->run;
        int32_t last_ad = run ? cs_word_load(run->last_ad) : -1;
        if (last_ad < 0 || last_ad > 359) {
            last_ad = (request->user_id - 10000) % 360;
            if (run) cs_word_store(run->last_ad, last_ad);
        }
        if (run) last_ad = cs_word_load(run->last_ad);  // read again: another generator may have stored one
        text_printf(&text, "Cookie: my_cookie=user_id=%d&last_ad=%d\r\n", request->user_id, last_ad);
    }
    const char* host = http->host_header ? http->host_header : http->host;
    if (body_length > 0) {
        text_printf(&text, "%s\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s",
                    "Content-type: application/x-www-form-urlencoded\r\nAccept: */*", host, body_length,
                    request->post_body);
    } else {
        const char* const parts[] = {"Accept: */*\r\nHost: ", host, "\r\n\r\n"};
        text_append(&text, parts, 3);
    }
    if (text.overflow) {
        log_printf(LOG_ALWAYS | LOG_HTTP, "HTSendRequest: request text for URL '%s' longer than %d characters\n",
                   request->url, REQUEST_TEXT_SIZE - 1);
        HT_set_failure(http, HT_FAIL_OTHER);
        return -1;
    }

    log_printf(LOG_HTTP, "HTSendRequest: '%s'\n", text.data);

    if (!http->ssl) {
        HT_set_failure(http, HT_FAIL_HANDSHAKE);
        return -1;
    }
    int r;
    for (;;) {
        HT_clear_ssl_errors();
        r = SSL_write(http->ssl, text.data, text.length);
        if (r > 0) return r;
        int again = HT_ssl_retry(http, r);
        if (again == 1) continue;
        if (again < 0) {
            // Stopped while the connection could take nothing: no error of
            // the connection, and it is not to be used again.
            http->connect = 0;
            HT_set_failure(http, HT_FAIL_READ_STOPPED);
            return -1;
        }
        break;
    }

    // A connection whose write failed carries no further request.
    http->connect = 0;
    HT_set_failure(http, HT_FAIL_WRITE);
    int e = SSL_get_error(http->ssl, r);
    if (e == SSL_ERROR_NONE) return -1;
    HT_log_ssl_failure("HTSendRequest", "SSL_write", r, e);
    return -1;
}
