#include "latency_histogram.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// The lower edge of every bucket from 1 on, as hist_bucket_low computes it;
// the upper edge of bucket b is the lower edge of b + 1.  Every operation
// of a run looks its time's bucket up here, without a call into the maths
// library.
static const double* bucket_edges() {
    static const double* const edges = [] {
        static double low[HIST_BUCKETS];
        low[0] = 0.0;
        for (int32_t b = 1; b < HIST_BUCKETS; b++) low[b] = hist_bucket_low(b);
        return low;
    }();
    return edges;
}

// log base HIST_RATIO of v (v >= 1, finite or infinite), to within a few
// tenths of a bucket: the exponent of the double, and a quadratic through
// log2 of its mantissa at 1, 1.5 and 2.
static double approximate_ratio_log(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    const int32_t exponent = (int32_t)((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
    double m;
    memcpy(&m, &bits, sizeof m);
    const double t = m - 1.0;
    const double log2_m = t * (1.3399750 - 0.3399750 * t);
    static const double per_bucket = 1.0 / std::log2(HIST_RATIO);
    return ((double)exponent + log2_m) * per_bucket;
}

int32_t hist_bucket(double ms) {
    if (!(ms >= HIST_LOWEST_MS)) return 0;
    const double* low = bucket_edges();
    double x = approximate_ratio_log(ms / HIST_LOWEST_MS);
    int32_t b = x >= (double)(HIST_BUCKETS - 1) ? HIST_BUCKETS - 1 : 1 + (int32_t)x;
    // The estimate may be a bucket off: the edges decide.
    while (b > 1 && ms < low[b]) --b;
    while (b < HIST_BUCKETS - 1 && ms >= low[b + 1]) ++b;
    return b;
}

double hist_bucket_low(int32_t bucket) {
    if (bucket <= 0) return 0.0;
    return HIST_LOWEST_MS * std::pow(HIST_RATIO, (double)(bucket - 1));
}

double hist_bucket_high(int32_t bucket) {
    if (bucket >= HIST_BUCKETS - 1) return INFINITY;
    return HIST_LOWEST_MS * std::pow(HIST_RATIO, (double)bucket);
}

double hist_bucket_value(int32_t bucket) {
    if (bucket <= 0) return HIST_LOWEST_MS * 0.5;
    if (bucket >= HIST_BUCKETS - 1) return hist_bucket_low(bucket);
    // The point equally far, relatively, from both edges: (r - 1) / (r + 1),
    // under 1 %, from every time the bucket holds.
    double low = hist_bucket_low(bucket), high = hist_bucket_high(bucket);
    return 2.0 * low * high / (low + high);
}

void hist_clear(LatencyHistogram* h) { memset(h, 0, sizeof *h); }

static void widen(LatencyHistogram* h, double low, double high) {
    if (h->total == 0 || low < h->min_ms) h->min_ms = low;
    if (h->total == 0 || high > h->max_ms) h->max_ms = high;
}

void hist_record(LatencyHistogram* h, double ms) {
    if (!(ms >= 0.0)) ms = 0.0;
    widen(h, ms, ms);
    h->count[hist_bucket(ms)] += 1;
    h->total += 1;
}

void hist_add_bucket(LatencyHistogram* h, int32_t bucket, uint64_t n) {
    if (n == 0 || bucket < 0 || bucket >= HIST_BUCKETS) return;
    double high = bucket >= HIST_BUCKETS - 1 ? hist_bucket_low(bucket) : hist_bucket_high(bucket);
    widen(h, hist_bucket_low(bucket), high);
    h->count[bucket] += n;
    h->total += n;
}

void hist_merge(LatencyHistogram* into, const LatencyHistogram* from) {
    if (from->total == 0) return;
    widen(into, from->min_ms, from->max_ms);
    for (int32_t b = 0; b < HIST_BUCKETS; b++) into->count[b] += from->count[b];
    into->total += from->total;
}

double hist_percentile(const LatencyHistogram* h, double q) {
    if (h->total == 0) return 0.0;
    if (!(q > 0.0)) q = 0.0;
    if (q > 1.0) q = 1.0;
    uint64_t rank = (uint64_t)std::ceil(q * (double)h->total);
    if (rank < 1) rank = 1;
    if (rank >= h->total) return h->max_ms;
    uint64_t seen = 0;
    for (int32_t b = 0; b < HIST_BUCKETS; b++) {
        seen += h->count[b];
        if (seen >= rank) {
            double v = hist_bucket_value(b);
            if (v < h->min_ms) v = h->min_ms;
            if (v > h->max_ms) v = h->max_ms;
            return v;
        }
    }
    return h->max_ms;
}
