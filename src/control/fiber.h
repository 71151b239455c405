// Fibers on carrier threads: many flows of control, each with a stack of its
// own, run by a few threads.  A fiber runs until it waits; its waits (every
// poll_until, sleep_ms and thread_yield of abstract.h made on a fiber) hand
// its carrier to the next fiber that is ready, and the carrier waits for the
// descriptors and deadlines of all its fibers at once (one epoll set, one
// timer heap).  A fiber stays on the carrier it was given for its whole
// life, so what a thread keeps per thread (errno, the OpenSSL error queue,
// the allocator's thread cache) is shared by the fibers of one carrier:
// errno is kept per fiber across its waits, the rest is the caller's to
// respect (nothing may be left in the error queue across a wait).
//
// A fiber is started with try_create_fiber (abstract.h), which gives an
// ordinary Thread handle: thread_close joins it.  thread_context() is the
// fiber's own.  A pthread mutex taken on a fiber must be let go before the
// fiber waits: its carrier's other fibers would otherwise run while it is
// held, and a second lock on the same carrier is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "abstract.h"

struct pollfd;
struct ThreadContext;
struct CarrierPool;
struct Fiber;

// Starts `carriers` carrier threads (at least one), each with an epoll set
// and a wake-up descriptor: 2 descriptors and one thread per carrier.  None
// when a carrier cannot be started, with the system error code in *error;
// the carriers started by then are stopped again.
CarrierPool* carrier_pool_create(int32_t carriers, int* error);
// Stops the carriers and joins them; every fiber of the pool must have been
// joined before.  None: nothing.
void carrier_pool_destroy(CarrierPool* pool);
int32_t carrier_pool_size(const CarrierPool* pool);
// The busiest whole second of any of the pool's carriers so far, in percent
// of the second it spent outside its waits.  A carrier writes the first
// second it was busy 90 % or more to the log: its fibers waited for it.
int32_t carrier_pool_busiest_percent(const CarrierPool* pool);

// How a fiber's stack is mapped (mmap of anonymous memory by default): the
// tests refuse it to show a failed start.  Returns the mapping or none, with
// errno set.
extern void* (*g_fiber_stack_map)(size_t bytes);

// A fiber running start(argument) on the pool's next carrier (the carriers
// take the fibers in turn), with a stack of stack_bytes behind a guard page.
// None when its stack cannot be had, with the system error code in *error.
Fiber* fiber_start(CarrierPool* pool, ThreadStart start, void* argument, size_t stack_bytes, int* error);
// Waits until the fiber has returned from its start function, then releases
// it.  Called from a thread, not from a fiber of the same carrier.
void fiber_join(Fiber* fiber);

// The calling code's fiber context, or none on an ordinary thread.
bool on_fiber();
ThreadContext* fiber_thread_context();  // none on an ordinary thread
// The lowest usable address of the current fiber's stack; 0 off a fiber.
uintptr_t fiber_stack_low();

// poll() made by a fiber: its carrier runs other fibers until one of `fds`
// is ready or the deadline passes.  *ready is the count of ready entries, 0
// at the deadline; errno is what it was.  The entries are those of the
// descriptor that woke the fiber (revents as poll would set them): another
// one that became ready at the same moment shows only in the next wait.
// False, with nothing done, when the wait is no fiber's to make: off a
// fiber, on more descriptors than a fiber registers, or at a deadline that
// has passed; the caller then polls as a thread does.
bool fiber_poll(struct pollfd* fds, int count, Deadline deadline, int* ready);
// Lets the carrier's other ready fibers run before the caller goes on.
void fiber_yield();

// The pool's gate, which fibers wait at without a descriptor of their own
// (the start of a run): a wait ends when the gate is opened after the
// count of openings the waiter read, or after timeout_ms.  The count is
// read before the condition the waiter looks at, so that an opening between
// the look and the wait is not missed.
uint32_t carrier_pool_gate_openings(CarrierPool* pool);
void carrier_pool_open_gate(CarrierPool* pool);   // from any thread
void fiber_gate_wait(uint32_t openings, int timeout_ms);

// ---- the carrier's timer heap -----------------------------------------------

// A carrier keeps its fibers' deadlines in a min-heap of this many children
// per node, of slots with a `deadline_ns` (the earliest at place 0).
constexpr size_t FIBER_HEAP_ARITY = 4;
// A timed wait of a carrier ends at the latest deadline that falls no more
// than this after the first, so that one wake-up serves deadlines that lie
// close together (the pacing sleeps of a thousand fibers end about a
// thousand times a second) instead of one each: a deadline is met up to this
// much late, and only when another follows it so closely.
constexpr int64_t FIBER_TIMER_BATCH_NS = 1000000;

// The end of the timed wait for a heap of `count` (at least one) slots: the
// latest deadline within FIBER_TIMER_BATCH_NS of the first.  Those deadlines
// are a subtree at the root of the heap; `todo` holds the places still to
// look at (kept by the caller, so that the look allocates nothing once it
// has grown).
template <class Slot>
int64_t fiber_timer_batch_end(const Slot* heap, size_t count, std::vector<uint32_t>* todo) {
    const int64_t limit = heap[0].deadline_ns + FIBER_TIMER_BATCH_NS;
    int64_t latest = heap[0].deadline_ns;
    todo->clear();
    todo->push_back(0);
    while (!todo->empty()) {
        const size_t i = todo->back();
        todo->pop_back();
        if (heap[i].deadline_ns > latest) latest = heap[i].deadline_ns;
        const size_t first = FIBER_HEAP_ARITY * i + 1;
        const size_t last = first + FIBER_HEAP_ARITY < count ? first + FIBER_HEAP_ARITY : count;
        for (size_t k = first; k < last; k++) {
            if (heap[k].deadline_ns <= limit) todo->push_back((uint32_t)k);
        }
    }
    return latest;
}
