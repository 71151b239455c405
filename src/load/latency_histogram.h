// Response-time histograms: log-spaced buckets from 0.1 ms to beyond one
// hour, each 2 % wide, so that a bucket's value is within 1 % of every
// time it holds.  Percentiles are read from the buckets, the maximum and
// minimum are kept exactly.  Standalone (no other module of the client),
// so that the driver reads the same buckets the client writes.
#pragma once

#include <cstdint>

constexpr double HIST_LOWEST_MS = 0.1;    // lower edge of bucket 1
constexpr double HIST_RATIO = 1.02;       // upper edge / lower edge of a bucket
// Bucket 0: below 0.1 ms; buckets 1 .. HIST_BUCKETS - 2: [0.1 x 1.02^(i-1),
// 0.1 x 1.02^i); the last: everything above (from about 62 minutes on).
// A bucket's value is 2 low high / (low + high), within 0.99 % of both edges.
constexpr int32_t HIST_BUCKETS = 882;

// The bucket of a time in milliseconds (negative or NaN: bucket 0).
int32_t hist_bucket(double ms);
// Lower and upper edge of a bucket, and the value a percentile in it reads
// (for the first bucket half its upper edge, for the last its lower edge).
double hist_bucket_low(int32_t bucket);
double hist_bucket_high(int32_t bucket);
double hist_bucket_value(int32_t bucket);

// A histogram of merged counts (over generators, classes or clients).
struct LatencyHistogram {
    uint64_t count[HIST_BUCKETS];
    uint64_t total;
    double min_ms;   // of the recorded times; 0 while total is 0
    double max_ms;
};

void hist_clear(LatencyHistogram* h);
void hist_record(LatencyHistogram* h, double ms);
// Adds n times of one bucket whose exact extremes are not known (a merge
// from bucket counts): min and max follow the bucket's edges only when the
// histogram has no better ones.
void hist_add_bucket(LatencyHistogram* h, int32_t bucket, uint64_t n);
// Everything of `from` added to `into`, min and max included.
void hist_merge(LatencyHistogram* into, const LatencyHistogram* from);
// The time below or at which the fraction q (0 < q <= 1) of the recorded
// times lies, by nearest rank: the value of the bucket holding the
// ceil(q x total)-th smallest time, kept within [min_ms, max_ms].  0 when
// the histogram is empty.
double hist_percentile(const LatencyHistogram* h, double q);
