// URL parsing: a URL is split into access, host, path and anchor, and the
// wanted parts are put together again, missing parts taken from a related
// URL the way relative references are resolved.
#include "HTParse.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HTString.h"
#include "util.h"

void scan_url(char* text, UrlParts* parts) {
    parts->access = nullptr;
    parts->host = nullptr;
    parts->absolute = nullptr;
    parts->relative = nullptr;
    parts->anchor = nullptr;

    size_t length = strlen(text);
    char* rest = text;

    // Access: the text before a ':' that comes before any '/' or '#'.  A
    // leading "URL:" is no access and is skipped.
    for (char* p = text; *p && *p != '/' && *p != '#'; ++p) {
        if (*p == ':') {
            *p = '\0';
            parts->access = rest;
            rest = p + 1;
            if (strcasecmp(parts->access, "URL") == 0) {
                parts->access = nullptr;
                continue;
            }
            break;
        }
    }

    // Anchor: walking back over the whole original length, every '#' cuts
    // the text; the last cut made (the first '#') gives the anchor.
    for (char* p = text + length; p > text;) {
        --p;
        if (*p == '#') {
            *p = '\0';
            parts->anchor = p + 1;
        }
    }

    if (rest[0] == '/' && rest[1] == '/') {
        rest[0] = '\0';
        parts->host = rest + 2;
        char* slash = strchr(parts->host, '/');
        if (slash) {
            *slash = '\0';
            parts->absolute = slash + 1;
        }
    } else if (rest[0] == '/') {
        parts->absolute = rest + 1;
    } else if (rest[0] != '\0') {
        parts->relative = rest;
    }
}

bool HTParse_host_span(const char* url, char* buffer, size_t size, size_t* span) {
    size_t n = strlen(url);
    if (n >= size) return false;
    memcpy(buffer, url, n + 1);
    UrlParts parts;
    scan_url(buffer, &parts);
    // Without a related URL nothing is inherited: the host is the given one.
    const char* host = parts.host ? parts.host : "";
    size_t host_length = strlen(host);
    // The host part ends at the first '/' after it, at the first '#' or at
    // the end of the URL, which scan_url has cut there.  Everything before
    // it (the access, the "//") lies before any '/' or '#' of the rest, so
    // another URL with the same beginning is taken apart the same way.
    *span = parts.host ? (size_t)(parts.host - buffer) + host_length : 0;
    memmove(buffer, host, host_length + 1);
    return true;
}

bool HTParse_host(const char* url, char* buffer, size_t size) {
    size_t span = 0;
    return HTParse_host_span(url, buffer, size, &span);
}

namespace {

// The work buffer of HTParse with its capacity; appends never go beyond it.
struct ParseBuffer {
    char* text;
    size_t used;
    size_t capacity;
};

void append(ParseBuffer* b, const char* piece) {
    size_t n = strlen(piece);
    if (b->used + n >= b->capacity) n = b->capacity - 1 - b->used;
    memcpy(b->text + b->used, piece, n);
    b->used += n;
    b->text[b->used] = '\0';
}

}  // namespace

char* HTParse(const char* name, const char* related, int wanted) {
    if (!name) name = "";
    if (!related) related = "";
    ParseBuffer result;
    result.capacity = strlen(name) + strlen(related) + 10;
    result.text = static_cast<char*>(malloc(result.capacity));
    if (!result.text) fatal_printf("%s %s: out of memory.\nProgram aborted.\n", "HTTP/HTParse", "HTParse");
    result.text[0] = '\0';
    result.used = 0;

    char* name_copy = nullptr;
    char* related_copy = nullptr;
    HTSACopy(&name_copy, name);
    HTSACopy(&related_copy, related);
    UrlParts given;
    UrlParts rel;
    scan_url(name_copy, &given);
    scan_url(related_copy, &rel);

    const bool punctuation = (wanted & URL_PART_PUNCTUATION) != 0;

    const char* access = given.access ? given.access : rel.access;
    if ((wanted & URL_PART_ACCESS) && access) {
        append(&result, access);
        if (punctuation) append(&result, ":");
    }

    // A URL of another scheme inherits nothing from the related one.
    if (given.access && rel.access && strcmp(given.access, rel.access) != 0) {
        rel.host = nullptr;
        rel.absolute = nullptr;
        rel.relative = nullptr;
        rel.anchor = nullptr;
    }

    if ((wanted & URL_PART_HOST) && (given.host || rel.host)) {
        if (punctuation) append(&result, "//");
        append(&result, given.host ? given.host : rel.host);
    }

    // Another host: the related path and anchor do not apply.
    if (given.host && rel.host && strcmp(given.host, rel.host) != 0) {
        rel.absolute = nullptr;
        rel.relative = nullptr;
        rel.anchor = nullptr;
    }

    if (wanted & URL_PART_PATH) {
        if (given.absolute) {
            if (punctuation) append(&result, "/");
            append(&result, given.absolute);
        } else if (rel.absolute) {
            size_t path_start = result.used;
            append(&result, "/");
            append(&result, rel.absolute);
            if (given.relative) {
                // Keep the related path up to its last '/' before any query,
                // looking only inside the path just appended (which begins
                // with '/', so the walk always finds one).
                char* path = result.text + path_start;
                char* query = strchr(path, '?');
                char* p = query ? query : result.text + result.used;
                while (p > path && *p != '/') --p;
                p[1] = '\0';
                result.used = (size_t)(p + 1 - result.text);
                append(&result, given.relative);
            }
        } else if (given.relative) {
            append(&result, given.relative);
        } else if (rel.relative) {
            append(&result, rel.relative);
        } else {
            append(&result, "/");
        }
    }

    if ((wanted & URL_PART_ANCHOR) && (given.anchor || rel.anchor)) {
        if (punctuation) append(&result, "#");
        append(&result, given.anchor ? given.anchor : rel.anchor);
    }

    free(name_copy);
    free(related_copy);
    char* answer = nullptr;
    HTSACopy(&answer, result.text);
    free(result.text);
    return answer;
}
