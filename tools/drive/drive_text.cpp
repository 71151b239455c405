/*
 * Formats into a 1024-byte stack buffer and runs vsnprintf again, on the copied argument list,
 * only for longer output; a formatting error gives an empty string.
 */
#include "drive_text.h"

#include <cstdarg>
#include <cstdio>

std::string printf_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[1024];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string s;
    if (n >= 0 && (size_t)n < sizeof buf) {
        s.assign(buf, (size_t)n);
    } else if (n >= 0) {
        s.resize((size_t)n + 1);
        vsnprintf(&s[0], s.size(), format, again);
        s.resize((size_t)n);
    }
    va_end(again);
    return s;
}
