/*
 * Turns command-line text into range-checked numbers, prints a common usage error and reads a
 * clock that does not jump when the system time is set.
 */
#include "tool_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tool {

bool to_int(const char* text, long lo, long hi, int32_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // errno catches numbers too large for a long, and *end catches trailing text, as in "12x". On
    // failure *out keeps its old value.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (int32_t)v;
    return true;
}

int usage_error(const char* program, const char* format, const char* arg) {
    fprintf(stderr, "%s: ", program);
    fprintf(stderr, format, arg);
    fprintf(stderr, "\nTry '%s --help'.\n", program);
    return 2;
}

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t now_ms() { return now_us() / 1000; }

}  // namespace tool
