// String copies of the HTTP client.
#include "HTString.h"

#include <cstdlib>
#include <cstring>

#include "util.h"

char* HTSACopy(char** destination, const char* source) {
    // The copy is made before the old text is released, so that a source
    // that is the destination's own text (or a part of it) stays readable.
    char* copy = nullptr;
    if (source) {
        size_t n = strlen(source) + 1;
        copy = static_cast<char*>(malloc(n));
        if (!copy) fatal_printf("%s %s: out of memory.\nProgram aborted.\n", "HTTP/HTString", "HTSACopy");
        memcpy(copy, source, n);
    }
    free(*destination);
    *destination = copy;
    return copy;
}
