// URL parsing.
#pragma once

#include <cstddef>

enum : int {
    URL_PART_PUNCTUATION = 1,
    URL_PART_ANCHOR = 2,
    URL_PART_PATH = 4,
    URL_PART_HOST = 8,
    URL_PART_ACCESS = 16,
};

struct UrlParts {
    char* access;
    char* host;
    char* absolute;
    char* relative;
    char* anchor;
};

// Returns a new text that the caller releases with free().
char* HTParse(const char* name, const char* related, int wanted);
void scan_url(char* text, UrlParts* parts);
// The host part of url, as HTParse(url, "", URL_PART_HOST) gives it, written
// into buffer (size bytes) without allocating; false, with buffer unchanged,
// when url does not fit in it.
bool HTParse_host(const char* url, char* buffer, size_t size);
