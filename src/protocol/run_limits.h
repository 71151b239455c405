// What one run may ask of the process: the largest counts a manager may set,
// and the check INIT makes of them against the limits of the process before
// it starts anything.
#pragma once

#include <cstdint>

struct ClientState;

// The most load generators one INIT starts.  Beyond it INIT keeps the control
// thread busy for more than a moment and one run takes gigabytes.
constexpr int32_t MAX_GENERATORS = 20000;
// Descriptors a load generator holds while it runs: its web connection (its
// log file is opened only for each line it writes).
constexpr int32_t DESCRIPTORS_PER_GENERATOR = 1;
// Descriptors kept free beside the generators' for what the process opens
// meanwhile: new control connections, the files of the file commands.
constexpr int32_t DESCRIPTOR_RESERVE = 16;
// Descriptors of a carrier thread of a run whose generators are fibers
// (fiber.h): its epoll set and its wake-up event.
constexpr int32_t DESCRIPTORS_PER_CARRIER = 2;
// The most directories a file set (MAX_DIR) may have: the directory table
// holds 8 bytes per directory.
constexpr int32_t MAX_DIRECTORIES = 10000000;
// Address space a load generator uses beside its thread's stack (its record,
// its results row, its SSL connection and buffers), rounded up.
constexpr int64_t GENERATOR_HEAP_BYTES = 256 * 1024;
// Address space the C library's allocator reserves for a thread's own heap
// (an arena) on a 64-bit system, and how many such heaps it makes at most per
// processor unless MALLOC_ARENA_MAX says otherwise.
constexpr int64_t ARENA_BYTES = 64LL * 1024 * 1024;
constexpr int64_t ARENAS_PER_PROCESSOR = 8;
// The scheduled advance counts milliseconds from the run's start in 32 bits:
// RAMPUP + RUN + RAMPDOWN and the half second before RESULT must fit.
constexpr int64_t MAX_SCHEDULE_MS = 4294967295LL;
constexpr int64_t RESULT_DELAY_MS = 500;

// The limits of the process that a run must fit, as read when INIT runs.
// A value below 0 means "no limit".
struct ProcessLimits {
    int64_t descriptors;         // RLIMIT_NOFILE (soft)
    int64_t descriptors_in_use;
    int64_t threads;             // RLIMIT_NPROC where the kernel enforces it, and the system's thread limits
    int64_t threads_in_use;      // threads of this process
    int64_t address_space;       // RLIMIT_AS (soft)
    int64_t address_space_in_use;
    int64_t stack_bytes;         // a new thread's stack and guard
    int64_t arenas;              // the most thread heaps the allocator makes
};

void process_limits_read(ProcessLimits* limits);

// The checks of INIT on the run's counts: 1 when the run fits, 2 after the
// numbered refusal has been appended to the connection's output.
int32_t run_limits_check(ClientState* cs, const ProcessLimits* limits);
