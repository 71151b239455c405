// Buffered reply input over the generator's SSL connection, with line-speed
// pacing of every block read.
#pragma once

#include <cstdint>
#include <cstddef>

struct http_info;

constexpr int32_t HT_INPUT_BUFFER_SIZE = 1460;

struct HTInputSocket {
    char buffer[HT_INPUT_BUFFER_SIZE];
    char* read_pos;
    char* limit;
    int socket;
    double line_speed;     // bytes per millisecond
    double rated_time;     // ms
    double sleep_time;     // ms owed for early arrival
    int32_t total_bytes;
    // 1: a plain TCP connection (FETCHURL): the socket is read directly,
    // without SSL and without pacing, and no wait lasts longer than
    // HT_PLAIN_WAIT_MS.  0 (the default): the generator's SSL connection.
    int32_t plain;
};

constexpr int HT_PLAIN_WAIT_MS = 30000;

HTInputSocket* HTInputSocket_new(int socket);
void HTInputSocket_free(HTInputSocket* reader);
int read_from_ssl(http_info* http, char* destination, int count);
int fill_in_buffer(http_info* http, HTInputSocket* reader);
char* HTInputSocket_getBlock(http_info* http, HTInputSocket* reader, int* length);
char* HTInputSocket_getLine(http_info* http, HTInputSocket* reader);
char* HTInputSocket_getStatusLine(http_info* http, HTInputSocket* reader);
void check_for_timeliness(HTInputSocket* reader, int length);

// Pacing of one block as check_for_timeliness does it, at a given clock
// reading in milliseconds (check_for_timeliness passes the clock).
void check_for_timeliness_at(HTInputSocket* reader, int length, double now_ms);

// ---- waiting on the connections of the HTTP client --------------------------
// The sockets of the HTTP client are non-blocking; every wait for one of them
// also watches the calling thread's stop event, so that a thread told to stop
// never stays blocked on a silent server.
enum : int {
    HT_WAIT_READY = 1,     // the socket is ready (or has an error to report)
    HT_WAIT_STOPPED = 0,   // the thread's stop event is signalled
    HT_WAIT_ERROR = -1,    // poll itself failed
    HT_WAIT_TIMEOUT = -2,  // timeout_ms passed
};
// events: POLLIN or POLLOUT; timeout_ms -1 waits without limit.
int HT_wait_socket(int fd, short events, int timeout_ms);
// The text of the calling thread's oldest OpenSSL error (taken off its
// queue), as ERR_error_string writes it, in a buffer of the calling thread.
const char* HT_ssl_error_text();
// The error line of a failed SSL call: "<function>: <name of e>: status = ...,
// error = ..., <OpenSSL error text>", or "<function>: Unsuccessful <call>: ..."
// for an error without a name.  errno is left as it was.
void HT_log_ssl_failure(const char* function, const char* call, int status, int e);
// Zero-time test of the calling thread's stop event.
bool HT_stop_requested();
// After an SSL call on http's connection returned `result` (not positive):
// 1 when the call only wanted more input or output and the socket is ready
// now (repeat the call); 0 when the result stands; -1 when the wait was ended
// by the thread's stop event, or the call on a watched socket failed while a
// stop is requested (errno is then EINTR).
int HT_ssl_retry(http_info* http, int result);

// ---- small parsers and formatters of the hot path ----------------------------
// Empties the calling thread's OpenSSL error queue, which SSL_get_error
// consults; a queue that is empty already is left alone (the usual case).
void HT_clear_ssl_errors();
// Reads an integer as sscanf's "%d" does: white space skipped, an optional
// sign, at least one decimal digit (the value as strtol gives it, taken to
// int).  Returns false, *value untouched, when no digit follows; *end (if
// given) is set past the digits.
bool HT_scan_int(const char* text, int* value, const char** end);
// The protocol version of a request, "HTTP/" and the level in tenths with
// one decimal as "%.1f" of level * 0.1 writes it: 10 -> "HTTP/1.0", 11 ->
// "HTTP/1.1", 9 -> "HTTP/0.9".  size must hold at least 20 characters.
void HT_version_text(int level, char* out, size_t size);
