// What the benchmark loops share: the per-thread tally, the gate that starts
// all workers at once, the measured interval with the process's CPU time,
// and the one-line key=value report.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct BenchTally {
    int64_t ops = 0;
    int64_t errors = 0;
    int64_t resumed = 0;
    int64_t handshakes = 0;
    int64_t bytes = 0;
    char pad[64];  // keep the tallies of two threads off one cache line
};

// Workers check in here once they are warmed up and wait until it opens.
struct StartGate {
    std::mutex mutex;
    std::condition_variable cv;
    int32_t ready = 0;
    bool open = false;
};

// The measured interval: wall-clock seconds and the process's CPU seconds.
struct BenchInterval {
    double secs = 0;
    double cpu = 0;   // user + system
    double user = 0;
    int64_t voluntary = 0;    // context switches of all threads
    int64_t involuntary = 0;
};

double now_seconds();

// User and system CPU time of the whole process so far, in seconds.
void process_cpu_seconds(double* user, double* sys);

// Voluntary and involuntary context switches of all threads so far.
void process_switches(int64_t* voluntary, int64_t* involuntary);

// The whole milliseconds that an operation of `bytes` which took
// `elapsed_seconds` owes a line of `line_speed_bits` bits per second, as a
// generator's pacing sleeps them; 0 when it owes less than one.
int64_t bench_line_debt_ms(int64_t bytes, double elapsed_seconds, double line_speed_bits);

// The value after option argv[*i], moving *i past it; when there is none,
// prints the usage and ends the program with status 2.
const char* bench_option_value(int argc, char** argv, int* i, void (*usage)());

// Worker side: counts this thread as ready and waits for the gate to open.
void gate_arrive_and_wait(StartGate* gate);

// Waits until `workers` threads wait at the gate, opens it, and lets them run
// for `seconds` or until `stop` is set; then sets `stop` and joins `threads`.
BenchInterval measure_workers(StartGate* gate, int32_t workers, double seconds, std::atomic<bool>* stop,
                              std::vector<std::thread>* threads);

// How a measured interval is framed: `warmup_seconds` after the gate opens it
// begins with `*measuring` set; at its end `*measuring` is cleared and the
// CPU time taken before `stop` is set, `wake_fd` (an eventfd, or -1) is
// signalled to end the workers' waits, and the workers are joined.  Workers
// count only what ends while `*measuring` is set.
struct MeasuredRun {
    double warmup_seconds = 0;
    std::atomic<bool>* measuring = nullptr;
    int wake_fd = -1;
};

BenchInterval measure_workers(StartGate* gate, int32_t workers, double seconds, std::atomic<bool>* stop,
                              std::vector<std::thread>* threads, const MeasuredRun& run);

// Prints "<name> threads=... ops=... errors=..." for the summed tallies.
void print_bench_report(const char* name, int32_t workers, const std::vector<BenchTally>& tallies,
                        const BenchInterval& interval);

// The sum of the tallies' operations.
int64_t total_ops(const std::vector<BenchTally>& tallies);
