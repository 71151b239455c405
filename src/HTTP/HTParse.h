// URL parsing.
#pragma once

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
