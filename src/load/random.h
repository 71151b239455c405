// Random numbers (Park-Miller minimal standard, Schrage's step) and the Zipf
// sampler.  A seed is the generator's whole state; draws on a shared seed are
// one indivisible read-step-write each.
#pragma once

#include <atomic>
#include <cstdint>

typedef std::atomic<int32_t> RandomSeed;

void random_set_seed(RandomSeed* seed, int32_t value);
double random_real(RandomSeed* seed);
int32_t random_int(RandomSeed* seed);

struct ZipfTable {
    RandomSeed* seed;
    int32_t count;
    double* table;   // count + 1 entries, T[0] = 1.0 ... T[count] = 0.0
};

// The record must be zeroed or hold a table of an earlier setup, which is
// released and replaced.  A count below 0 is taken as 0.
// The process ends when the table cannot be allocated.
ZipfTable* orvim_zipf_setup(ZipfTable* zipf, RandomSeed* seed, int32_t count, double exponent);
// The same, but a table that cannot be allocated leaves the record as it was
// and gives false.
bool zipf_try_setup(ZipfTable* zipf, RandomSeed* seed, int32_t count, double exponent);
int32_t zipf_draw(ZipfTable* zipf);
// The scan of zipf_draw for a given real draw x: the index i - 1 of the first
// T[i] <= x (-1 for a table of no rows).
int32_t zipf_index(const ZipfTable* zipf, double x);
void zipf_free(ZipfTable* zipf);

// The process-wide seed of the workload file's URL lists (SRANDOM sets it).
extern RandomSeed g_workload_file_seed;
