#include "ws_stats.h"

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
    }
    return t;
}

int format_counters(const CounterTotals& t, char* out, size_t cap) {
    return snprintf(out, cap,
                    "requests=%llu bytes_out=%llu bytes_in=%llu handshakes=%llu resumed=%llu "
                    "connections=%llu handshake_failures=%llu faults=%llu",
                    (unsigned long long)t.requests, (unsigned long long)t.bytes_out,
                    (unsigned long long)t.bytes_in, (unsigned long long)t.handshakes,
                    (unsigned long long)t.resumed, (unsigned long long)t.connections,
                    (unsigned long long)t.handshake_failures, (unsigned long long)t.faults);
}

bool access_log_open(AccessLog* log, const char* path) {
    log->file = fopen(path, "ab");
    return log->file != nullptr;
}

void access_log_write(AccessLog* log, uint64_t conn_id, bool tls, const char* bytes, size_t len) {
    if (!log->file) return;
    std::lock_guard<std::mutex> guard(log->lock);
    fprintf(log->file, "=== request %llu conn %llu tls %d bytes %zu\n", (unsigned long long)log->next_record++,
            (unsigned long long)conn_id, tls ? 1 : 0, len);
    fwrite(bytes, 1, len, log->file);
    fputc('\n', log->file);
    fflush(log->file);
}

void access_log_close(AccessLog* log) {
    std::lock_guard<std::mutex> guard(log->lock);
    if (log->file) fclose(log->file);
    log->file = nullptr;
}
