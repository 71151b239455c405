/*
 * Turns received bytes into an HttpRequest and a parsed request into a planned Reply, without
 * touching a socket. parse_request leaves pointers into the caller's buffer, so that buffer must
 * stay unchanged until plan_reply has run. plan_reply writes the head and the start of the body as
 * text and describes the rest by a StreamSpec. reply_length then tells how many bytes go out, and
 * reply_fill produces a requested range of them, so a large body need not exist in memory as a
 * whole.
 */
#include "ws_http.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Bounded text building: never writes past cap, remembers an overflow.
struct Text {
    char* p;
    size_t cap;
    // Bytes written so far without the terminator; len stays below cap and p[len] is the NUL.
    size_t len;
    // Stays set once it is set, and later text_printf calls then write nothing, so a caller can
    // build a whole page and check once at the end.
    bool overflow;
};

// cap must be at least 1, because the terminator is written at once.
Text text_on(char* p, size_t cap) {
    Text t{p, cap, 0, false};
    p[0] = '\0';
    return t;
}

void text_printf(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void text_printf(Text* t, const char* fmt, ...) {
    if (t->overflow) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->p + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would need, and the terminator needs a byte too:
    // with 10 bytes left, 9 characters fit and 10 count as overflow.
    if (n < 0 || (size_t)n >= t->cap - t->len) {
        t->overflow = true;
        // Drops the partly written piece, so the text ends after the last piece that fitted whole.
        t->p[t->len] = '\0';
        return;
    }
    t->len += (size_t)n;
}

// Request text shown in an HTML page: markup characters as entities,
// control bytes as '?'.
void text_escaped(Text* t, const char* s, size_t n) {
    for (size_t i = 0; i < n && !t->overflow; ++i) {
        char c = s[i];
        switch (c) {
        case '<': text_printf(t, "&lt;"); break;
        case '>': text_printf(t, "&gt;"); break;
        case '&': text_printf(t, "&amp;"); break;
        case '"': text_printf(t, "&quot;"); break;
        default:
            // Without the casts, a signed char from 0x80 up would be negative, fall below 0x20 and
            // become '?'; with them, UTF-8 bytes pass unchanged.
            if ((unsigned char)c < 0x20 || (unsigned char)c == 0x7f) c = '?';
            text_printf(t, "%c", c);
        }
    }
}

// The length test comes first, so the comparison stays within the n bytes of s, which has no
// terminator.
bool ieq_prefix(const char* s, size_t n, const char* word) {
    size_t w = strlen(word);
    return n >= w && strncasecmp(s, word, w) == 0;
}

// Returns the new start and stores the new end; a range of blanks alone comes back empty, with
// both equal.
const char* trim(const char* s, const char* e, const char** end) {
    while (s < e && (*s == ' ' || *s == '\t')) ++s;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
    *end = e;
    return s;
}

// Reads a signed decimal number at s (within [s, e)); false when none.
bool read_number(const char* s, const char* e, int64_t* out, const char** after) {
    bool neg = false;
    if (s < e && (*s == '-' || *s == '+')) {
        neg = *s == '-';
        ++s;
    }
    // An empty range or a lone sign is no number, and *out stays untouched.
    if (s >= e || *s < '0' || *s > '9') return false;
    int64_t v = 0;
    while (s < e && *s >= '0' && *s <= '9') {
        // Digits are dropped once v reaches 100000000000, so v cannot pass 999999999999 and no
        // input overflows it. They are still consumed, which leaves *after behind the whole
        // number.
        if (v < 100000000000LL) v = v * 10 + (*s - '0');
        ++s;
    }
    *out = neg ? -v : v;
    if (after) *after = s;
    return true;
}

const char* find_in(const char* s, const char* e, const char* needle) {
    size_t k = strlen(needle);
    for (const char* p = s; p + k <= e; ++p)
        if (memcmp(p, needle, k) == 0) return p;
    return nullptr;
}

// Compares whole comma-separated tokens, so "Keep-Alive, TE" sets the flag and "keep-alive-x" does
// not. Flags are set here but not cleared, so several Connection headers add up.
void parse_connection(const char* v, const char* e, HttpRequest* req) {
    while (v < e) {
        const char* c = v;
        while (c < e && *c != ',') ++c;
        const char* te;
        const char* t = trim(v, c, &te);
        if ((size_t)(te - t) == 10 && strncasecmp(t, "keep-alive", 10) == 0) req->keep_alive_asked = true;
        if ((size_t)(te - t) == 5 && strncasecmp(t, "close", 5) == 0) req->close_asked = true;
        // Steps over the comma; after the last token v lies one past e, which the loop test v < e
        // allows for.
        v = c + 1;
    }
}

// The marker may stand anywhere in the header value, so other cookies may come before it.
// has_cookie is set only for a user number that fits int32_t.
void parse_cookie(const char* v, const char* e, HttpRequest* req) {
    const char* p = find_in(v, e, "my_cookie=user_id=");
    if (!p) return;
    int64_t user = 0, ad = 0;
    const char* after = nullptr;
    // 18 is the length of "my_cookie=user_id=".
    if (!read_number(p + 18, e, &user, &after)) return;
    if (user < INT32_MIN || user > INT32_MAX) return;
    req->has_cookie = true;
    req->cookie_user = (int32_t)user;
    // The search begins behind the user number. A missing or out-of-range last_ad leaves the -1
    // that parse_request has set.
    const char* a = find_in(after, e, "last_ad=");
    if (a && read_number(a + 8, e, &ad, nullptr) && ad >= INT32_MIN && ad <= INT32_MAX)
        req->cookie_last_ad = (int32_t)ad;
}

// Value of the form field `name` in application/x-www-form-urlencoded data.
bool form_field(const char* s, size_t n, const char* name, const char** value, size_t* value_len) {
    size_t k = strlen(name);
    const char* e = s + n;
    const char* p = s;
    while (p < e) {
        const char* amp = p;
        while (amp < e && *amp != '&') ++amp;
        // The strict comparison guarantees that p[k] exists, and the '=' test keeps "dir" from
        // matching "dirs=1". "dir=" is found with an empty value. The first match wins, and the
        // value is returned undecoded.
        if ((size_t)(amp - p) > k && memcmp(p, name, k) == 0 && p[k] == '=') {
            *value = p + k + 1;
            *value_len = (size_t)(amp - (p + k + 1));
            return true;
        }
        p = amp + 1;
    }
    return false;
}

// The whole value must be a number: "num=3" gives 3, while "num=3x" and "num=" fail. *out may be
// written even when the result is false, so test the result before using it.
bool form_number(const char* s, size_t n, const char* name, int64_t* out) {
    const char* v;
    size_t vn;
    if (!form_field(s, n, name, &v, &vn) || vn == 0) return false;
    const char* after = nullptr;
    return read_number(v, v + vn, out, &after) && after == v + vn;
}

const char* status_text(int32_t status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 501: return "Not Implemented";
    default: return "Error";
    }
}

// Fault number f is bit f of the set.
bool has(FaultSet set, int32_t f) { return (set >> f) & 1u; }

// Leaves an empty body. The two offsets are set after the memset because 0 would be a real
// position, so "none" has to be -1.
void clear_body(Reply* r) {
    r->prefix_len = 0;
    r->prefix[0] = '\0';
    memset(&r->stream, 0, sizeof r->stream);
    r->stream.trailer_at = -1;
    r->stream.corrupt_at = -1;
}

// A small page as the whole body.
void simple_body(Reply* r, const char* title, const char* line) {
    // Both strings go into the page unescaped, so callers must pass fixed text and no request
    // bytes.
    Text t = text_on(r->prefix, sizeof r->prefix);
    text_printf(&t, "<html><head><title>%s</title></head><body><p>%s</p></body></html>\n", title, line);
    r->prefix_len = (int32_t)t.len;
}

// Reads status, keep_alive, prefix_len and stream.length from r, so these must be final before the
// call.
void finish_head(Reply* r, int32_t minor, const char* content_type, bool content_length,
                 bool continue_first, bool connection_close_line, const char* cookie_lines) {
    Text t = text_on(r->head, sizeof r->head);
    const char* version = minor >= 1 ? "HTTP/1.1" : "HTTP/1.0";
    // The interim answer goes into the same buffer ahead of the real status line, so head_len
    // counts both.
    if (continue_first) text_printf(&t, "%s 100 %s\r\n\r\n", version, status_text(100));
    text_printf(&t, "%s %d %s\r\n", version, (int)r->status, status_text(r->status));
    text_printf(&t, "Server: kestrane-webserver\r\n");
    text_printf(&t, "Content-Type: %s\r\n", content_type);
    // The caller supplies complete lines, each with its own CRLF.
    if (cookie_lines) text_printf(&t, "%s", cookie_lines);
    // Counts the full body even for HEAD, where none of it is sent: a prefix of 30 and a stream of
    // 70 give 100.
    if (content_length) text_printf(&t, "Content-Length: %lld\r\n", (long long)(r->prefix_len + r->stream.length));
    // HTTP/1.0 closes by default, so staying open must be announced; HTTP/1.1 stays open without a
    // header.
    if (r->keep_alive && minor == 0) text_printf(&t, "Connection: Keep-Alive\r\n");
    if (!r->keep_alive && connection_close_line) text_printf(&t, "Connection: close\r\n");
    text_printf(&t, "\r\n");
    r->head_len = (int32_t)t.len;
}

}  // namespace

// Keeps no progress between calls: after PARSE_NEED_MORE the caller appends bytes and passes the
// whole buffer again. For results other than PARSE_OK, req may be partly filled.
int32_t parse_request(const char* buf, size_t len, HttpRequest* req) {
    memset(req, 0, sizeof *req);
    // 0 can be a real ad number, so -1 stands for none.
    req->cookie_last_ad = -1;
    size_t limit = len < WS_REQUEST_CAP ? len : WS_REQUEST_CAP;
    size_t pos = 0;
    // Blank lines before a request line (left over between requests) are skipped.
    while (pos < limit && (buf[pos] == '\r' || buf[pos] == '\n')) ++pos;
    bool first = true;
    for (;;) {
        const char* nl = (const char*)memchr(buf + pos, '\n', limit - pos);
        // No complete line is in reach. With the cap already filled, more input cannot help;
        // otherwise the caller should read on.
        if (!nl) return len >= WS_REQUEST_CAP ? PARSE_TOO_LARGE : PARSE_NEED_MORE;
        const char* s = buf + pos;
        const char* e = nl;
        // A bare LF ends a line as well as CRLF does.
        if (e > s && e[-1] == '\r') --e;
        pos = (size_t)(nl - buf) + 1;
        if (first) {
            first = false;
            // METHOD SP TARGET SP HTTP/x.y
            const char* sp1 = (const char*)memchr(s, ' ', (size_t)(e - s));
            if (!sp1) return PARSE_BAD;
            const char* t = sp1;
            while (t < e && *t == ' ') ++t;
            const char* sp2 = (const char*)memchr(t, ' ', (size_t)(e - t));
            // The version is required, so "GET /" alone is refused.
            if (!sp2 || sp2 == t) return PARSE_BAD;
            const char* v = sp2;
            while (v < e && *v == ' ') ++v;
            size_t mlen = (size_t)(sp1 - s);
            // Method names are case-sensitive. An unknown one is no parse error; plan_reply
            // answers it with 501.
            if (mlen == 3 && memcmp(s, "GET", 3) == 0) req->method = WS_GET;
            else if (mlen == 4 && memcmp(s, "HEAD", 4) == 0) req->method = WS_HEAD;
            else if (mlen == 4 && memcmp(s, "POST", 4) == 0) req->method = WS_POST;
            else req->method = WS_OTHER_METHOD;
            req->target = t;
            req->target_len = (size_t)(sp2 - t);
            if (e - v != 8 || memcmp(v, "HTTP/", 5) != 0 || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
                v[7] < '0' || v[7] > '9')
                return PARSE_BAD;
            int major = v[5] - '0', minor = v[7] - '0';
            if (major < 1) return PARSE_BAD;
            // HTTP/1.0 gives 0, while HTTP/1.1 and HTTP/2.0 both give 1.
            req->minor = (major > 1 || minor >= 1) ? 1 : 0;
            continue;
        }
        if (e == s) break;  // end of the head
        const char* colon = (const char*)memchr(s, ':', (size_t)(e - s));
        if (!colon || colon == s) return PARSE_BAD;
        const char* ve;
        const char* v = trim(colon + 1, e, &ve);
        size_t nlen = (size_t)(colon - s);
        // Comparing the length first turns the prefix test into a match of the whole name:
        // "Cookie2" has seven characters and is not taken for "cookie".
        if (nlen == 10 && ieq_prefix(s, nlen, "connection")) {
            parse_connection(v, ve, req);
        } else if (nlen == 14 && ieq_prefix(s, nlen, "content-length")) {
            int64_t n = 0;
            const char* after = nullptr;
            if (!read_number(v, ve, &n, &after) || after != ve || n < 0) return PARSE_BAD;
            // A repeated header with the same value is accepted. Two different values would leave
            // the start of the next request undecided.
            if (req->has_content_length && req->content_length != n) return PARSE_BAD;
            req->has_content_length = true;
            req->content_length = n;
        } else if (nlen == 17 && ieq_prefix(s, nlen, "transfer-encoding")) {
            // The body is not decoded here; the flag makes plan_reply answer 501.
            if (!((size_t)(ve - v) == 8 && strncasecmp(v, "identity", 8) == 0)) req->chunked = true;
        } else if (nlen == 6 && ieq_prefix(s, nlen, "cookie")) {
            parse_cookie(v, ve, req);
        }
    }
    // Includes blank lines skipped at the start, so total_len is exactly what the caller must drop
    // from its buffer.
    req->head_len = pos;
    int64_t body = req->has_content_length ? req->content_length : 0;
    // Head and body share the cap: a head of 200 bytes leaves 7992 for the body. Testing this
    // before the next line refuses an oversized body at once instead of waiting for it.
    if ((int64_t)pos + body > (int64_t)WS_REQUEST_CAP) return PARSE_TOO_LARGE;
    if ((int64_t)len < (int64_t)pos + body) return PARSE_NEED_MORE;
    req->body = buf + pos;
    req->body_len = (size_t)body;
    req->total_len = pos + (size_t)body;
    return PARSE_OK;
}

void rng_seed(Rng* rng, uint64_t seed) {
    // splitmix64 of the seed, never 0
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // rng_next would stay at 0 forever from a zero state, hence the replacement.
    rng->state = z ? z : 0x2545f4914f6cdd1dULL;
}

// One xorshift64* step. It changes the state without a lock, so threads must not share an Rng.
uint64_t rng_next(Rng* rng) {
    uint64_t x = rng->state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng->state = x;
    return x * 0x2545f4914f6cdd1dULL;
}

// Takes void* to fit the callback handed to faults_from_rules. The top 53 bits are scaled by 2 to
// the power -53, so the largest result is just below 1.
double rng_real(void* rng) { return (double)(rng_next((Rng*)rng) >> 11) * (1.0 / 9007199254740992.0); }

// Sets the whole Reply afresh, so plan_reply can call it halfway through and discard what it has
// built.
void plan_error_reply(int32_t status, Reply* r) {
    r->kind = REPLY_ERROR;
    r->status = status;
    r->head_only = false;
    r->keep_alive = false;
    r->close_early = false;
    r->trickle = false;
    r->reset_at = -1;
    r->faults = 0;
    clear_body(r);
    char line[64];
    snprintf(line, sizeof line, "%d %s", (int)status, status_text(status));
    simple_body(r, line, line);
    // The request's version may be unknown at this point, so the answer is always written as
    // HTTP/1.1.
    finish_head(r, 1, "text/html", true, false, true, nullptr);
}

// Works in a fixed order: refusals, kind of page, file check, faults, body, cookies, head. The
// head comes last because it states the body length and whether the connection stays open.
void plan_reply(const ServerConfig& cfg, FaultRules* rules, Rng* rng, const HttpRequest& req,
                bool kept_connection, Reply* r) {
    r->kind = REPLY_ERROR;
    r->status = 200;
    r->head_only = req.method == WS_HEAD;
    r->close_early = false;
    r->trickle = false;
    r->reset_at = -1;
    r->faults = 0;
    clear_body(r);
    if (req.method == WS_OTHER_METHOD || req.chunked) {
        plan_error_reply(501, r);
        return;
    }
    if (req.target_len > WS_TARGET_CAP) {
        plan_error_reply(414, r);
        return;
    }
    r->keep_alive = req.minor == 0 ? req.keep_alive_asked : !req.close_asked;

    // Where the path ends and the query begins.
    const char* target = req.target;
    size_t tlen = req.target_len;
    const char* q = (const char*)memchr(target, '?', tlen);
    // For "/a?b" the path has 2 bytes and the query 1. A trailing '?' gives an empty but non-null
    // query, which still selects a dynamic page.
    size_t path_len = q ? (size_t)(q - target) : tlen;
    const char* query = q ? q + 1 : nullptr;
    size_t query_len = q ? tlen - path_len - 1 : 0;

    FileId id{};
    bool named = false;
    int64_t form_client = 0;
    bool has_form_client = false;
    if (req.method == WS_POST) {
        int64_t dir, cls, num;
        // The three fields count only together; if one is missing or out of range, the query
        // string is tried instead.
        if (form_number(req.body, req.body_len, "dir", &dir) && form_number(req.body, req.body_len, "class", &cls) &&
            form_number(req.body, req.body_len, "num", &num) && dir >= 0 && dir < WS_MAX_DIRS && cls >= 0 &&
            cls < 10 && num >= 0 && num < 10) {
            id.dir = (int32_t)dir;
            id.cls = (int32_t)cls;
            id.file = (int32_t)num;
            named = true;
        } else if (query) {
            named = find_file_path(query, query_len, &id);
        }
        has_form_client = form_number(req.body, req.body_len, "client", &form_client) &&
                          form_client >= INT32_MIN && form_client <= INT32_MAX;
        r->kind = REPLY_POST;
    } else if (query) {
        named = find_file_path(query, query_len, &id);
        r->kind = req.has_cookie ? REPLY_COOKIE : REPLY_DYNAMIC;
    } else if ((path_len == 1 && target[0] == '/') || (path_len == 11 && memcmp(target, "/index.html", 11) == 0)) {
        r->kind = REPLY_INDEX;
    } else {
        named = find_file_path(target, path_len, &id);
        r->kind = REPLY_STATIC;
    }
    // The form branch lets class and num up to 9 through; the limits of the configured file set
    // are applied here, for each way of naming a file.
    bool file_ok = named && id.dir < cfg.dirs && id.cls < WS_CLASS_COUNT && id.file < WS_FILES_PER_CLASS;

    // Index pages, and the 404 below, return before the fault step, so they carry no faults and
    // use up no random numbers.
    if (r->kind == REPLY_INDEX) {
        simple_body(r, "kestrane-webserver", "kestrane-webserver: benchmark file set over SSL 3.0");
        finish_head(r, req.minor, "text/html", true, false, req.minor >= 1, nullptr);
        return;
    }
    if (!file_ok) {
        r->status = 404;
        simple_body(r, "404 Not Found", "404 Not Found");
        finish_head(r, req.minor, "text/html", true, false, req.minor >= 1, nullptr);
        return;
    }

    // Faults: the request's own markers, then the rules.
    FaultContext ctx{true, r->kind == REPLY_POST, r->kind == REPLY_COOKIE, kept_connection};
    FaultSet asked = faults_from_markers(target, tlen);
    if (req.method == WS_POST) asked |= faults_from_markers(req.body, req.body_len);
    FaultSet faults = 0;
    // A marker for a fault that does not apply to this kind of request is dropped silently.
    for (int32_t f = 0; f < FAULT_COUNT; ++f)
        if (has(asked, f) && fault_applies(f, ctx)) faults |= (FaultSet)1u << f;
    faults |= faults_from_rules(rules, ctx, rng_real, rng);
    r->faults = faults;

    // reply_length gives 0 for such a reply, so no head is built.
    if (has(faults, FAULT_CLOSE_EARLY)) {
        r->close_early = true;
        r->keep_alive = false;
        r->head_len = 0;
        return;
    }
    if (has(faults, FAULT_NOT_FOUND)) {
        r->status = 404;
        simple_body(r, "404 Not Found", "404 Not Found");
        finish_head(r, req.minor, "text/html", true, has(faults, FAULT_CONTINUE), req.minor >= 1, nullptr);
        return;
    }

    const bool wrapped = r->kind != REPLY_STATIC;
    const int32_t size = file_size(id.cls, id.file);
    char path[64];
    int32_t path_len_out = format_file_path(id, path, sizeof path);

    // Body start: the wrapper of a dynamic page, then the size line.
    Text t = text_on(r->prefix, sizeof r->prefix);
    if (wrapped) {
        const char* method = req.method == WS_POST ? "POST" : (req.method == WS_HEAD ? "HEAD" : "GET");
        text_printf(&t, "<html>\n<head><title>Dynamic page</title></head>\n<body>\n<p>SCRIPT_NAME = ");
        text_escaped(&t, target, path_len);
        text_printf(&t, "\n<p>QUERY_STRING = ");
        if (req.method == WS_POST)
            text_escaped(&t, req.body, req.body_len < WS_TARGET_CAP ? req.body_len : WS_TARGET_CAP);
        else
            text_escaped(&t, query, query_len);
        text_printf(&t, "\n<p>REQUEST_METHOD = %s\n<pre>\n", method);
    }
    int32_t size_line_start = (int32_t)t.len;
    FileId shown = id;
    // Changes only the path shown in the size line; the last file of a class wraps to 0. The
    // stream keeps the real name.
    if (has(faults, FAULT_PATH)) shown.file = (id.file + 1) % WS_FILES_PER_CLASS;
    char shown_path[64];
    format_file_path(shown, shown_path, sizeof shown_path);
    text_printf(&t, "%d %s\n", (int)(has(faults, FAULT_SIZE_LINE) ? size + 1 : size), shown_path);
    // Escaping can turn one byte into six, so a long path and a long form body can outgrow the
    // prefix. The unfinished page is then replaced by an error.
    if (t.overflow) {
        plan_error_reply(414, r);
        return;
    }
    r->prefix_len = (int32_t)t.len;
    int32_t size_line_len = (int32_t)t.len - size_line_start;

    StreamSpec& s = r->stream;
    memcpy(s.name, path, (size_t)path_len_out + 1);
    s.name_len = path_len_out;
    // The size line counts as part of the file: with size 1000 and a line of 20 bytes, 980 remain.
    const int64_t file_rest = (int64_t)size - size_line_len;   // file bytes after the size line
    s.length = file_rest + (wrapped ? WS_TRAILER_LENGTH : 0);
    s.trailer_at = wrapped ? file_rest : -1;
    s.corrupt_at = -1;
    // Picks the last stride boundary inside the file bytes. Were the stride 1000, 2500 bytes would
    // give 2000, and exactly 2000 would give 1000, since the -1 keeps the offset below the end.
    if (has(faults, FAULT_SIGNATURE)) s.corrupt_at = ((file_rest - 1) / WS_SIGNATURE_STRIDE) * WS_SIGNATURE_STRIDE;
    // These changes precede finish_head, so a Content-Length header agrees with the altered body.
    if (has(faults, FAULT_SHORT)) s.length = file_rest / 2;
    if (has(faults, FAULT_LONG)) s.length += 100;

    // Cookies.
    char cookies[256];
    Text c = text_on(cookies, sizeof cookies);
    if (r->kind == REPLY_POST && !has(faults, FAULT_NO_MY_COOKIE)) {
        bool known = req.has_cookie || has_form_client;
        // The user from the request's cookie takes precedence over the form's client field.
        int64_t user = req.has_cookie ? req.cookie_user : form_client;
        if (has(faults, FAULT_BAD_MY_COOKIE)) {
            text_printf(&c, "Set-Cookie: my_cookie=%lld\r\n", (long long)(known ? user + 1 : 1));
        } else if (known) {
            text_printf(&c, "Set-Cookie: my_cookie=%lld\r\n", (long long)user);
        }
    }
    if (r->kind == REPLY_COOKIE && !has(faults, FAULT_NO_FOUND_COOKIE)) {
        // Both numbers are drawn before faults override them, so a fault here does not shift the
        // later random sequence.
        int32_t ad = (int32_t)(rng_next(rng) % WS_AD_COUNT);
        int32_t weight = (int32_t)(rng_next(rng) % (WS_AD_WEIGHT_MAX + 1));
        int32_t expired = expired_flag_for(cfg.expired, ad);
        if (has(faults, FAULT_EXPIRED_FLAG)) {
            int32_t accepted = 0;
            int32_t odd = ad_with_one_accepted_flag(cfg.expired, ad, &accepted);
            if (odd >= 0) {
                ad = odd;
                // Sends the opposite of the one accepted flag: accepted 1 gives 0.
                expired = 1 - accepted;
            }
        }
        // Comes after the flag lookups, so they work with an ad number in range.
        if (has(faults, FAULT_AD_ID_RANGE)) ad = WS_AD_COUNT + 1;
        if (has(faults, FAULT_AD_WEIGHT_RANGE)) weight = WS_AD_WEIGHT_MAX + 1;
        text_printf(&c, "Set-Cookie: found_cookie=Ad_id=%d&Ad_weight=%d&Expired=%d\r\n", (int)ad, (int)weight,
                    (int)expired);
    }

    bool content_length = !has(faults, FAULT_NO_LENGTH);
    // Without a length the client can recognise the end of the body only by the close.
    if (has(faults, FAULT_NO_LENGTH) || has(faults, FAULT_CONN_CLOSE)) r->keep_alive = false;
    r->trickle = has(faults, FAULT_TRICKLE);
    finish_head(r, req.minor, wrapped ? "text/html" : "text/plain", content_length, has(faults, FAULT_CONTINUE),
                req.minor >= 1 || has(faults, FAULT_CONN_CLOSE), c.len ? cookies : nullptr);
    // Needs head_len, so it follows finish_head. A head of 200, a prefix of 50 and a stream of
    // 1000 give 750.
    if (has(faults, FAULT_RESET) && !r->head_only)
        r->reset_at = r->head_len + r->prefix_len + r->stream.length / 2;
}

int64_t reply_length(const Reply& r) {
    if (r.close_early) return 0;
    return r.head_len + (r.head_only ? 0 : r.prefix_len + r.stream.length);
}

// The range must lie within reply_length, which for HEAD ends with the head. With a head of 200
// and a prefix of 50, pos 240 and n 100 take 10 bytes from the prefix and 90 from the stream,
// starting at its offset 0.
void reply_fill(const Reply& r, int64_t pos, char* dst, size_t n) {
    int64_t end = pos + (int64_t)n;
    int64_t p = pos;
    if (p < r.head_len) {
        int64_t take = (end < r.head_len ? end : r.head_len) - p;
        memcpy(dst, r.head + p, (size_t)take);
        p += take;
    }
    int64_t prefix_end = (int64_t)r.head_len + r.prefix_len;
    if (p < end && p < prefix_end) {
        int64_t take = (end < prefix_end ? end : prefix_end) - p;
        memcpy(dst + (p - pos), r.prefix + (p - r.head_len), (size_t)take);
        p += take;
    }
    if (p < end) stream_fill(r.stream, p - prefix_end, dst + (p - pos), (size_t)(end - p));
}
