// Why an operation failed: the causes the HTTP client tells apart, their
// names, and how an attempt records its cause.
#pragma once

#include <cstdint>

struct http_info;

// Why an operation failed, as the HTTP client decides it where the failure
// happens (the first failure of the last attempt).
enum HTFailure : int32_t {
    HT_FAIL_NONE = 0,
    HT_FAIL_CONNECT,        // name resolution, socket or TCP connect
    HT_FAIL_HANDSHAKE,      // SSL object or handshake
    HT_FAIL_WRITE,          // the request could not be written
    HT_FAIL_READ_RESET,     // reading the reply: a socket error (reset)
    HT_FAIL_READ_EOF,       // reading the reply: end of stream too early
    HT_FAIL_READ_STOPPED,   // reading the reply: the thread was told to stop
    HT_FAIL_STATUS,         // a status other than 1xx or 2xx
    HT_FAIL_HEADER,         // status line, header lines or the size line
    HT_FAIL_BODY_LENGTH,    // body longer or shorter than the file
    HT_FAIL_SIGNATURE,      // a body byte that does not spell the file name
    HT_FAIL_COOKIE,         // my_cookie or found_cookie (advertisement) checks
    HT_FAIL_OTHER,          // anything else (a request that cannot be made)
    HT_FAIL_COUNT
};
// "connect", "handshake", ... "other"; "none" for HT_FAIL_NONE.
const char* HT_failure_name(int32_t failure);
// Records the failure of the current attempt unless one is recorded already.
void HT_set_failure(http_info* http, int32_t failure);
// The failure of a reply read that ended without data: by errno.
int32_t HT_read_failure(int error_number);
