// What the tools (the reference web server, the driver) share: reading a
// whole number from the command line, the usage error, the monotonic clock.
// The tools stand on their own: nothing of the client is linked.
#pragma once

#include <cstdint>

namespace tool {

// A whole decimal number within [lo, hi]; false for anything else.
bool to_int(const char* text, long lo, long hi, int32_t* out);
// Writes "<program>: <format with arg>" and "Try '<program> --help'." to
// standard error; returns 2, the exit status of a usage error.
int usage_error(const char* program, const char* format, const char* arg);
// Microseconds and milliseconds on the monotonic clock.
int64_t now_us();
int64_t now_ms();

}  // namespace tool
