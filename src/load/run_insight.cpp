/*
 * Collects what finished operations did during a run and adds it up for reading. An operation
 * first goes to the run's per-second series, which is updated with atomics alone, and then, if it
 * is counted, to its generator's record under that record's lock. In the record, a histogram
 * bucket leads through the class's page number to a 16-bit count, whose overflow goes on in the
 * carry table. Readers copy a whole record under its lock, then add classes from the copy without
 * it. A series takes operations only after run_insight_start has set its origin.
 */
#include "run_insight.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

// A series has one slot per second of the planned run and this much room
// behind it (the last operations, the end of the run); a run of unknown
// length (no AUTOADV) gets the minimum.  Later seconds add to the last slot.
constexpr uint64_t SERIES_EXTRA_S = 120;
constexpr uint64_t SERIES_MIN_S = 3600;
constexpr uint64_t SERIES_MAX_S = 2 * 86400;

// Rounds the header size up to a multiple of 16 so that the class array behind it starts aligned;
// a size of 200 would give 208.
static size_t class_offset() { return (sizeof(GenInsight) + 15) & ~(size_t)15; }

// The most pages a record can need: every range of every class.
static uint32_t most_pages(int32_t classes) {
    uint64_t n = (uint64_t)classes * INSIGHT_CLASS_PAGES;
    // A class names its page as 1 + index in 16 bits, so 65,535 pages are the most that can be
    // told apart from 0, which means none.
    return n > 0xFFFF ? 0xFFFF : (uint32_t)n;
}

static uint32_t first_pages(int32_t classes) {
    uint32_t most = most_pages(classes);
    return most < INSIGHT_FIRST_PAGES ? most : INSIGHT_FIRST_PAGES;
}

uint64_t gen_insight_size(int32_t classes) {
    if (classes < 0) classes = 0;
    return class_offset() + (uint64_t)classes * sizeof(ClassInsight) + first_pages(classes) * sizeof(BucketPage);
}

// The header and the class array share one zeroed block, while the pages get their own because
// growing may move them. On failure nothing stays allocated.
GenInsight* gen_insight_create(int32_t classes) {
    if (classes < 0) classes = 0;
    void* block = calloc(1, class_offset() + (size_t)classes * sizeof(ClassInsight));
    if (!block) return nullptr;
    BucketPage* pages = nullptr;
    const uint32_t capacity = first_pages(classes);
    if (capacity > 0) {
        pages = static_cast<BucketPage*>(malloc(capacity * sizeof(BucketPage)));
        if (!pages) {
            free(block);
            return nullptr;
        }
    }
    // The mutex needs a constructor, hence the placement new. The class array is not constructed:
    // it relies on the zeros from calloc, which mean no pages and no operations yet.
    GenInsight* g = new (block) GenInsight();
    g->classes = classes;
    g->carry_count = 0;
    g->carry_capacity = INSIGHT_INLINE_CARRIES;
    g->carry = g->carry_inline;
    g->page_count = 0;
    g->page_capacity = capacity;
    g->pages = pages;
    g->klass = reinterpret_cast<ClassInsight*>(static_cast<char*>(block) + class_offset());
    return g;
}

// Inverse of gen_insight_create: the destructor runs by hand because the block came from calloc,
// and only after the tables the record points to are released.
void gen_insight_free(GenInsight* g) {
    if (!g) return;
    if (g->carry != g->carry_inline) free(g->carry);
    free(g->pages);
    g->~GenInsight();
    free(g);
}

RunInsight* run_insight_create(int32_t classes, uint64_t planned_ms) {
    uint64_t seconds = planned_ms / 1000 + 1 + SERIES_EXTRA_S;
    // A planned 0 ms gives 121 seconds and is raised to 3,600; two hours (7,200,000 ms) give 7,321
    // slots.
    if (seconds < SERIES_MIN_S) seconds = SERIES_MIN_S;
    if (seconds > SERIES_MAX_S) seconds = SERIES_MAX_S;
    RunInsight* r = new (std::nothrow) RunInsight();
    if (!r) return nullptr;
    r->slot = new (std::nothrow) SecondSlot[seconds]();
    if (!r->slot) {
        delete r;
        return nullptr;
    }
    r->slot_count = (int32_t)seconds;
    r->classes = classes < 0 ? 0 : classes;
    r->origin_ms.store(-1.0);
    r->last_second.store(-1);
    return r;
}

void run_insight_free(RunInsight* r) {
    if (!r) return;
    delete[] r->slot;
    delete r;
}

void run_insight_start(RunInsight* r, double now_ms) {
    // The release store pairs with the acquire load in record_series.
    if (r) r->origin_ms.store(now_ms, std::memory_order_release);
}

// The page of class c's range p, taken (zeroed) when the class first
// records a time in that range.  The generator's block of pages grows by
// half, at least four pages, when full: it is allocated again at most once
// per range of each class (the most a generator takes), and a run whose
// times stay within INSIGHT_FIRST_PAGES ranges allocates nothing after the
// record is made.  None when memory is short.
static BucketPage* take_page(GenInsight* g, ClassInsight* c, int32_t p) {
    if (g->page_count == g->page_capacity) {
        const uint32_t most = most_pages(g->classes);
        if (g->page_capacity >= most) return nullptr;
        // From 4 pages the capacity goes to 8, 12, 18 and so on, up to the limit.
        uint32_t capacity = g->page_capacity + (g->page_capacity / 2 > 4 ? g->page_capacity / 2 : 4);
        if (capacity > most) capacity = most;
        // The block may move here, which is why classes hold page numbers rather than pointers. If
        // it fails, the old block stays valid and in use.
        BucketPage* grown = static_cast<BucketPage*>(realloc(g->pages, capacity * sizeof(BucketPage)));
        if (!grown) return nullptr;
        g->pages = grown;
        g->page_capacity = capacity;
    }
    BucketPage* page = &g->pages[g->page_count++];
    memset(page, 0, sizeof *page);
    // The count was already raised, so it equals 1 + the index of the new page.
    c->page[p] = (uint16_t)g->page_count;
    return page;
}

// A bucket count that passed 65,535 goes on in the carry table.
static void carry_bucket(GenInsight* g, int32_t klass, int32_t bucket) {
    for (uint32_t i = 0; i < g->carry_count; i++) {
        if (g->carry[i].klass == (uint16_t)klass && g->carry[i].bucket == (uint16_t)bucket) {
            g->carry[i].carries += 1;
            return;
        }
    }
    if (g->carry_count == g->carry_capacity) {
        // Reached only after millions of operations of one generator.
        uint32_t capacity = g->carry_capacity * 2;
        // The first table is the inline array inside the record, which realloc could not take, so
        // the entries are copied by hand.
        HistCarry* grown = static_cast<HistCarry*>(malloc(capacity * sizeof(HistCarry)));
        if (!grown) {
            // Without room the bucket stays full rather than wrong.
            const ClassInsight* c = &g->klass[klass];
            // The caller's increment has wrapped the count to 0; this puts it back to 65,535. The
            // next time in this bucket wraps it again and so asks for room again.
            g->pages[c->page[bucket / INSIGHT_PAGE_BUCKETS] - 1].count[bucket % INSIGHT_PAGE_BUCKETS] = 0xFFFF;
            return;
        }
        memcpy(grown, g->carry, g->carry_count * sizeof(HistCarry));
        if (g->carry != g->carry_inline) free(g->carry);
        g->carry = grown;
        g->carry_capacity = capacity;
    }
    g->carry[g->carry_count++] = HistCarry{(uint16_t)klass, (uint16_t)bucket, 1};
}

static void record_series(RunInsight* r, const OpRecord& op) {
    double origin = r->origin_ms.load(std::memory_order_acquire);
    if (origin < 0.0) return;
    double at = op.end_ms - origin;
    // An operation ending 2,500 ms after the origin falls in slot 2, and one ending before it in
    // slot 0. The limit is applied before the conversion, so a huge time cannot overflow the
    // integer.
    int32_t second = at > 0.0 ? (int32_t)std::fmin(at / 1000.0, (double)(r->slot_count - 1)) : 0;
    SecondSlot* s = &r->slot[second];
    if (op.good) {
        s->good.fetch_add(1, std::memory_order_relaxed);
        s->bytes.fetch_add((uint64_t)(op.bytes > 0 ? op.bytes : 0), std::memory_order_relaxed);
        if (op.counted) s->counted_good.fetch_add(1, std::memory_order_relaxed);
    } else {
        s->bad.fetch_add(1, std::memory_order_relaxed);
        if (op.counted) s->counted_bad.fetch_add(1, std::memory_order_relaxed);
    }
    int32_t last = r->last_second.load(std::memory_order_relaxed);
    // An atomic maximum: a failed exchange reloads last, and the loop ends once another thread has
    // stored an equal or later second.
    while (second > last && !r->last_second.compare_exchange_weak(last, second, std::memory_order_relaxed)) {
    }
}

void insight_record_op(GenInsight* g, RunInsight* r, const OpRecord& op) {
    if (r) record_series(r, op);
    if (!g || !op.counted || op.klass < 0 || op.klass >= g->classes) return;
    // Worked out before locking to keep the locked part short; a failed operation has no bucket.
    const int32_t bucket = op.good ? hist_bucket(op.elapsed_ms) : 0;
    std::lock_guard<std::mutex> guard(g->lock);
    ClassInsight* c = &g->klass[op.klass];
    c->connections += op.connections;
    c->handshakes_full += op.handshakes_full;
    c->handshakes_resumed += op.handshakes_resumed;
    if (!op.good) {
        // Codes outside the known range count as HT_FAIL_OTHER, so the causes of a class add up to
        // its bad count.
        int32_t f = op.failure > HT_FAIL_NONE && op.failure < HT_FAIL_COUNT ? op.failure : (int32_t)HT_FAIL_OTHER;
        c->bad += 1;
        c->causes[f] += 1;
        return;
    }
    // The record starts zeroed, so the first good operation must set both limits; otherwise the
    // minimum would stay 0. Hence good is raised only afterwards.
    if (c->good == 0 || op.elapsed_ms < c->min_ms) c->min_ms = op.elapsed_ms;
    if (c->good == 0 || op.elapsed_ms > c->max_ms) c->max_ms = op.elapsed_ms;
    c->good += 1;
    c->bytes += (double)op.bytes;
    c->time_ms += op.elapsed_ms;
    const int32_t p = bucket / INSIGHT_PAGE_BUCKETS;
    // With 32 buckets to a page, bucket 70 is entry 6 of range 2.
    BucketPage* page = c->page[p] ? &g->pages[c->page[p] - 1] : take_page(g, c, p);
    // Without memory for the page the time is missing from the histogram
    // alone; its other figures are counted above.
    if (page && ++page->count[bucket % INSIGHT_PAGE_BUCKETS] == 0) carry_bucket(g, op.klass, bucket);
}

void insight_record_post(GenInsight* g, int32_t klass) {
    if (!g || klass < 0 || klass >= g->classes) return;
    std::lock_guard<std::mutex> guard(g->lock);
    g->klass[klass].post += 1;
}

// The zero hist.total this leaves tells gen_insight_add_class that no minimum or maximum is set
// yet.
void class_totals_clear(ClassTotalsInsight* t) { memset(t, 0, sizeof *t); }

void class_totals_merge(ClassTotalsInsight* into, const ClassTotalsInsight* from) {
    into->good += from->good;
    into->bad += from->bad;
    into->post += from->post;
    into->connections += from->connections;
    into->handshakes_full += from->handshakes_full;
    into->handshakes_resumed += from->handshakes_resumed;
    for (int32_t f = 0; f < HT_FAIL_COUNT; f++) into->causes[f] += from->causes[f];
    into->bytes += from->bytes;
    into->time_ms += from->time_ms;
    hist_merge(&into->hist, &from->hist);
}

// All three tables are copied under one lock, because the page numbers in the classes must match
// the copied pages. Earlier contents of out are replaced.
void gen_insight_copy(GenInsight* g, GenInsightCopy* out) {
    std::lock_guard<std::mutex> guard(g->lock);
    out->classes = g->classes;
    out->carry.assign(g->carry, g->carry + g->carry_count);
    out->pages.assign(g->pages, g->pages + g->page_count);
    out->klass.assign(g->klass, g->klass + g->classes);
}

void gen_insight_add_class(const GenInsightCopy& copy, int32_t c, ClassTotalsInsight* t) {
    if (c < 0 || c >= copy.classes) return;
    const ClassInsight& k = copy.klass[(size_t)c];
    t->good += k.good;
    t->bad += k.bad;
    t->post += k.post;
    t->connections += k.connections;
    t->handshakes_full += k.handshakes_full;
    t->handshakes_resumed += k.handshakes_resumed;
    for (int32_t f = 0; f < HT_FAIL_COUNT; f++) t->causes[f] += k.causes[f];
    t->bytes += k.bytes;
    t->time_ms += k.time_ms;
    // Without good operations the minimum and maximum are still 0 and must not enter the merged
    // limits.
    if (k.good == 0) return;
    LatencyHistogram* h = &t->hist;
    if (h->total == 0 || k.min_ms < h->min_ms) h->min_ms = k.min_ms;
    if (h->total == 0 || k.max_ms > h->max_ms) h->max_ms = k.max_ms;
    uint64_t total = 0;
    for (int32_t p = 0; p < INSIGHT_CLASS_PAGES; p++) {
        if (k.page[p] == 0 || k.page[p] > copy.pages.size()) continue;
        const BucketPage& page = copy.pages[k.page[p] - 1u];
        // The last page can reach past HIST_BUCKETS when that is no multiple of 32, so its surplus
        // entries are skipped.
        for (int32_t i = 0; i < INSIGHT_PAGE_BUCKETS && p * INSIGHT_PAGE_BUCKETS + i < HIST_BUCKETS; i++) {
            h->count[p * INSIGHT_PAGE_BUCKETS + i] += page.count[i];
            total += page.count[i];
        }
    }
    for (const HistCarry& carry : copy.carry) {
        if (carry.klass != (uint16_t)c || carry.bucket >= HIST_BUCKETS) continue;
        // A bucket hit 70,000 times holds 4,464 in its page and one carry of 65,536.
        h->count[carry.bucket] += (uint64_t)carry.carries << 16;
        total += (uint64_t)carry.carries << 16;
    }
    // Summed from the buckets rather than taken from good, so the total matches the counts even
    // where a time found no page. It is raised last because the limits above test it for 0.
    h->total += total;
}
