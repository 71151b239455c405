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
    // Completed handshakes and resumed ones per version: SSL 3.0, TLS 1.2, TLS 1.3.
    std::atomic<uint64_t> version_handshakes[3]{};
    std::atomic<uint64_t> version_resumed[3]{};
};

struct CounterTotals {
    uint64_t connections, requests, bytes_in, bytes_out, handshakes, resumed, handshake_failures, faults;
    uint64_t version_handshakes[3], version_resumed[3];
};

// Index into the per-version counters (0 SSL 3.0, 1 TLS 1.2, 2 TLS 1.3) of
// an OpenSSL protocol version; -1 for another.
int32_t version_slot(int wire_version);

CounterTotals sum_counters(const ThreadCounters* blocks, int32_t count);
// "requests=N bytes_out=N bytes_in=N handshakes=N resumed=N ..." (no line end),
// ending in "handshakes_ssl3=N resumed_ssl3=N handshakes_tls1_2=N
// resumed_tls1_2=N handshakes_tls1_3=N resumed_tls1_3=N".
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
// What the handshake of a connection gave (version and cipher as OpenSSL
// names them, the server name the client sent; nullptr when missing, as on
// plain HTTP).
struct ConnSecurity {
    const char* version;
    const char* cipher;
    const char* server_name;  // owned by the connection's SSL object
    bool resumed;
};

// One record: "=== request N conn C tls T bytes L version V cipher S
// resumed R sni H\n", the bytes, "\n" ("-" for what is missing).
// Returns N (0 when the log is not open).
uint64_t access_log_write(AccessLog* log, uint64_t conn_id, bool tls, const ConnSecurity& security,
                          const char* bytes, size_t len);
// One line of the reply log: "=== reply N conn C status S bytes B\n", N the
// access log's number of the request answered.
void reply_log_write(AccessLog* log, uint64_t record, uint64_t conn_id, int32_t status, int64_t bytes);
void access_log_close(AccessLog* log);
