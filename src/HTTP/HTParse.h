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
// HTParse_host, and *span: the length of url's text up to the end of its
// host part, 0 when it has none.  Any URL that begins with those characters
// followed by '/', '#' or its end has the same host part.
bool HTParse_host_span(const char* url, char* buffer, size_t size, size_t* span);
