/*
 * Times a run of worker threads and reduces their tallies to one printed line. Workers check in at
 * a gate and sleep there; the measuring thread waits for the full count, opens the gate, samples
 * the process's resource use at both ends of the interval, raises the stop flag and joins the
 * threads. The samples are running totals for the whole process, so only their differences are
 * used, and the measuring thread's own use is part of them. The tallies carry no lock and are
 * meant to be summed after the join.
 */
#include "bench_common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

// The steady clock has no fixed epoch but never steps back, so only the difference of two readings
// means anything.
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

void process_switches(int64_t* voluntary, int64_t* involuntary) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    *voluntary = ru.ru_nvcsw;
    *involuntary = ru.ru_nivcsw;
}

namespace {

// What the process has used so far, to be taken at both ends of an interval.
struct ProcessUsage {
    double user = 0, sys = 0;
    int64_t voluntary = 0, involuntary = 0;
};

ProcessUsage process_usage() {
    ProcessUsage u;
    process_cpu_seconds(&u.user, &u.sys);
    process_switches(&u.voluntary, &u.involuntary);
    return u;
}

void wait_until_all_ready(StartGate* gate, int32_t workers) {
    std::unique_lock<std::mutex> lk(gate->mutex);
    // The count must match exactly: if a worker never arrives, this waits forever. Nothing lowers
    // the count or shuts the gate again, so a gate serves one run.
    gate->cv.wait(lk, [&] { return gate->ready == workers; });
}

void open_gate(StartGate* gate) {
    {
        // Setting the flag under the mutex keeps a worker from testing it, missing the
        // notification and then sleeping for good.
        std::lock_guard<std::mutex> lk(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
}

BenchInterval interval_between(const ProcessUsage& a, const ProcessUsage& b, double secs) {
    BenchInterval r;
    r.secs = secs;
    r.user = b.user - a.user;
    r.cpu = r.user + (b.sys - a.sys);
    r.voluntary = b.voluntary - a.voluntary;
    r.involuntary = b.involuntary - a.involuntary;
    return r;
}

}  // namespace

void gate_arrive_and_wait(StartGate* gate) {
    std::unique_lock<std::mutex> lk(gate->mutex);
    ++gate->ready;
    // Workers and the measuring thread sleep on the same condition variable, so waking just one
    // could pick a worker and leave the measuring thread asleep.
    gate->cv.notify_all();
    gate->cv.wait(lk, [gate] { return gate->open; });
}

BenchInterval measure_workers(StartGate* gate, int32_t workers, double seconds, std::atomic<bool>* stop,
                              std::vector<std::thread>* threads) {
    wait_until_all_ready(gate, workers);
    const ProcessUsage before = process_usage();
    double t0 = now_seconds();
    open_gate(gate);
    while (!stop->load() && now_seconds() - t0 < seconds) usleep(2000);
    stop->store(true);
    for (auto& th : *threads) th.join();
    // Read after the join, so the operations still finishing when the stop flag went up are
    // covered by both the time and the CPU figures.
    const double secs = now_seconds() - t0;
    return interval_between(before, process_usage(), secs);
}

BenchInterval measure_workers(StartGate* gate, int32_t workers, double seconds, std::atomic<bool>* stop,
                              std::vector<std::thread>* threads, const MeasuredRun& run) {
    wait_until_all_ready(gate, workers);
    open_gate(gate);
    // Looks at the clock every 50 ms: this thread's wake-ups count in the
    // process's CPU time and context switches, which matters beside
    // thousands of paced workers making a few operations per second each.
    const double opened = now_seconds();
    while (!stop->load() && now_seconds() - opened < run.warmup_seconds) usleep(50000);
    const ProcessUsage before = process_usage();
    double t0 = now_seconds();
    if (run.measuring) run.measuring->store(true);
    for (;;) {
        const double left = seconds - (now_seconds() - t0);
        if (stop->load() || left <= 0) break;
        // The last sleep is cut to what is left: 0.02 s gives 20001 microseconds, the extra one
        // keeping it from being zero.
        usleep(left < 0.05 ? (useconds_t)(left * 1e6) + 1 : 50000);
    }
    if (run.measuring) run.measuring->store(false);
    const double secs = now_seconds() - t0;
    // Sampled before the stop flag is set, so winding down and joining the workers stay out of the
    // figures.
    const BenchInterval r = interval_between(before, process_usage(), secs);
    stop->store(true);
    if (run.wake_fd >= 0) {
        // The bare loop's workers poll this descriptor without reading it, so one write keeps it
        // readable for all of them.
        const uint64_t one = 1;
        if (write(run.wake_fd, &one, sizeof one) != (ssize_t)sizeof one) perror("bench: waking the workers");
    }
    for (auto& th : *threads) th.join();
    return r;
}

int64_t bench_line_debt_ms(int64_t bytes, double elapsed_seconds, double line_speed_bits) {
    // For example, 1000 bytes at 1000000 bits per second take 8 ms; if 2.5 ms have passed, 5.5 are
    // owed and 5 returned. The speed must not be zero, which both loops check before calling.
    const double owed_ms = (static_cast<double>(bytes) * 8.0 / line_speed_bits - elapsed_seconds) * 1000.0;
    return owed_ms >= 1.0 ? static_cast<int64_t>(owed_ms) : 0;
}

const char* bench_option_value(int argc, char** argv, int* i, void (*usage)()) {
    if (*i + 1 >= argc) {
        usage();
        std::exit(2);
    }
    return argv[++*i];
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
                "handshakes=%lld resumed=%lld errors=%lld voluntary_switches=%lld involuntary_switches=%lld\n",
                name, workers, static_cast<long long>(sum.ops), secs, secs > 0 ? sum.ops / secs : 0.0, cpu,
                interval.user, sum.ops > 0 ? cpu * 1e6 / static_cast<double>(sum.ops) : 0.0,
                static_cast<long long>(sum.bytes), static_cast<long long>(sum.handshakes),
                static_cast<long long>(sum.resumed), static_cast<long long>(sum.errors),
                static_cast<long long>(interval.voluntary), static_cast<long long>(interval.involuntary));
}
