// Fibers and their carrier threads (fiber.h).
//
// A carrier runs its ready fibers one after the other, each until it waits,
// then waits itself: in one epoll_pwait2 for the descriptors its fibers wait
// for, until the nearest of their deadlines (or one close behind it: fiber.h).
// A fiber's descriptors are registered one-shot when it waits, so that no
// registration is trusted after the wait that made it (a closed descriptor
// leaves the epoll set by itself, and its number may come back as another
// one); a descriptor that several fibers wait for at once (their
// connection's stop event) is registered once for all of them.
#include "fiber.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "util.h"

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FIBER_TSAN 1
#endif
#endif
#ifdef FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

// ---- the switch of stacks ----------------------------------------------------

#if defined(__x86_64__)
// The saved stack pointer of a flow of control that is not running; its
// callee-saved registers and floating-point control words lie on its stack.
struct SwitchContext {
    void* sp;
};

extern "C" void kestrane_fiber_switch(void** save_sp, void* load_sp);
extern "C" void kestrane_fiber_trampoline();

// kestrane_fiber_switch saves what the System V ABI has the callee keep
// (rbx, rbp, r12-r15, the SSE and x87 control words) on the running stack,
// stores the stack pointer and returns on the other stack.  A new fiber's
// stack is laid out as if it had called the switch from the trampoline,
// which calls r13(r12).
asm(R"(
    .pushsection .text
    .globl kestrane_fiber_switch
    .type kestrane_fiber_switch,@function
kestrane_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size kestrane_fiber_switch,.-kestrane_fiber_switch

    .globl kestrane_fiber_trampoline
    .type kestrane_fiber_trampoline,@function
kestrane_fiber_trampoline:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size kestrane_fiber_trampoline,.-kestrane_fiber_trampoline
    .popsection
)");

static void context_make(SwitchContext* c, char* low, size_t bytes, void (*entry)(void*), void* argument) {
    uintptr_t top = ((uintptr_t)(low + bytes)) & ~(uintptr_t)15;
    top -= 16;  // the trampoline starts with a 16-byte aligned stack
    uint64_t* s = reinterpret_cast<uint64_t*>(top - 64);
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    s[0] = (uint64_t)mxcsr | ((uint64_t)fpucw << 32);
    s[1] = 0;                                // r15
    s[2] = 0;                                // r14
    s[3] = (uint64_t)(uintptr_t)entry;       // r13
    s[4] = (uint64_t)(uintptr_t)argument;    // r12
    s[5] = 0;                                // rbx
    s[6] = 0;                                // rbp
    s[7] = (uint64_t)(uintptr_t)&kestrane_fiber_trampoline;
    c->sp = s;
}

static inline void context_switch(SwitchContext* from, SwitchContext* to) { kestrane_fiber_switch(&from->sp, to->sp); }
#else
struct SwitchContext {
    ucontext_t uc;
};

static void (*ucontext_entry)(void*);

static void ucontext_start(unsigned high, unsigned low) {
    void* argument = (void*)(((uintptr_t)high << 32) | (uintptr_t)low);
    ucontext_entry(argument);
}

static void context_make(SwitchContext* c, char* low, size_t bytes, void (*entry)(void*), void* argument) {
    getcontext(&c->uc);
    c->uc.uc_stack.ss_sp = low;
    c->uc.uc_stack.ss_size = bytes;
    c->uc.uc_link = nullptr;
    ucontext_entry = entry;
    uintptr_t a = (uintptr_t)argument;
    makecontext(&c->uc, (void (*)())ucontext_start, 2, (unsigned)(a >> 32), (unsigned)(a & 0xffffffffu));
}

static inline void context_switch(SwitchContext* from, SwitchContext* to) { swapcontext(&from->uc, &to->uc); }
#endif

// ---- records ---------------------------------------------------------------

// Descriptors a fiber can wait for at once; a wait on more is made with a
// plain poll, which holds the carrier.
constexpr int FIBER_WAIT_FDS = 4;

struct Carrier;

// One descriptor of a waiting fiber, among the waiters of its carrier's
// entry for the descriptor.  The waiters of an entry are an array, and
// where each one stands in it is kept by the carrier (Member): a
// descriptor that a thousand fibers wait for (their connection's stop
// event) gains and loses a waiter without touching another fiber's record.
struct FdWaiter {
    int32_t member;  // the fiber's member number
    int16_t slot;    // index into the fiber's pollfd array
    int16_t wanted;  // the events registered for it
};

// The event bits a carrier registers, each counted over an entry's waiters.
constexpr short FIBER_EVENTS[4] = {POLLIN, POLLOUT, POLLPRI, POLLRDHUP};

struct FdEntry {
    std::vector<FdWaiter> waiters;
    uint32_t armed;        // the events of the one-shot registration not fired yet (0: none)
    int32_t wanting[4];    // waiters per bit of FIBER_EVENTS
};

struct Fiber {
    SwitchContext context;
    Carrier* carrier;
    ThreadStart start;
    void* argument;
    char* map;                 // the stack's mapping, guard page first
    size_t map_bytes;
    uintptr_t stack_low;       // lowest usable address (above the guard page)
    ThreadContext* thread;     // the fiber's thread_context(), at the top of its mapping
    Fiber* next_ready;
    // The wait under way.
    struct pollfd* fds;
    int32_t waiting;
    int32_t member;            // its number among its carrier's fibers
    int64_t deadline_ns;
    int32_t link_fd[FIBER_WAIT_FDS];  // the descriptor of each slot's waiter, -1: none
    Fiber* gate_prev;          // at its carrier's gate
    Fiber* gate_next;
    int32_t at_gate;
    int32_t returned;          // the start function has returned
    std::atomic<int32_t> ended;  // its carrier is done with it: it may be released
#ifdef FIBER_TSAN
    void* tsan;
#endif
#ifdef FIBER_ASAN
    void* asan_fake_stack;
#endif
};

struct TimerSlot {
    int64_t deadline_ns;
    int32_t member;
};

// What a carrier keeps of each of its fibers, by member number, so that its
// timer heap and its descriptors' waiters never touch a fiber's record.
struct Member {
    Fiber* fiber;                     // none while the number is free
    int32_t heap_at;                  // its place in the timer heap, -1 when not there
    int32_t link_at[FIBER_WAIT_FDS];  // its waiters' places in their entries, by slot
};

struct Carrier {
    CarrierPool* pool;
    Thread* thread;
    int epfd;
    int wake_fd;
    std::mutex inbox_lock;     // inbox and stopping
    Fiber* inbox_head;
    Fiber* inbox_tail;
    bool stopping;
    bool gate_opened;          // the pool's gate was opened since the carrier last looked
    // Owned by the carrier thread.
    SwitchContext context;
    Fiber* ready_head;
    Fiber* ready_tail;
    std::vector<TimerSlot> timers;  // a min-heap by deadline (below)
    std::vector<uint32_t> batch_scan;  // fiber_timer_batch_end's places to look at
    std::vector<Member> members;    // by member number
    std::vector<int32_t> free_members;
    std::vector<FdEntry> fds;     // by descriptor number
    Fiber* gate;                  // the fibers waiting at the pool's gate
    int32_t index;                // in the pool, for the log
    int32_t warned;               // the busy warning was written
    std::atomic<int32_t> busiest_percent;  // its busiest second so far
    int32_t fibers;               // started here, not yet returned
#ifdef FIBER_TSAN
    void* tsan;
#endif
#ifdef FIBER_ASAN
    const void* asan_bottom;
    size_t asan_size;
#endif
};

struct CarrierPool {
    int32_t count;
    Carrier* carriers;
    std::atomic<uint32_t> next;
    std::atomic<uint32_t> gate_openings;
    std::mutex join_lock;
    std::condition_variable joined;
};

static thread_local Fiber* t_fiber = nullptr;

static int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// ---- switching, with what the sanitizers must be told ------------------------

static void switch_into(Carrier* c, Fiber* f) {
    t_fiber = f;
#ifdef FIBER_TSAN
    __tsan_switch_to_fiber(f->tsan, 0);
#endif
#ifdef FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, (const void*)f->stack_low, (size_t)((uintptr_t)f - f->stack_low));
#endif
    context_switch(&c->context, &f->context);
#ifdef FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    t_fiber = nullptr;
}

// From the running fiber back to its carrier; it returns when the carrier
// runs the fiber again (never for one that has returned).
static void switch_out(Fiber* f) {
    Carrier* c = f->carrier;
#ifdef FIBER_TSAN
    __tsan_switch_to_fiber(c->tsan, 0);
#endif
#ifdef FIBER_ASAN
    __sanitizer_start_switch_fiber(f->returned ? nullptr : &f->asan_fake_stack, c->asan_bottom, c->asan_size);
#endif
    context_switch(&f->context, &c->context);
#ifdef FIBER_ASAN
    __sanitizer_finish_switch_fiber(f->asan_fake_stack, &c->asan_bottom, &c->asan_size);
#endif
}

static void fiber_entry(void* argument) {
    Fiber* f = static_cast<Fiber*>(argument);
#ifdef FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->carrier->asan_bottom, &f->carrier->asan_size);
#endif
    f->start(f->argument);
    f->returned = 1;
    switch_out(f);
    abort();  // a returned fiber is never run again
}

// ---- the timer heap ----------------------------------------------------------

// A 4-ary min-heap of (deadline, member number) slots, and each member's
// place in it kept in an array of the carrier.  A push or a removal moves
// about five slots in a heap of 1,000 fibers and touches no fiber's record:
// each record lies in a page of its own, and reading or writing a dozen of
// them per wait cost more than the rest of the wait (FIBER_HEAP_ARITY).

static void heap_place(Carrier* c, size_t i, TimerSlot slot) {
    c->timers[i] = slot;
    c->members[(size_t)slot.member].heap_at = (int32_t)i;
}

static void heap_up(Carrier* c, size_t i) {
    const TimerSlot slot = c->timers[i];
    while (i > 0) {
        size_t parent = (i - 1) / FIBER_HEAP_ARITY;
        if (c->timers[parent].deadline_ns <= slot.deadline_ns) break;
        heap_place(c, i, c->timers[parent]);
        i = parent;
    }
    heap_place(c, i, slot);
}

static void heap_down(Carrier* c, size_t i) {
    const size_t n = c->timers.size();
    const TimerSlot slot = c->timers[i];
    for (;;) {
        const size_t first = FIBER_HEAP_ARITY * i + 1;
        if (first >= n) break;
        const size_t last = first + FIBER_HEAP_ARITY < n ? first + FIBER_HEAP_ARITY : n;
        size_t child = first;
        for (size_t k = first + 1; k < last; k++) {
            if (c->timers[k].deadline_ns < c->timers[child].deadline_ns) child = k;
        }
        if (c->timers[child].deadline_ns >= slot.deadline_ns) break;
        heap_place(c, i, c->timers[child]);
        i = child;
    }
    heap_place(c, i, slot);
}

static void heap_push(Carrier* c, Fiber* f) {
    c->timers.push_back(TimerSlot{f->deadline_ns, f->member});
    heap_up(c, c->timers.size() - 1);
}

static void heap_remove(Carrier* c, int32_t member) {
    int32_t* at = &c->members[(size_t)member].heap_at;
    const size_t i = (size_t)*at;
    *at = -1;
    const TimerSlot last = c->timers.back();
    c->timers.pop_back();
    if (last.member == member) return;
    c->timers[i] = last;
    if (i > 0 && c->timers[(i - 1) / FIBER_HEAP_ARITY].deadline_ns > last.deadline_ns) heap_up(c, i);
    else heap_down(c, i);
}

// ---- descriptor registrations -----------------------------------------------

static uint32_t entry_wanted(const FdEntry* e) {
    uint32_t events = 0;
    for (int b = 0; b < 4; b++) {
        if (e->wanting[b] > 0) events |= (uint32_t)FIBER_EVENTS[b];
    }
    return events;
}

static void entry_count(FdEntry* e, short wanted, int32_t delta) {
    for (int b = 0; b < 4; b++) {
        if (wanted & FIBER_EVENTS[b]) e->wanting[b] += delta;
    }
}

// Registers the entry's events, one-shot; 0, or the errno of epoll_ctl.
static int entry_arm(Carrier* c, int fd, FdEntry* e) {
    uint32_t events = entry_wanted(e);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = (uint64_t)(uint32_t)fd;
    if (epoll_ctl(c->epfd, EPOLL_CTL_MOD, fd, &ev) != 0) {
        if (errno != ENOENT || epoll_ctl(c->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            e->armed = 0;
            return errno;
        }
    }
    e->armed = events;
    return 0;
}

static void waiter_unlink(Carrier* c, Fiber* f, int slot) {
    const int fd = f->link_fd[slot];
    if (fd < 0) return;
    f->link_fd[slot] = -1;
    FdEntry* e = &c->fds[(size_t)fd];
    const size_t at = (size_t)c->members[(size_t)f->member].link_at[slot];
    entry_count(e, e->waiters[at].wanted, -1);
    const FdWaiter last = e->waiters.back();
    e->waiters.pop_back();
    if (at < e->waiters.size()) {
        e->waiters[at] = last;
        c->members[(size_t)last.member].link_at[last.slot] = (int32_t)at;
    }
}

static void waiters_unlink(Carrier* c, Fiber* f) {
    for (int i = 0; i < FIBER_WAIT_FDS; i++) waiter_unlink(c, f, i);
}

// Adds slot `slot` of the fiber's wait to its descriptor's entry; 0, or the
// errno of the registration (the waiter is then not added).
static int waiter_link(Carrier* c, Fiber* f, int slot) {
    struct pollfd* p = &f->fds[slot];
    const int fd = p->fd;
    if ((size_t)fd >= c->fds.size()) c->fds.resize((size_t)fd + 1 + c->fds.size() / 2, FdEntry{});
    FdEntry* e = &c->fds[(size_t)fd];
    const bool others = !e->waiters.empty();
    const FdWaiter w = {f->member, (int16_t)slot, (int16_t)(p->events & (POLLIN | POLLOUT | POLLPRI | POLLRDHUP))};
    c->members[(size_t)f->member].link_at[slot] = (int32_t)e->waiters.size();
    e->waiters.push_back(w);
    f->link_fd[slot] = fd;
    entry_count(e, w.wanted, 1);
    // Another waiter's registration stands while it waits; it covers this
    // one when it has its events.  Without one, nothing is trusted.
    if (others && e->armed != 0 && (entry_wanted(e) & ~e->armed) == 0) return 0;
    int error = entry_arm(c, fd, e);
    if (error != 0) waiter_unlink(c, f, slot);
    return error;
}

static void ready_push(Carrier* c, Fiber* f) {
    f->next_ready = nullptr;
    if (c->ready_tail) c->ready_tail->next_ready = f;
    else c->ready_head = f;
    c->ready_tail = f;
}

static void gate_unlink(Carrier* c, Fiber* f) {
    if (!f->at_gate) return;
    if (f->gate_prev) f->gate_prev->gate_next = f->gate_next;
    else c->gate = f->gate_next;
    if (f->gate_next) f->gate_next->gate_prev = f->gate_prev;
    f->gate_prev = f->gate_next = nullptr;
    f->at_gate = 0;
}

// Ends the fiber's wait: out of every entry, the gate and the timer heap,
// ready to run.
static void wake(Carrier* c, Fiber* f) {
    if (!f->waiting) return;
    f->waiting = 0;
    waiters_unlink(c, f);
    gate_unlink(c, f);
    if (c->members[(size_t)f->member].heap_at >= 0) heap_remove(c, f->member);
    ready_push(c, f);
}

// What epoll reported for a descriptor: every waiter with one of its events
// gets them in its revents and is woken; the others stay registered.
static void dispatch(Carrier* c, int fd, uint32_t events) {
    if (fd < 0 || (size_t)fd >= c->fds.size()) return;
    FdEntry* e = &c->fds[(size_t)fd];
    e->armed = 0;  // the one-shot registration has fired
    const short got = (short)(events & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP));
    for (size_t k = 0; k < e->waiters.size();) {
        const FdWaiter w = e->waiters[k];
        short mine = (short)(got & (w.wanted | POLLERR | POLLHUP));
        if (!mine) {
            k++;
            continue;
        }
        Fiber* f = c->members[(size_t)w.member].fiber;
        f->fds[w.slot].revents |= mine;
        // Unlinks every waiter of the fiber, this one included, and may move
        // another into a place already passed: the look starts again.
        wake(c, f);
        k = 0;
    }
    if (!e->waiters.empty() && entry_arm(c, fd, e) != 0) {
        // The descriptor can no longer be waited for: its waiters learn it
        // as poll would tell them.
        while (!e->waiters.empty()) {
            const FdWaiter w = e->waiters[0];
            Fiber* f = c->members[(size_t)w.member].fiber;
            f->fds[w.slot].revents |= POLLNVAL;
            wake(c, f);
        }
    }
}

static int32_t ready_entries(const struct pollfd* fds, int count) {
    int32_t n = 0;
    for (int i = 0; i < count; i++) n += fds[i].revents != 0;
    return n;
}

// ---- waiting on a fiber ------------------------------------------------------

bool fiber_poll(struct pollfd* fds, int count, Deadline deadline, int* ready) {
    Fiber* f = t_fiber;
    if (!f || count > FIBER_WAIT_FDS) return false;
    Carrier* c = f->carrier;
    const int64_t now = now_ns();
    // The deadline as a poll of (deadline - now) whole milliseconds made now
    // would keep it.
    int64_t deadline_ns = -1;
    if (deadline != DEADLINE_NONE) {
        int64_t left_ms = deadline - now / 1000000;
        if (left_ms <= 0) return false;
        deadline_ns = now + left_ms * 1000000LL;
    }
    const int saved_errno = errno;
    for (int i = 0; i < count; i++) fds[i].revents = 0;
    f->fds = fds;
    int32_t at_once = 0;
    for (int i = 0; i < count; i++) {
        if (fds[i].fd < 0) continue;  // poll leaves a negative descriptor out
        int error = waiter_link(c, f, i);
        if (error == EPERM) {
            // A file that epoll cannot wait for is always ready for poll.
            fds[i].revents = (short)(fds[i].events & (POLLIN | POLLOUT));
            at_once += fds[i].revents != 0;
        } else if (error != 0) {
            fds[i].revents = POLLNVAL;
            at_once++;
        }
    }
    if (at_once > 0) {
        waiters_unlink(c, f);
        errno = saved_errno;
        *ready = at_once;
        return true;
    }
    f->deadline_ns = deadline_ns;
    if (deadline_ns >= 0) heap_push(c, f);
    f->waiting = 1;
    switch_out(f);
    errno = saved_errno;
    *ready = ready_entries(fds, count);
    return true;
}

void fiber_yield() {
    Fiber* f = t_fiber;
    if (!f) return;
    const int saved_errno = errno;
    ready_push(f->carrier, f);
    switch_out(f);
    errno = saved_errno;
}

uint32_t carrier_pool_gate_openings(CarrierPool* pool) {
    return pool ? pool->gate_openings.load(std::memory_order_acquire) : 0;
}

static void carrier_wake(Carrier* c);

void carrier_pool_open_gate(CarrierPool* pool) {
    if (!pool) return;
    pool->gate_openings.fetch_add(1, std::memory_order_acq_rel);
    for (int32_t i = 0; i < pool->count; i++) {
        Carrier* c = &pool->carriers[i];
        {
            std::lock_guard<std::mutex> guard(c->inbox_lock);
            c->gate_opened = true;
        }
        carrier_wake(c);
    }
}

void fiber_gate_wait(uint32_t openings, int timeout_ms) {
    Fiber* f = t_fiber;
    if (!f) return;
    Carrier* c = f->carrier;
    // The opening sets the carrier's flag after the count; the carrier
    // looks at the flag only after this fiber is at the gate.
    if (c->pool->gate_openings.load(std::memory_order_acquire) != openings) return;
    const int saved_errno = errno;
    f->fds = nullptr;
    f->at_gate = 1;
    f->gate_prev = nullptr;
    f->gate_next = c->gate;
    if (c->gate) c->gate->gate_prev = f;
    c->gate = f;
    if (timeout_ms >= 0) {
        f->deadline_ns = now_ns() + (int64_t)timeout_ms * 1000000LL;
        heap_push(c, f);
    }
    f->waiting = 1;
    switch_out(f);
    errno = saved_errno;
}

bool on_fiber() { return t_fiber != nullptr; }

ThreadContext* fiber_thread_context() {
    Fiber* f = t_fiber;
    return f ? f->thread : nullptr;
}

uintptr_t fiber_stack_low() {
    Fiber* f = t_fiber;
    return f ? f->stack_low : 0;
}

// ---- the carrier ---------------------------------------------------------------

constexpr uint64_t WAKE_MARK = UINT64_MAX;
constexpr int CARRIER_EVENTS = 256;

static void carrier_wake(Carrier* c) {
    uint64_t one = 1;
    ssize_t n = write(c->wake_fd, &one, sizeof one);
    (void)n;
}

// A new fiber takes a free member number of its carrier, or the next one.
static void join_members(Carrier* c, Fiber* f) {
    if (!c->free_members.empty()) {
        f->member = c->free_members.back();
        c->free_members.pop_back();
    } else {
        f->member = (int32_t)c->members.size();
        c->members.push_back(Member{});
    }
    Member* m = &c->members[(size_t)f->member];
    m->fiber = f;
    m->heap_at = -1;
}

// The fibers handed over since the last look join the ready list; true when
// the carrier is to stop.
static bool take_inbox(Carrier* c) {
    bool opened;
    bool stopping;
    {
        std::lock_guard<std::mutex> guard(c->inbox_lock);
        while (c->inbox_head) {
            Fiber* f = c->inbox_head;
            c->inbox_head = f->next_ready;
            ++c->fibers;
            join_members(c, f);
            ready_push(c, f);
        }
        c->inbox_tail = nullptr;
        opened = c->gate_opened;
        c->gate_opened = false;
        stopping = c->stopping;
    }
    while (opened && c->gate) wake(c, c->gate);
    return stopping;
}

static void fiber_ended(Carrier* c, Fiber* f) {
#ifdef FIBER_TSAN
    __tsan_destroy_fiber(f->tsan);
    f->tsan = nullptr;
#endif
    --c->fibers;
    c->members[(size_t)f->member].fiber = nullptr;
    c->free_members.push_back(f->member);
    CarrierPool* pool = c->pool;
    std::lock_guard<std::mutex> guard(pool->join_lock);
    f->ended.store(1, std::memory_order_release);
    pool->joined.notify_all();
}

// Runs the fibers that are ready now, each until it waits (or returns); one
// that becomes ready meanwhile runs in the next round, after the carrier
// has looked at its descriptors again.
static void run_ready(Carrier* c) {
    Fiber* f = c->ready_head;
    c->ready_head = c->ready_tail = nullptr;
    while (f) {
        Fiber* next = f->next_ready;
        switch_into(c, f);
        if (f->returned) fiber_ended(c, f);
        f = next;
    }
}

static void expire_timers(Carrier* c, int64_t now) {
    while (!c->timers.empty() && c->timers[0].deadline_ns <= now) {
        wake(c, c->members[(size_t)c->timers[0].member].fiber);
    }
}

// Time the carrier spends in its waits, per second of its life: a carrier
// that is busy nearly all of a second keeps ready fibers waiting for it, and
// their operations' measured times include that wait.  The first such
// second is written to the log.
constexpr int32_t CARRIER_BUSY_WARNING_PERCENT = 90;
constexpr int64_t CARRIER_BUSY_WINDOW_NS = 1000000000LL;

struct BusyWindow {
    int64_t start_ns;
    int64_t idle_ns;
};

static void busy_window_look(Carrier* c, BusyWindow* w, int64_t now) {
    const int64_t span = now - w->start_ns;
    if (span < CARRIER_BUSY_WINDOW_NS) return;
    const int32_t percent = (int32_t)(100 - (w->idle_ns * 100) / span);
    if (percent > c->busiest_percent.load(std::memory_order_relaxed)) {
        c->busiest_percent.store(percent, std::memory_order_relaxed);
    }
    if (percent >= CARRIER_BUSY_WARNING_PERCENT && !c->warned) {
        c->warned = 1;
        error_printf("carrier %d of %d: busy %d%% of a second: its load generators waited for it, and their "
                     "operations' times include the wait\n",
                     c->index, c->pool->count, percent);
    }
    w->start_ns = now;
    w->idle_ns = 0;
}

// Waits from idle_from for the carrier's descriptors, its first deadline or
// a fiber handed over, and dispatches what it found; returns the time the
// wait ended.
static int64_t carrier_wait(Carrier* c, struct epoll_event* events, BusyWindow* busy, int64_t idle_from) {
    struct timespec timeout;
    struct timespec* until = nullptr;
    if (c->ready_head) {
        timeout.tv_sec = 0;
        timeout.tv_nsec = 0;
        until = &timeout;
    } else if (!c->timers.empty()) {
        int64_t left = fiber_timer_batch_end(c->timers.data(), c->timers.size(), &c->batch_scan) - idle_from;
        if (left < 0) left = 0;
        timeout.tv_sec = (time_t)(left / 1000000000LL);
        timeout.tv_nsec = (long)(left % 1000000000LL);
        until = &timeout;
    }
    int n = epoll_pwait2(c->epfd, events, CARRIER_EVENTS, until, nullptr);
    if (n < 0 && errno == ENOSYS) {
        // A system without the nanosecond wait: whole milliseconds, rounded up.
        int ms = -1;
        if (until) {
            int64_t ns = (int64_t)until->tv_sec * 1000000000LL + until->tv_nsec;
            int64_t rounded = (ns + 999999) / 1000000;
            ms = rounded > INT32_MAX ? INT32_MAX : (int)rounded;
        }
        n = epoll_wait(c->epfd, events, CARRIER_EVENTS, ms);
    }
    const int64_t now = now_ns();
    busy->idle_ns += now - idle_from;
    if (n < 0) {
        if (errno == EINTR) return now;
        fatal_printf("carrier: epoll_wait failed - %s\n", strerror(errno));
    }
    for (int i = 0; i < n; i++) {
        if (events[i].data.u64 == WAKE_MARK) {
            uint64_t value;
            ssize_t r = read(c->wake_fd, &value, sizeof value);
            (void)r;
            continue;
        }
        dispatch(c, (int)(uint32_t)events[i].data.u64, events[i].events);
    }
    return now;
}

static void* carrier_main(void* argument) {
    Carrier* c = static_cast<Carrier*>(argument);
#ifdef FIBER_TSAN
    c->tsan = __tsan_get_current_fiber();
#endif
    std::vector<struct epoll_event> events(CARRIER_EVENTS);
    BusyWindow busy = {now_ns(), 0};
    for (;;) {
        bool stopping = take_inbox(c);
        run_ready(c);
        if (stopping && c->fibers == 0) break;
        // The look comes before the wait, which may last until the next
        // fiber arrives.
        const int64_t before = now_ns();
        busy_window_look(c, &busy, before);
        expire_timers(c, carrier_wait(c, events.data(), &busy, before));
    }
    return nullptr;
}

// ---- the pool ------------------------------------------------------------------

static void carrier_close(Carrier* c) {
    if (c->epfd >= 0) close(c->epfd);
    if (c->wake_fd >= 0) close(c->wake_fd);
    c->epfd = c->wake_fd = -1;
}

static void carriers_stop(CarrierPool* pool, int32_t started) {
    for (int32_t i = 0; i < started; i++) {
        Carrier* c = &pool->carriers[i];
        {
            std::lock_guard<std::mutex> guard(c->inbox_lock);
            c->stopping = true;
        }
        carrier_wake(c);
    }
    for (int32_t i = 0; i < started; i++) thread_close(pool->carriers[i].thread);
    for (int32_t i = 0; i < pool->count; i++) carrier_close(&pool->carriers[i]);
}

CarrierPool* carrier_pool_create(int32_t carriers, int* error) {
    if (carriers < 1) carriers = 1;
    CarrierPool* pool = new (std::nothrow) CarrierPool();
    Carrier* list = pool ? new (std::nothrow) Carrier[(size_t)carriers]() : nullptr;
    if (!list) {
        delete pool;
        *error = ENOMEM;
        return nullptr;
    }
    pool->count = carriers;
    pool->carriers = list;
    pool->next.store(0);
    // A carrier not yet made has no descriptors to close.
    for (int32_t i = 0; i < carriers; i++) list[i].epfd = list[i].wake_fd = -1;
    for (int32_t i = 0; i < carriers; i++) {
        Carrier* c = &list[i];
        c->pool = pool;
        c->index = i;
        c->epfd = epoll_create1(EPOLL_CLOEXEC);
        c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        int failure = 0;
        if (c->epfd < 0 || c->wake_fd < 0) failure = errno;
        if (failure == 0) {
            struct epoll_event ev;
            memset(&ev, 0, sizeof ev);
            ev.events = EPOLLIN;
            ev.data.u64 = WAKE_MARK;
            if (epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->wake_fd, &ev) != 0) failure = errno;
        }
        if (failure == 0) {
            // A carrier's stack holds only its loop; the fibers have their own.
            c->thread = try_create_thread(carrier_main, c, 256 * 1024, &failure);
        }
        if (failure != 0 || !c->thread) {
            carriers_stop(pool, i);
            delete[] list;
            delete pool;
            *error = failure != 0 ? failure : EAGAIN;
            return nullptr;
        }
    }
    return pool;
}

void carrier_pool_destroy(CarrierPool* pool) {
    if (!pool) return;
    carriers_stop(pool, pool->count);
    delete[] pool->carriers;
    delete pool;
}

int32_t carrier_pool_size(const CarrierPool* pool) { return pool ? pool->count : 0; }

int32_t carrier_pool_busiest_percent(const CarrierPool* pool) {
    int32_t busiest = 0;
    for (int32_t i = 0; pool && i < pool->count; i++) {
        int32_t p = pool->carriers[i].busiest_percent.load(std::memory_order_relaxed);
        if (p > busiest) busiest = p;
    }
    return busiest;
}

// ---- fibers --------------------------------------------------------------------

static void* map_stack(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* (*g_fiber_stack_map)(size_t bytes) = map_stack;

Fiber* fiber_start(CarrierPool* pool, ThreadStart start, void* argument, size_t stack_bytes, int* error) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // The mapping: a guard page, the stack, and at its top the fiber's record
    // and thread context, which are zero as the mapping comes.
    const size_t fiber_bytes = (sizeof(Fiber) + 15) & ~(size_t)15;  // the context follows, 16-byte aligned
    const size_t records = (fiber_bytes + sizeof(ThreadContext) + 63) & ~(size_t)63;
    const size_t usable = (stack_bytes + page - 1) & ~(page - 1);
    const size_t bytes = page + usable + ((records + page - 1) & ~(page - 1));
    char* map = static_cast<char*>(g_fiber_stack_map(bytes));
    if (!map) {
        *error = errno != 0 ? errno : ENOMEM;
        return nullptr;
    }
    if (mprotect(map, page, PROT_NONE) != 0) {
        *error = errno;
        munmap(map, bytes);
        return nullptr;
    }
    char* top = map + bytes - records;
    Fiber* f = new (top) Fiber();
    f->thread = new (top + fiber_bytes) ThreadContext();
    f->map = map;
    f->map_bytes = bytes;
    f->stack_low = (uintptr_t)(map + page);
    f->start = start;
    f->argument = argument;
    for (int i = 0; i < FIBER_WAIT_FDS; i++) f->link_fd[i] = -1;
    const uint32_t turn = pool->next.fetch_add(1, std::memory_order_relaxed);
    Carrier* c = &pool->carriers[turn % (uint32_t)pool->count];
    f->carrier = c;
#ifdef FIBER_TSAN
    f->tsan = __tsan_create_fiber(0);
#endif
    context_make(&f->context, map + page, (size_t)(top - (map + page)), fiber_entry, f);
    {
        std::lock_guard<std::mutex> guard(c->inbox_lock);
        f->next_ready = nullptr;
        if (c->inbox_tail) c->inbox_tail->next_ready = f;
        else c->inbox_head = f;
        c->inbox_tail = f;
    }
    carrier_wake(c);
    return f;
}

void fiber_join(Fiber* f) {
    if (!f) return;
    CarrierPool* pool = f->carrier->pool;
    {
        std::unique_lock<std::mutex> lock(pool->join_lock);
        pool->joined.wait(lock, [f] { return f->ended.load(std::memory_order_acquire) != 0; });
    }
    char* map = f->map;
    size_t bytes = f->map_bytes;
    f->thread->~ThreadContext();
    f->~Fiber();
    munmap(map, bytes);
}
