#include "bench_common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

void process_cpu_seconds(double* user, double* sys) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    *user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
    *sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

void gate_arrive_and_wait(StartGate* gate) {
    std::unique_lock<std::mutex> lk(gate->mutex);
    ++gate->ready;
    gate->cv.notify_all();
    gate->cv.wait(lk, [gate] { return gate->open; });
}

BenchInterval measure_workers(StartGate* gate, int32_t workers, double seconds, std::atomic<bool>* stop,
                              std::vector<std::thread>* threads) {
    {
        std::unique_lock<std::mutex> lk(gate->mutex);
        gate->cv.wait(lk, [&] { return gate->ready == workers; });
    }
    double user0 = 0, sys0 = 0;
    process_cpu_seconds(&user0, &sys0);
    double t0 = now_seconds();
    {
        std::lock_guard<std::mutex> lk(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    while (!stop->load() && now_seconds() - t0 < seconds) usleep(2000);
    stop->store(true);
    for (auto& th : *threads) th.join();
    BenchInterval r;
    r.secs = now_seconds() - t0;
    double user1 = 0, sys1 = 0;
    process_cpu_seconds(&user1, &sys1);
    r.user = user1 - user0;
    r.cpu = r.user + (sys1 - sys0);
    return r;
}

int64_t total_ops(const std::vector<BenchTally>& tallies) {
    int64_t ops = 0;
    for (const auto& t : tallies) ops += t.ops;
    return ops;
}

void print_bench_report(const char* name, int32_t workers, const std::vector<BenchTally>& tallies,
                        const BenchInterval& interval) {
    BenchTally sum;
    for (const auto& t : tallies) {
        sum.ops += t.ops;
        sum.errors += t.errors;
        sum.resumed += t.resumed;
        sum.handshakes += t.handshakes;
        sum.bytes += t.bytes;
    }
    double secs = interval.secs;
    double cpu = interval.cpu;
    std::printf("%s threads=%d ops=%lld secs=%.3f ops_per_s=%.1f cpu_s=%.3f user_s=%.3f cpu_us_per_op=%.1f bytes=%lld "
                "handshakes=%lld resumed=%lld errors=%lld\n",
                name, workers, static_cast<long long>(sum.ops), secs, secs > 0 ? sum.ops / secs : 0.0, cpu,
                interval.user, sum.ops > 0 ? cpu * 1e6 / static_cast<double>(sum.ops) : 0.0,
                static_cast<long long>(sum.bytes), static_cast<long long>(sum.handshakes),
                static_cast<long long>(sum.resumed), static_cast<long long>(sum.errors));
}
