/*
 * Computes the file set's paths, sizes and bytes, and the expired-advertisement rules, from
 * numbers alone. Paths are formatted and parsed here, and a StreamSpec describes the bytes after
 * the size line. stream_byte defines the byte at one position; stream_fill produces the same bytes
 * in bulk by copying filler and then patching the special positions through stream_byte. The
 * expired functions build three ranges and ask expired_flag_accepted which flag values the client
 * takes. Apart from the constant filler block nothing is kept between calls.
 */
#include "ws_fileset.h"

#include <cstdio>
#include <cstring>

namespace {

const int32_t kBaseSizes[WS_CLASS_COUNT] = {1024, 10240, 102400, 1024000};

// "\n</pre>\n</body></html>\n": 1 + 6 + 1 + 14 + 1 = 23 bytes.
const char kTrailer[] = "\n</pre>\n</body></html>\n";
static_assert(sizeof(kTrailer) - 1 == WS_TRAILER_LENGTH, "trailer length");

// One stride of printable filler; position 0 of every stride is replaced by
// the next name character.
struct Filler {
    char bytes[WS_SIGNATURE_STRIDE];
    Filler() {
        static const char kText[] =
            "The quick brown fox jumps over the lazy dog; 0123456789 "
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz. ";
        const size_t n = sizeof(kText) - 1;
        // The text restarts at each stride, so a filler byte depends only on its position modulo
        // 4,096; stream_fill's block copies rely on this.
        for (int64_t i = 0; i < WS_SIGNATURE_STRIDE; ++i) bytes[i] = kText[(size_t)i % n];
    }
};
const Filler kFiller;

bool digits(const char* p, int count, int32_t* value) {
    int32_t v = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

char wrong_byte(char good) { return good == 'X' ? 'Y' : 'X'; }

}  // namespace

int32_t class_base_size(int32_t cls) {
    return (cls >= 0 && cls < WS_CLASS_COUNT) ? kBaseSizes[cls] : 0;
}

int32_t file_size(int32_t cls, int32_t file) {
    // Class 0, file 0 gives 1 * 1024 / 10 = 102; an unknown class has base 0 and so size 0.
    return (int32_t)(((int64_t)file + 1) * class_base_size(cls) / 10);
}

int32_t format_file_path(const FileId& id, char* out, size_t cap) {
    int n = snprintf(out, cap, "file_set/dir%05d/class%d_%d", (int)id.dir, (int)id.cls, (int)id.file);
    return n < 0 ? 0 : (int32_t)n;
}

bool parse_file_path(const char* text, size_t len, FileId* id) {
    // file_set/dir00012/class1_4
    static const char kHead[] = "file_set/dir";
    static const char kMid[] = "/class";
    const size_t head = sizeof(kHead) - 1, mid = sizeof(kMid) - 1;
    // Only the shape is checked from here on: class 7 or file 9 parses too, so range checks are
    // left to the caller.
    if (len != head + 5 + mid + 3) return false;
    if (memcmp(text, kHead, head) != 0) return false;
    FileId f{};
    if (!digits(text + head, 5, &f.dir)) return false;
    if (memcmp(text + head + 5, kMid, mid) != 0) return false;
    const char* c = text + head + 5 + mid;
    if (!digits(c, 1, &f.cls) || c[1] != '_' || !digits(c + 2, 1, &f.file)) return false;
    *id = f;
    return true;
}

bool find_file_path(const char* text, size_t len, FileId* id) {
    static const char kStart[] = "file_set/";
    const size_t k = sizeof(kStart) - 1;
    if (len < k) return false;
    // Searches backwards from the last place the text could fit. Only that last match is parsed;
    // if it is malformed, earlier ones are not tried.
    for (size_t i = len - k + 1; i-- > 0;) {
        if (memcmp(text + i, kStart, k) != 0) continue;
        size_t end = i;
        while (end < len && text[end] != '&') ++end;
        return parse_file_path(text + i, end - i, id);
    }
    return false;
}

const char* trailer_text() { return kTrailer; }

char stream_byte(const StreamSpec& spec, int64_t pos) {
    char c;
    // Name characters take precedence over the trailer, and the trailer over filler. For a
    // 26-character path, position 8192 holds name[2] and position 106496 starts again at name[0].
    // An empty name leaves filler here and avoids a modulo by zero.
    if (pos % WS_SIGNATURE_STRIDE == 0 && spec.name_len > 0) {
        c = spec.name[(pos / WS_SIGNATURE_STRIDE) % spec.name_len];
    } else if (spec.trailer_at >= 0 && pos >= spec.trailer_at && pos < spec.trailer_at + WS_TRAILER_LENGTH) {
        c = kTrailer[pos - spec.trailer_at];
    } else {
        c = kFiller.bytes[pos % WS_SIGNATURE_STRIDE];
    }
    if (pos == spec.corrupt_at) c = wrong_byte(c);
    return c;
}

void stream_fill(const StreamSpec& spec, int64_t pos, char* dst, size_t n) {
    const int64_t end = pos + (int64_t)n;
    int64_t p = pos;
    // Bulk copy of filler, stride by stride; the special positions are
    // patched afterwards.
    while (p < end) {
        int64_t in_stride = p % WS_SIGNATURE_STRIDE;
        int64_t take = WS_SIGNATURE_STRIDE - in_stride;
        if (take > end - p) take = end - p;
        memcpy(dst + (p - pos), kFiller.bytes + in_stride, (size_t)take);
        p += take;
    }
    // Rounds pos up to a multiple of the stride: 5000 gives 8192, while 4096 stays 4096.
    int64_t first_sig = ((pos + WS_SIGNATURE_STRIDE - 1) / WS_SIGNATURE_STRIDE) * WS_SIGNATURE_STRIDE;
    for (int64_t s = first_sig; s < end; s += WS_SIGNATURE_STRIDE) dst[s - pos] = stream_byte(spec, s);
    if (spec.trailer_at >= 0) {
        int64_t t0 = spec.trailer_at > pos ? spec.trailer_at : pos;
        int64_t t1 = spec.trailer_at + WS_TRAILER_LENGTH < end ? spec.trailer_at + WS_TRAILER_LENGTH : end;
        for (int64_t t = t0; t < t1; ++t) dst[t - pos] = stream_byte(spec, t);
    }
    // stream_byte computes the byte afresh, so a position already patched above is not changed
    // back.
    if (spec.corrupt_at >= pos && spec.corrupt_at < end) dst[spec.corrupt_at - pos] = stream_byte(spec, spec.corrupt_at);
}

ExpiredRanges make_expired_ranges(int32_t a, int32_t b) {
    ExpiredRanges r{};
    // With b = 350 the window becomes 350..359 and 0..14, the wrapped part placed first to keep
    // the upper ends ascending for a < b.
    if (b + 24 > 359) {
        // The second window runs past 359 and wraps to 0.
        r.low[0] = 0;       r.high[0] = b - 336;
        r.low[1] = a;       r.high[1] = a + 24;
        r.low[2] = b;       r.high[2] = 359;
    } else {
        r.low[0] = a;       r.high[0] = a + 24;
        r.low[1] = b;       r.high[1] = b + 24;
        // Repeats the second window to fill the third slot; it changes no result.
        r.low[2] = b;       r.high[2] = b + 24;
    }
    return r;
}

bool expired_flag_accepted(const ExpiredRanges& r, int32_t ad, int32_t flag) {
    // The first range whose upper end reaches ad decides. With ranges 100..124 and 200..224, ad
    // 110 takes only flag 1 and ad 150 only flag 0. Ad 124 takes both, because the flag 0 test
    // excludes the upper end and moves on to 200..224.
    for (int a = 0; a < 3; ++a) {
        if (flag == 1) {
            if (r.high[a] >= ad) return ad >= r.low[a];
        } else {
            if (r.high[a] > ad) return ad < r.low[a];
        }
    }
    return true;  // beyond every range: not checked
}

int32_t expired_flag_for(const ExpiredRanges& r, int32_t ad) {
    bool one = expired_flag_accepted(r, ad, 1);
    bool zero = expired_flag_accepted(r, ad, 0);
    // When both values pass, membership decides: in the ranges above, 124 gives 1 and 300 gives 0.
    if (one && zero) {
        for (int a = 0; a < 3; ++a)
            if (ad >= r.low[a] && ad <= r.high[a]) return 1;
        return 0;
    }
    return one ? 1 : 0;
}

int32_t ad_with_one_accepted_flag(const ExpiredRanges& r, int32_t start, int32_t* accepted) {
    for (int32_t i = 0; i < WS_AD_COUNT; ++i) {
        // Adding the count before the second modulo keeps a negative start in range: -5 begins at
        // 355. Each advertisement is tried once.
        int32_t ad = ((start % WS_AD_COUNT) + WS_AD_COUNT + i) % WS_AD_COUNT;
        bool one = expired_flag_accepted(r, ad, 1);
        bool zero = expired_flag_accepted(r, ad, 0);
        if (one != zero) {
            *accepted = one ? 1 : 0;
            return ad;
        }
    }
    return -1;
}
