// What the load generators record beside the RESULTS statistics, for the
// STATS command: per generator and class in use the response-time
// histogram of the counted operations, their failures by cause, the
// handshakes and connections; per connection the operations completed in
// each second of the run.  A generator writes only its own record, under
// the record's own lock; a reader copies one record at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "HT.h"
#include "latency_histogram.h"

// Histogram buckets are kept in pages of this many, one page for each
// range of buckets a class has recorded a time in.
constexpr int32_t INSIGHT_PAGE_BUCKETS = 32;
constexpr int32_t INSIGHT_CLASS_PAGES = (HIST_BUCKETS + INSIGHT_PAGE_BUCKETS - 1) / INSIGHT_PAGE_BUCKETS;

// The counts of one range of buckets of one class.  Bucket counts are
// 16-bit: a bucket that passes 65,535 carries into the generator's carry
// table, which keeps the counts exact.
struct BucketPage {
    uint16_t count[INSIGHT_PAGE_BUCKETS];
};

// The numbers of one generator for one class, as recorded.
struct ClassInsight {
    uint32_t good;
    uint32_t bad;
    uint32_t post;
    uint32_t connections;
    uint32_t handshakes_full;
    uint32_t handshakes_resumed;
    uint32_t causes[HT_FAIL_COUNT];   // bad operations by HTFailure (index 0 unused)
    double bytes;
    double time_ms;                   // sum of the response times of good operations
    double min_ms;
    double max_ms;
    // Per range of buckets (bucket / INSIGHT_PAGE_BUCKETS): 1 + the index
    // of its page among the generator's pages; 0 while it has none.
    uint16_t page[INSIGHT_CLASS_PAGES];
};

// 65,536 times recorded in one bucket of one class.
struct HistCarry {
    uint16_t klass;
    uint16_t bucket;
    uint32_t carries;
};

constexpr uint32_t INSIGHT_INLINE_CARRIES = 4;
// Bucket pages a record has room for when it is made.
constexpr uint32_t INSIGHT_FIRST_PAGES = 4;

struct GenInsight {
    std::mutex lock;
    int32_t classes;                  // classes in use when the run was made
    uint32_t carry_count;
    uint32_t carry_capacity;
    HistCarry* carry;                 // carry_inline, or a larger table
    HistCarry carry_inline[INSIGHT_INLINE_CARRIES];
    uint32_t page_count;              // pages taken by the classes
    uint32_t page_capacity;
    BucketPage* pages;                // a block of its own, grown when full
    ClassInsight* klass;              // `classes` entries, in the same allocation
};

// One second of the run (from the start of RAMPUP, or of RUN without one).
struct SecondSlot {
    std::atomic<uint32_t> good;       // operations completed, any phase
    std::atomic<uint32_t> bad;
    std::atomic<uint32_t> counted_good;   // of these, those RESULTS counts
    std::atomic<uint32_t> counted_bad;
    std::atomic<uint64_t> bytes;      // received by the good ones
};

struct RunInsight {
    std::atomic<double> origin_ms;    // clock_now_ms at the start; negative before
    int32_t classes;
    int32_t slot_count;
    SecondSlot* slot;
    std::atomic<int32_t> last_second; // highest second an operation completed in
};

// A fresh record for a run of `classes` classes; none when memory is short.
GenInsight* gen_insight_create(int32_t classes);
void gen_insight_free(GenInsight* g);
// Bytes a record of this many classes takes when it is made.
uint64_t gen_insight_size(int32_t classes);

// The series of a run whose phases last `planned_ms` in all (0: not known).
RunInsight* run_insight_create(int32_t classes, uint64_t planned_ms);
void run_insight_free(RunInsight* r);
// The run starts now: seconds count from here.
void run_insight_start(RunInsight* r, double now_ms);

// One finished operation of class `klass` (outside 0 .. classes-1: only the
// series sees it).  `counted`: RESULTS counts it; `good`: it succeeded;
// failure: its HTFailure when it did not; the connection and handshake
// figures are what the operation added to the HTTP client's counters.
struct OpRecord {
    int32_t klass;
    bool counted;
    bool good;
    int32_t failure;
    int32_t bytes;
    double elapsed_ms;
    uint32_t connections;
    uint32_t handshakes_full;
    uint32_t handshakes_resumed;
    double end_ms;                    // clock_now_ms when it finished
};
void insight_record_op(GenInsight* g, RunInsight* r, const OpRecord& op);
// A POST issued (counted in every phase, as RESULTS counts it).
void insight_record_post(GenInsight* g, int32_t klass);

// ---- reading ------------------------------------------------------------

// One class summed over generators (or over classes): counts and the
// merged histogram.
struct ClassTotalsInsight {
    uint64_t good, bad, post, connections, handshakes_full, handshakes_resumed;
    uint64_t causes[HT_FAIL_COUNT];
    double bytes, time_ms;
    LatencyHistogram hist;
};
void class_totals_clear(ClassTotalsInsight* t);
void class_totals_merge(ClassTotalsInsight* into, const ClassTotalsInsight* from);

// A generator's record as copied for reading.
struct GenInsightCopy {
    int32_t classes = 0;
    std::vector<HistCarry> carry;
    std::vector<BucketPage> pages;
    std::vector<ClassInsight> klass;
};
// Copies one generator's record, holding its lock only for the copy.
void gen_insight_copy(GenInsight* g, GenInsightCopy* out);
// Adds class c of a copied record to t (bucket counts with their carries).
void gen_insight_add_class(const GenInsightCopy& copy, int32_t c, ClassTotalsInsight* t);
