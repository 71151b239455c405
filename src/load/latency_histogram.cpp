#include "latency_histogram.h"

#include <cmath>
#include <cstring>

static const double LOG_RATIO = std::log(HIST_RATIO);

int32_t hist_bucket(double ms) {
    if (!(ms >= HIST_LOWEST_MS)) return 0;
    double x = std::log(ms / HIST_LOWEST_MS) / LOG_RATIO;
    int32_t b = x >= (double)(HIST_BUCKETS - 1) ? HIST_BUCKETS - 1 : 1 + (int32_t)x;
    // The logarithm may put a time on a bucket's edge one bucket off: the
    // edges decide.
    if (b > 1 && ms < hist_bucket_low(b)) --b;
    if (b < HIST_BUCKETS - 1 && ms >= hist_bucket_high(b)) ++b;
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
