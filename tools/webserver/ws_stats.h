// Counters of the server and its access log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

// One block per event-loop thread, on its own cache lines; only that
// thread writes it, any thread may read it.
struct alignas(64) ThreadCounters {
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    std::atomic<uint64_t> handshakes{0};
    std::atomic<uint64_t> resumed{0};
    std::atomic<uint64_t> handshake_failures{0};
    std::atomic<uint64_t> faults{0};
};

struct CounterTotals {
    uint64_t connections, requests, bytes_in, bytes_out, handshakes, resumed, handshake_failures, faults;
};

CounterTotals sum_counters(const ThreadCounters* blocks, int32_t count);
// "requests=N bytes_out=N bytes_in=N handshakes=N resumed=N ..." (no line end).
int format_counters(const CounterTotals& t, char* out, size_t cap);

inline void count_add(std::atomic<uint64_t>& c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct AccessLog {
    FILE* file = nullptr;
    std::mutex lock;
    uint64_t next_record = 1;
};

// Opens (appends to) path; false with errno on failure.
bool access_log_open(AccessLog* log, const char* path);
// One record: "=== request N conn C tls T bytes L\n", the bytes, "\n".
void access_log_write(AccessLog* log, uint64_t conn_id, bool tls, const char* bytes, size_t len);
void access_log_close(AccessLog* log);
