// Requests as the server reads them and replies as it plans them.  Both
// work on plain buffers; the event loop (ws_server) moves the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ws_config.h"
#include "ws_faults.h"
#include "ws_fileset.h"

constexpr size_t WS_REQUEST_CAP = 8192;     // head and body of one request
constexpr size_t WS_TARGET_CAP = 1024;      // longest request target answered
constexpr size_t WS_REPLY_HEAD_CAP = 2048;
constexpr size_t WS_REPLY_PREFIX_CAP = 12288;

enum HttpMethod : int32_t { WS_GET = 0, WS_HEAD = 1, WS_POST = 2, WS_OTHER_METHOD = 3 };

struct HttpRequest {
    int32_t method;
    int32_t minor;               // HTTP/1.minor; 0 or 1 (later versions count as 1)
    bool keep_alive_asked;       // "Connection: Keep-Alive"
    bool close_asked;            // "Connection: close"
    bool has_content_length;
    int64_t content_length;
    bool chunked;                // "Transfer-Encoding" other than identity
    bool has_cookie;             // "Cookie: my_cookie=user_id=N&last_ad=A"
    int32_t cookie_user;
    int32_t cookie_last_ad;
    const char* target;
    size_t target_len;
    const char* body;
    size_t body_len;
    size_t head_len;             // request line and headers, blank line included
    size_t total_len;            // head and body
};

enum ParseResult : int32_t { PARSE_NEED_MORE = 0, PARSE_OK = 1, PARSE_BAD = -1, PARSE_TOO_LARGE = -2 };

// Parses the request at the start of buf[0, len).  A request that does not
// fit in WS_REQUEST_CAP bytes is PARSE_TOO_LARGE.
int32_t parse_request(const char* buf, size_t len, HttpRequest* req);

struct Rng {
    uint64_t state;
};
void rng_seed(Rng* rng, uint64_t seed);
uint64_t rng_next(Rng* rng);
double rng_real(void* rng);   // uniform in [0, 1)

enum ReplyKind : int32_t {
    REPLY_INDEX = 0, REPLY_STATIC, REPLY_DYNAMIC, REPLY_COOKIE, REPLY_POST, REPLY_ERROR
};

struct Reply {
    int32_t kind;
    int32_t status;
    char head[WS_REPLY_HEAD_CAP];        // status line(s) and headers
    int32_t head_len;
    char prefix[WS_REPLY_PREFIX_CAP];    // start of the body: wrapper lines, size line
    int32_t prefix_len;
    StreamSpec stream;                   // the rest of the body; length 0 for none
    bool head_only;                      // HEAD: the body is not sent
    bool keep_alive;                     // the connection stays open afterwards
    bool close_early;                    // close without any answer
    bool trickle;
    int64_t reset_at;                    // reply bytes after which the connection is reset; -1 none
    FaultSet faults;                     // faults put into this reply
};

// Plans the reply to a parsed request.  kept_connection: an earlier request
// was answered on this connection.
void plan_reply(const ServerConfig& cfg, FaultRules* rules, Rng* rng, const HttpRequest& req,
                bool kept_connection, Reply* reply);
// Plans the answer to a request that could not be parsed (400, 413 or 414);
// the connection is closed after it.
void plan_error_reply(int32_t status, Reply* reply);
// Bytes of the whole reply that are sent.
int64_t reply_length(const Reply& reply);
// Writes reply bytes [pos, pos + n) into dst.
void reply_fill(const Reply& reply, int64_t pos, char* dst, size_t n);
