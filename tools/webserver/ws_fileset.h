// The file set the server answers from.  Nothing lives on disk: every file
// is computed from its name when it is asked for.
//
// A file "file_set/dirNNNNN/classC_F" is (F + 1) * base(C) / 10 bytes long.
// It begins with its size line "SIZE PATH\n"; from the first byte after that
// line every 4,096th byte is the next character of PATH, over and over, and
// all other bytes are printable filler.  Dynamic pages carry the same file
// inside an HTML wrapper followed by a 23-byte trailer; the trailer keeps the
// 4,096-byte rhythm going.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t WS_CLASS_COUNT = 4;
constexpr int32_t WS_FILES_PER_CLASS = 9;
constexpr int32_t WS_MAX_DIRS = 100000;       // five digits in the directory name
constexpr int64_t WS_SIGNATURE_STRIDE = 4096;
constexpr int32_t WS_TRAILER_LENGTH = 23;
constexpr int32_t WS_AD_COUNT = 360;          // advertisement numbers 0 .. 359
constexpr int32_t WS_AD_WEIGHT_MAX = 75;

struct FileId {
    int32_t dir;
    int32_t cls;
    int32_t file;
};

// Base size of a class (0 .. 3), 0 for any other class.
int32_t class_base_size(int32_t cls);
// (file + 1) * base / 10, truncating.
int32_t file_size(int32_t cls, int32_t file);
// "file_set/dir%05d/class%d_%d" into out; returns its length.
int32_t format_file_path(const FileId& id, char* out, size_t cap);
// Recognises exactly "file_set/dirNNNNN/classC_F" (five-digit directory,
// one-digit class and file) over all `len` bytes.
bool parse_file_path(const char* text, size_t len, FileId* id);
// Finds the last "file_set/" in text[0, len) and parses the path that starts
// there; the path ends at the end of the text or at an '&'.
bool find_file_path(const char* text, size_t len, FileId* id);

// The bytes after the size line, as a stream of positions 0, 1, 2 ...
struct StreamSpec {
    char name[64];        // characters spelled at every 4,096th position
    int32_t name_len;
    int64_t length;       // stream bytes that are sent
    int64_t trailer_at;   // first position of the 23-byte trailer, -1 for none
    int64_t corrupt_at;   // position whose byte is made wrong, -1 for none
};

// Writes stream bytes [pos, pos + n) into dst.
void stream_fill(const StreamSpec& spec, int64_t pos, char* dst, size_t n);
// The byte the stream holds at pos (the same rule as stream_fill).
char stream_byte(const StreamSpec& spec, int64_t pos);
// The 23-byte trailer text that ends a dynamic page.
const char* trailer_text();

// Expired advertisement ranges, built from the "A,B" pair that the client is
// given as its expired list, with the same arithmetic.
struct ExpiredRanges {
    int32_t low[3];
    int32_t high[3];
};

ExpiredRanges make_expired_ranges(int32_t a, int32_t b);
// Whether the client accepts advertisement `ad` with the expired flag `flag`.
bool expired_flag_accepted(const ExpiredRanges& r, int32_t ad, int32_t flag);
// A flag the client accepts for `ad`: 1 when the ad lies in a range, else 0,
// unless only the other value is accepted.
int32_t expired_flag_for(const ExpiredRanges& r, int32_t ad);
// The first advertisement at or after `start` (wrapping within 0 .. 359) for
// which the client accepts exactly one flag value; *accepted gets that value.
// -1 when there is none.
int32_t ad_with_one_accepted_flag(const ExpiredRanges& r, int32_t start, int32_t* accepted);
