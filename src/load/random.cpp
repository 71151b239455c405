// Park-Miller minimal standard generator (multiplier 16807, modulus 2^31 - 1)
// with Schrage's decomposition, and the Zipf sampler built on it.
#include "random.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util.h"

RandomSeed g_workload_file_seed{0};

namespace {

constexpr int32_t RANDOM_MODULUS = 2147483647;   // 2^31 - 1
constexpr int32_t RANDOM_MULTIPLIER = 16807;
constexpr int32_t SCHRAGE_Q = 127773;            // modulus div multiplier
constexpr int32_t SCHRAGE_R = 2836;              // modulus mod multiplier
const double RANDOM_SCALE = 1.0 / 2147483647.0;  // nearest double to 1/(2^31 - 1)

// One generator step.  Seeds 0, 2^31 - 1 and -(2^31 - 1) are multiples of
// the modulus: stepped as they are they stay at 2^31 - 1 for ever, where
// random_real answers exactly 1.0 and a Zipf draw finds no index.  They are
// treated as seed 1, so every draw stays in 1 .. 2^31 - 2 and a run seeded
// with SRANDOM 0 (or a workload file read before any SRANDOM) still gets a
// proper sequence.
inline int32_t random_step(int32_t seed) {
    if (seed == 0 || seed == RANDOM_MODULUS || seed == -RANDOM_MODULUS) seed = 1;
    // hi and lo have the seed's sign, so neither product nor their
    // difference leaves the 32-bit range.
    int32_t hi = seed / SCHRAGE_Q;
    int32_t lo = seed % SCHRAGE_Q;
    int32_t t = RANDOM_MULTIPLIER * lo - SCHRAGE_R * hi;
    if (t <= 0) t += RANDOM_MODULUS;
    return t;
}

// Advances a seed shared by several threads: one indivisible
// read-step-write, retried when another thread stepped it in between.
inline int32_t random_advance(RandomSeed* seed) {
    int32_t current = seed->load(std::memory_order_relaxed);
    int32_t next;
    do {
        next = random_step(current);
    } while (!seed->compare_exchange_weak(current, next, std::memory_order_relaxed, std::memory_order_relaxed));
    return next;
}

}  // namespace

void random_set_seed(RandomSeed* seed, int32_t value) { seed->store(value, std::memory_order_relaxed); }

double random_real(RandomSeed* seed) { return random_advance(seed) * RANDOM_SCALE; }

int32_t random_int(RandomSeed* seed) { return random_advance(seed); }

bool zipf_try_setup(ZipfTable* zipf, RandomSeed* seed, int32_t count, double exponent) {
    // A negative row count (a negative MAX_DIR) makes a table of no rows
    // rather than a request for a negative amount of memory.
    if (count < 0) count = 0;
    // Sized in 64 bits: count + 1 doubles for any 32-bit count.
    double* table = static_cast<double*>(malloc(sizeof(double) * ((size_t)count + 1)));
    if (!table) return false;
    table[0] = 0.0;
    for (int32_t i = 1; i <= count; i++) table[i] = pow(1.0 / i, exponent);
    for (int32_t i = 1; i <= count; i++) table[i] += table[i - 1];
    double total = table[count];
    table[count] = 0.0;
    table[0] = 0.0;
    for (int32_t j = 0; j < count; j++) table[j] = 1.0 - table[j] / total;
    // A table from an earlier run of the same record is replaced.
    zipf_free(zipf);
    zipf->seed = seed;
    zipf->count = count;
    zipf->table = table;
    return true;
}

ZipfTable* orvim_zipf_setup(ZipfTable* zipf, RandomSeed* seed, int32_t count, double exponent) {
    if (!zipf_try_setup(zipf, seed, count, exponent)) {
        long long bytes = (long long)sizeof(double) * (count < 0 ? 0 : count);
        fprintf(stderr, "orvim_zipf_setup: can't malloc %lld bytes for table\n", bytes);
        fflush(stderr);
        exit(1);
    }
    return zipf;
}

int32_t zipf_index(const ZipfTable* zipf, double x) {
    const double* t = zipf->table;
    if (!t) return -1;
    // T[count] is 0.0 and x lies above it, so the scan ends by itself at
    // i <= count; the bound keeps even an improper x inside the table.
    int32_t i = 0;
    while (i < zipf->count && x < t[i]) i++;
    return i - 1;
}

int32_t zipf_draw(ZipfTable* zipf) { return zipf_index(zipf, random_real(zipf->seed)); }

void zipf_free(ZipfTable* zipf) {
    if (zipf->table) {
        free(zipf->table);
        zipf->table = nullptr;
    }
}
