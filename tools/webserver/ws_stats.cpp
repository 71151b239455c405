/*
 * Adds the per-thread counter blocks into one plain total, formats it as a single line, and
 * appends request and reply records to log files. Counters are read without a lock, while each log
 * has a mutex that keeps records of different threads apart. The number returned by
 * access_log_write is what reply_log_write takes to tie a reply to its request. A log is opened
 * before threads write to it and closed after they finish.
 */
#include "ws_stats.h"

#include <openssl/ssl.h>

// Relaxed loads give whole values but no consistent set: while threads run, a handshake may show
// in one field and not yet in another. A count of 0 gives all zeros.
CounterTotals sum_counters(const ThreadCounters* b, int32_t count) {
    CounterTotals t{};
    for (int32_t i = 0; i < count; ++i) {
        t.connections += b[i].connections.load(std::memory_order_relaxed);
        t.requests += b[i].requests.load(std::memory_order_relaxed);
        t.bytes_in += b[i].bytes_in.load(std::memory_order_relaxed);
        t.bytes_out += b[i].bytes_out.load(std::memory_order_relaxed);
        t.handshakes += b[i].handshakes.load(std::memory_order_relaxed);
        t.resumed += b[i].resumed.load(std::memory_order_relaxed);
        t.handshake_failures += b[i].handshake_failures.load(std::memory_order_relaxed);
        t.faults += b[i].faults.load(std::memory_order_relaxed);
        for (int v = 0; v < 3; ++v) {
            t.version_handshakes[v] += b[i].version_handshakes[v].load(std::memory_order_relaxed);
            t.version_resumed[v] += b[i].version_resumed[v].load(std::memory_order_relaxed);
        }
    }
    return t;
}

// Returns the length of the full text, as snprintf does, so a result of cap or more means the line
// was cut.
int format_counters(const CounterTotals& t, char* out, size_t cap) {
    return snprintf(out, cap,
                    "requests=%llu bytes_out=%llu bytes_in=%llu handshakes=%llu resumed=%llu "
                    "connections=%llu handshake_failures=%llu faults=%llu "
                    "handshakes_ssl3=%llu resumed_ssl3=%llu handshakes_tls1_2=%llu resumed_tls1_2=%llu "
                    "handshakes_tls1_3=%llu resumed_tls1_3=%llu",
                    (unsigned long long)t.requests, (unsigned long long)t.bytes_out,
                    (unsigned long long)t.bytes_in, (unsigned long long)t.handshakes,
                    (unsigned long long)t.resumed, (unsigned long long)t.connections,
                    (unsigned long long)t.handshake_failures, (unsigned long long)t.faults,
                    (unsigned long long)t.version_handshakes[0], (unsigned long long)t.version_resumed[0],
                    (unsigned long long)t.version_handshakes[1], (unsigned long long)t.version_resumed[1],
                    (unsigned long long)t.version_handshakes[2], (unsigned long long)t.version_resumed[2]);
}

// Numbering lives in the AccessLog, not in the file, so a fresh one appending to an old log starts
// again at 1.
bool access_log_open(AccessLog* log, const char* path) {
    log->file = fopen(path, "ab");
    return log->file != nullptr;
}

// Test for -1 before indexing with the result; TLS 1.0, for example, gives -1.
int32_t version_slot(int wire_version) {
    switch (wire_version) {
    case SSL3_VERSION: return 0;
    case TLS1_2_VERSION: return 1;
    case TLS1_3_VERSION: return 2;
    default: return -1;
    }
}

uint64_t access_log_write(AccessLog* log, uint64_t conn_id, bool tls, const ConnSecurity& security,
                          const char* bytes, size_t len) {
    if (!log->file) return 0;
    std::lock_guard<std::mutex> guard(log->lock);
    // Taken under the lock, so numbers rise in file order.
    uint64_t record = log->next_record++;
    // The byte count tells a reader where the record ends, since the raw bytes may contain line
    // ends themselves.
    fprintf(log->file, "=== request %llu conn %llu tls %d bytes %zu version %s cipher %s resumed %d sni %s\n",
            (unsigned long long)record, (unsigned long long)conn_id, tls ? 1 : 0, len,
            security.version ? security.version : "-", security.cipher ? security.cipher : "-",
            security.resumed ? 1 : 0, security.server_name ? security.server_name : "-");
    fwrite(bytes, 1, len, log->file);
    fputc('\n', log->file);
    fflush(log->file);
    return record;
}

void reply_log_write(AccessLog* log, uint64_t record, uint64_t conn_id, int32_t status, int64_t bytes) {
    if (!log->file) return;
    std::lock_guard<std::mutex> guard(log->lock);
    fprintf(log->file, "=== reply %llu conn %llu status %d bytes %lld\n", (unsigned long long)record,
            (unsigned long long)conn_id, (int)status, (long long)bytes);
    fflush(log->file);
}

void access_log_close(AccessLog* log) {
    std::lock_guard<std::mutex> guard(log->lock);
    if (log->file) fclose(log->file);
    // Clearing the pointer turns later writes and a second close into no-ops.
    log->file = nullptr;
}
