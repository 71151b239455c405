// The child layer: a thin platform layer over POSIX/Linux.  Threads, mutex
// objects, events, the one-shot wait timer, waiting on several objects and
// sockets together, deadlines, sleeping and the monotonic clock.
//
// Failures: what the program cannot go on without is fatal (fatal_printf
// writes the message and ends the process with status 1): creating a thread
// or a mutex object, locking, unlocking and destroying one, a failed wait on
// several objects, a clock overflow.  What a caller can do without is
// reported: the create functions of events, timers and socket bindings
// return none, and every other function says below what it returns.
// Functions given none do nothing (or return false, -1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// ---- start-up -------------------------------------------------------------
int init_child_layer();    // nothing to start on Linux; keeps its contract (0)
int init_thread_system();  // clears the entry thread's context, bounds the malloc arenas; 0

// Threads share at most this many malloc arenas once init_thread_system has
// run.  The C library's default (eight per processor) gives nearly every one
// of thousands of load generators an arena of its own, each keeping its
// freed memory; eight keep about 8 KiB less per generator resident in a run
// of 2,000 (bench/RESULTS.md).
constexpr int MALLOC_ARENAS = 8;
bool malloc_arenas_bounded();

// ---- threads --------------------------------------------------------------
struct Thread;                                   // owned handle
typedef void* (*ThreadStart)(void* argument);
Thread* create_thread(ThreadStart start, void* argument);  // failure: fatal
// The same, for callers that answer a failure themselves: a thread with a
// stack of stack_bytes (0: the system's default) behind a guard page, or
// none when it cannot be started, with the system error code in *error.
Thread* try_create_thread(ThreadStart start, void* argument, size_t stack_bytes, int* error);
// Hook used by the tests: how a thread is started (pthread_create by
// default), so that a failed start can be shown without exhausting the
// machine.
extern int (*g_thread_spawn)(pthread_t* id, const pthread_attr_t* attr, ThreadStart start, void* argument);
// A fiber in place of a thread: start(argument) on one of the pool's
// carrier threads (fiber.h), with a stack of stack_bytes behind a guard
// page.  None when it cannot be started, with the system error code in
// *error.  The handle is closed like a thread's.
struct CarrierPool;
Thread* try_create_fiber(CarrierPool* pool, ThreadStart start, void* argument, size_t stack_bytes, int* error);
// Closes the handle; the thread (or fiber) must have ended or be about to
// end (it is joined, so no thread resources outlive their handle).
void thread_close(Thread* thread);
// Lets other threads (on a fiber: the carrier's other fibers) run before
// the caller goes on.
void thread_yield();
// Gives back to the system the pages of the calling thread's (or fiber's)
// stack below the caller's frame.  A page once touched stays with the
// thread: the deepest call so far (a first, full handshake; a long log
// line) would keep its pages for the thread's life, while the thread's
// usual calls need fewer.
// What lies below the stack pointer is no longer in use, and a page given
// back is made again, empty, when a call reaches it.  Nothing is given back
// while no page below the boundary (a little under the caller's frame) is
// resident, the usual case after the first trim.  Returns the bytes offered
// back (resident or not); 0 when nothing was, or the stack's bounds are not
// known.
size_t thread_stack_trim();

// ---- signals --------------------------------------------------------------
// Writes to a socket whose peer has gone fail with EPIPE instead of ending
// the process: SIGPIPE is ignored, process-wide, from the first call on.
void ignore_broken_pipe();

// ---- mutex objects --------------------------------------------------------
struct ChildMutex;                               // owned holder of one mutex
ChildMutex* CreateChild();                       // failure: fatal
void child_lock(ChildMutex* mutex);              // failure (none given included): fatal
void child_unlock(ChildMutex* mutex);            // by a non-owner: fatal
void child_destroy(ChildMutex* mutex);           // none: nothing; failure: fatal

// RAII guard for the code that takes a mutex object for a scope.
struct ChildLockGuard {
    explicit ChildLockGuard(ChildMutex* m) : mutex(m) { child_lock(mutex); }
    ~ChildLockGuard() { child_unlock(mutex); }
    ChildLockGuard(const ChildLockGuard&) = delete;
    ChildLockGuard& operator=(const ChildLockGuard&) = delete;
    ChildMutex* mutex;
};

// ---- events ---------------------------------------------------------------
// Manual-reset events stay signalled until reset; auto-reset events are reset
// by the wait that consumes them.  Each has a descriptor that is readable
// while it is signalled, so it can be waited on together with sockets.
struct Event;
Event* event_create(bool manual_reset, bool initially_signalled);  // none on failure
void event_destroy(Event* event);
void event_set(Event* event);
void event_reset(Event* event);
bool event_is_set(Event* event);                 // zero-time test, consumes nothing
// Waits up to timeout_ms (-1: no limit); true when signalled, false at the
// time-out or when the wait fails.  An auto-reset event is reset by a
// successful wait.
bool event_wait(Event* event, int timeout_ms);
int event_fd(Event* event);                      // -1 for none

// ---- the one-shot wait timer ----------------------------------------------
struct WaitTimer;
WaitTimer* wait_timer_create();                  // none on failure
void wait_timer_destroy(WaitTimer* timer);
// Relative, no period (0 or less: fires at once); false when the timer
// cannot be set.
bool wait_timer_arm(WaitTimer* timer, int64_t ms);
int wait_timer_fd(WaitTimer* timer);             // -1 for none

// ---- sockets bound to readiness ------------------------------------------
// What a socket is to be waited for (WAIT_* bits below); the binding is
// looked at when the socket is added to a wait set.
struct SocketEvent {
    int fd;
    uint32_t wanted;
};
SocketEvent* socket_event_create();              // none on failure
void socket_event_destroy(SocketEvent* event);
// 0 on success, -1 (errno set) when fd is not an open descriptor.
int socket_event_bind(SocketEvent* event, int fd, uint32_t wanted);

// ---- a socket another thread may end ---------------------------------------
// A thread that makes blocking calls on a socket (connect, read, write) holds
// it in a watch; another thread ends those calls at once by shutting the held
// socket down in both directions: a blocked call returns (a read with the end
// of the stream, a write with EPIPE, a connect under way with an error) and
// every later call on the socket fails.  The holder drops the socket before
// it closes it, so that a number that may stand for another descriptor by
// then is never shut down.  A watch of all zeros holds nothing.
struct SocketWatch {
    int32_t lock;    // taken for each change and for the shutdown
    int32_t held;    // 1 while fd is held
    int32_t fd;
    int32_t ended;   // 1 once socket_watch_end shut the held socket down
};
void socket_watch_hold(SocketWatch* watch, int fd);   // ended is 0 again
void socket_watch_drop(SocketWatch* watch);
// Shuts the held socket down (once); nothing when none is held.
void socket_watch_end(SocketWatch* watch);
// Whether the socket held now was shut down by socket_watch_end.
bool socket_watch_ended(SocketWatch* watch);

// ---- waiting on several objects -------------------------------------------
enum : uint32_t {
    WAIT_READ  = 1,   // readable (or accept ready)
    WAIT_WRITE = 2,   // writable
    WAIT_CLOSE = 4,   // peer closed / error
};

constexpr int WAITSET_MAX = 4096;

struct WaitSet {
    int count;
    int fds[WAITSET_MAX];
    uint32_t wanted[WAITSET_MAX];
    uint32_t ready[WAITSET_MAX];
    int kinds[WAITSET_MAX];       // 0 socket, 1 event, 2 timer
    void* objects[WAITSET_MAX];
};

void waitset_clear(WaitSet* set);
// Each add returns the slot index, or -1 when the set is full.
int waitset_add_event(WaitSet* set, Event* event);
int waitset_add_timer(WaitSet* set, WaitTimer* timer);
int waitset_add_socket(WaitSet* set, int fd, uint32_t wanted);
int waitset_add_socket_event(WaitSet* set, SocketEvent* event);
// Waits until at least one entry is ready; timeout_ms -1 means no limit.
// Returns the number of ready entries, 0 on time-out, -1 when interrupted
// (EINTR); any other failure of the wait is fatal.  A fired timer and a
// signalled auto-reset event are consumed.
int waitset_wait(WaitSet* set, int timeout_ms);
inline uint32_t waitset_ready(const WaitSet* set, int slot) { return slot >= 0 ? set->ready[slot] : 0; }

// ---- deadlines -------------------------------------------------------------
// A deadline on the monotonic clock in milliseconds (not moved by
// clock_reset); DEADLINE_NONE is no limit.
typedef int64_t Deadline;
constexpr Deadline DEADLINE_NONE = -1;
Deadline deadline_after_ms(int64_t timeout_ms);  // timeout_ms < 0: DEADLINE_NONE
bool deadline_passed(Deadline deadline);         // never for DEADLINE_NONE
// Polls `fds` until one is ready or the deadline has passed; an interrupted
// poll (EINTR) resumes with the time that is left.  Returns poll's count of
// ready entries, 0 at the deadline, -1 with errno set when poll fails.  It
// polls at least once, also when the deadline has passed already.
struct pollfd;
int poll_until(struct pollfd* fds, int count, Deadline deadline);

// ---- single words shared without a lock ------------------------------------
// Words that one thread writes and others read without a lock (a run's
// run_state and stop_flag, its last advertisement number): each access one
// indivisible load or store, ordered with what was written before it.
inline int32_t cs_word_load(const volatile int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline void cs_word_store(volatile int32_t* word, int32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// ---- sleeping and the clock -----------------------------------------------
void sleep_ms(int64_t ms);                       // the whole time, also when interrupted

// A clock reading: signed 64-bit ticks since the origin (nanoseconds on
// CLOCK_MONOTONIC; the frequency is 1e9 ticks per second).
typedef int64_t ClockReading;
constexpr int64_t CLOCK_FREQUENCY = 1000000000LL;

void clock_reset(ClockReading* stamp);           // stamp may be none
ClockReading clock_read();                       // a reading before the origin is fatal
int32_t clock_diff_ms(ClockReading a, ClockReading b);
double clock_now_ms();
