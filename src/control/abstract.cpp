#include "abstract.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>
#include <sched.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fiber.h"
#include "util.h"

static int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---- deadlines -------------------------------------------------------------

Deadline deadline_after_ms(int64_t timeout_ms) {
    return timeout_ms < 0 ? DEADLINE_NONE : monotonic_ms() + timeout_ms;
}

bool deadline_passed(Deadline deadline) { return deadline != DEADLINE_NONE && monotonic_ms() >= deadline; }

int poll_until(struct pollfd* fds, int count, Deadline deadline) {
    log_flush_pending();  // no wait with the thread's log lines unwritten
    // A fiber's wait lets its carrier run the other fibers meanwhile.
    int ready = 0;
    if (fiber_poll(fds, count, deadline, &ready)) return ready;
    for (;;) {
        int wait = -1;
        if (deadline != DEADLINE_NONE) {
            int64_t left = deadline - monotonic_ms();
            wait = left > 0 ? (left > INT32_MAX ? INT32_MAX : (int)left) : 0;
        }
        int r = poll(fds, (nfds_t)count, wait);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// ---- start-up -------------------------------------------------------------

int init_child_layer() {
    // Sockets need no library start-up on Linux.
    return 0;
}

static bool arenas_bounded = false;

bool malloc_arenas_bounded() { return arenas_bounded; }

int init_thread_system() {
    arenas_bounded = mallopt(M_ARENA_MAX, MALLOC_ARENAS) == 1;
    ThreadContext* tc = thread_context();
    tc->reply_sink = nullptr;
    tc->log_file = nullptr;
    return 0;
}

// ---- threads --------------------------------------------------------------

struct Thread {
    pthread_t id;
    Fiber* fiber;  // a fiber's handle: no thread of its own
};

int (*g_thread_spawn)(pthread_t* id, const pthread_attr_t* attr, ThreadStart start, void* argument) = pthread_create;

Thread* try_create_thread(ThreadStart start, void* argument, size_t stack_bytes, int* error) {
    Thread* t = static_cast<Thread*>(calloc(1, sizeof(Thread)));
    if (!t) {
        *error = ENOMEM;
        return nullptr;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0 && stack_bytes > 0) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        rc = pthread_attr_setstacksize(&attr, stack_bytes);
        if (rc == 0) rc = pthread_attr_setguardsize(&attr, page);
    }
    if (rc == 0) rc = g_thread_spawn(&t->id, &attr, start, argument);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(t);
        *error = rc;
        return nullptr;
    }
    return t;
}

Thread* create_thread(ThreadStart start, void* argument) {
    int error = 0;
    Thread* t = try_create_thread(start, argument, 0, &error);
    if (!t) fatal_printf("CreateThread failed: error code is %d\n", error);
    return t;
}

Thread* try_create_fiber(CarrierPool* pool, ThreadStart start, void* argument, size_t stack_bytes, int* error) {
    Thread* t = static_cast<Thread*>(calloc(1, sizeof(Thread)));
    if (!t) {
        *error = ENOMEM;
        return nullptr;
    }
    t->fiber = fiber_start(pool, start, argument, stack_bytes, error);
    if (!t->fiber) {
        free(t);
        return nullptr;
    }
    return t;
}

void thread_close(Thread* thread) {
    if (!thread) return;
    if (thread->fiber) {
        fiber_join(thread->fiber);
    } else {
        pthread_join(thread->id, nullptr);
    }
    free(thread);
}

void thread_yield() {
    if (on_fiber()) {
        fiber_yield();
    } else {
        sched_yield();
    }
}

// True when a page of [low, high) (page-aligned bounds) is resident, or
// when that cannot be told.
static __attribute__((noinline)) bool any_page_resident(uintptr_t low, uintptr_t high, uintptr_t page) {
    unsigned char resident[64];
    for (uintptr_t at = low; at < high;) {
        size_t pages = (size_t)((high - at) / page);
        if (pages > sizeof resident) pages = sizeof resident;
        if (mincore((void*)at, pages * page, resident) != 0) return true;
        for (size_t i = 0; i < pages; i++) {
            if (resident[i] & 1) return true;
        }
        at += pages * page;
    }
    return false;
}

// The lowest address of the calling thread's (or fiber's) stack, 0 when it
// cannot be told.  Looked up once per thread: the look's own calls reach
// deep.
static uintptr_t thread_stack_low() {
    if (on_fiber()) return fiber_stack_low();
    static thread_local uintptr_t low = 1;
    if (low == 1) {
        low = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) low = (uintptr_t)base;
            pthread_attr_destroy(&attr);
        }
    }
    return low;
}

size_t thread_stack_trim() {
    const uintptr_t base = thread_stack_low();
    if (base == 0) return 0;
    // The boundary lies below this frame, past the red zone the ABI lets a
    // function use below its stack pointer and the frames of the look below
    // (larger in an instrumented build), rounded down to a page; madvise
    // itself is a system call that uses no more of the stack.
    volatile char here = 0;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t low = (base + page - 1) & ~(page - 1);
    const uintptr_t below = (((uintptr_t)&here - 1024) & ~(page - 1));
    if (below <= low) return 0;
    // The madvise only when a page below the boundary is resident: it
    // flushes the address translations of every processor that runs a
    // thread of the process and waits for them, which on a virtual machine
    // costs far more than the look.  A generator's usual calls stay above
    // the boundary; its first, full handshake reaches the page below it.
    if (!any_page_resident(low, below, page)) return 0;
    if (madvise((void*)low, below - low, MADV_DONTNEED) != 0) return 0;
    return below - low;
}

// ---- signals --------------------------------------------------------------

void ignore_broken_pipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// ---- mutex objects --------------------------------------------------------

struct ChildMutex {
    pthread_mutex_t mutex;
};

ChildMutex* CreateChild() {
    ChildMutex* m = static_cast<ChildMutex*>(calloc(1, sizeof(ChildMutex)));
    if (!m) fatal_printf("CreateChild: failed to allocate %d bytes\n", (int)sizeof(ChildMutex));
    pthread_mutexattr_t attr;
    // Error-checking: an unlock by a thread that does not own the mutex, or a
    // second lock by its owner, is reported instead of corrupting the mutex
    // or hanging.  Robust: a mutex whose owner ended while holding it is
    // reported to the next locker instead of blocking it for ever.
    if (pthread_mutexattr_init(&attr) != 0 ||
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0 ||
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) != 0 ||
        pthread_mutex_init(&m->mutex, &attr) != 0) {
        fatal_printf("CreateMutex failed\n");
    }
    pthread_mutexattr_destroy(&attr);
    return m;
}

void child_lock(ChildMutex* m) {
    // Anything but acquiring it is fatal, EOWNERDEAD (abandoned) included.
    if (!m || pthread_mutex_lock(&m->mutex) != 0) fatal_printf("WaitForSingleObject failed\n");
}

void child_unlock(ChildMutex* m) {
    if (!m || pthread_mutex_unlock(&m->mutex) != 0) fatal_printf("ReleaseMutex failed\n");
}

void child_destroy(ChildMutex* m) {
    if (!m) return;
    if (pthread_mutex_destroy(&m->mutex) != 0) fatal_printf("CloseHandle failed\n");
    free(m);
}

// ---- events ---------------------------------------------------------------

struct Event {
    int fd;            // eventfd: readable while signalled
    bool manual_reset;
    // Manual-reset events only: 1 while signalled.  It changes together with
    // the descriptor's state under `change`, so that the zero-time test of
    // a generator's stop event, made on every operation, needs no system
    // call: set before the descriptor becomes readable and cleared after
    // it is read empty, so that a waiter woken by the descriptor finds the
    // event set when it tests it.  Auto-reset events are consumed through
    // the descriptor and are tested there.
    std::atomic<int> signalled{0};
    std::mutex change;
};

Event* event_create(bool manual_reset, bool initially_signalled) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    Event* e = new (std::nothrow) Event;
    if (!e) {
        close(fd);
        return nullptr;
    }
    e->fd = fd;
    e->manual_reset = manual_reset;
    if (initially_signalled) event_set(e);
    return e;
}

void event_destroy(Event* e) {
    if (!e) return;
    close(e->fd);
    delete e;
}

static bool descriptor_signalled(Event* e) {
    struct pollfd p = {e->fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool event_is_set(Event* e) {
    if (!e) return false;
    if (e->manual_reset) return e->signalled.load(std::memory_order_seq_cst) != 0;
    return descriptor_signalled(e);
}

void event_set(Event* e) {
    if (!e) return;
    uint64_t one = 1;
    if (e->manual_reset) {
        std::lock_guard<std::mutex> guard(e->change);
        if (e->signalled.load(std::memory_order_relaxed)) return;
        e->signalled.store(1, std::memory_order_seq_cst);
        ssize_t n = write(e->fd, &one, sizeof one);
        (void)n;
        return;
    }
    if (descriptor_signalled(e)) return;
    ssize_t n = write(e->fd, &one, sizeof one);
    (void)n;
}

void event_reset(Event* e) {
    if (!e) return;
    uint64_t value;
    if (e->manual_reset) {
        std::lock_guard<std::mutex> guard(e->change);
        ssize_t n = read(e->fd, &value, sizeof value);  // non-blocking; EAGAIN when clear
        (void)n;
        e->signalled.store(0, std::memory_order_seq_cst);
        return;
    }
    ssize_t n = read(e->fd, &value, sizeof value);  // non-blocking; EAGAIN when clear
    (void)n;
}

// Consumes the signal of an auto-reset event; false when another waiter
// took it first.
static bool event_take(Event* e) {
    uint64_t value;
    return read(e->fd, &value, sizeof value) == (ssize_t)sizeof value;
}

bool event_wait(Event* e, int timeout_ms) {
    if (!e) return false;
    Deadline deadline = deadline_after_ms(timeout_ms);
    for (;;) {
        struct pollfd p = {e->fd, POLLIN, 0};
        if (poll_until(&p, 1, deadline) <= 0) return false;  // timed out, or failed
        if (e->manual_reset) return true;
        // Several threads may wake on one signal; only the one whose read
        // consumes it has been released, the others wait on.
        if (event_take(e)) return true;
        if (deadline_passed(deadline)) return false;
    }
}

int event_fd(Event* e) { return e ? e->fd : -1; }

// ---- the wait timer -------------------------------------------------------

struct WaitTimer {
    int fd;
};

WaitTimer* wait_timer_create() {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return nullptr;
    WaitTimer* t = static_cast<WaitTimer*>(calloc(1, sizeof(WaitTimer)));
    if (!t) {
        close(fd);
        return nullptr;
    }
    t->fd = fd;
    return t;
}

void wait_timer_destroy(WaitTimer* t) {
    if (!t) return;
    close(t->fd);
    free(t);
}

bool wait_timer_arm(WaitTimer* t, int64_t ms) {
    if (!t) return false;
    uint64_t expirations;
    ssize_t n = read(t->fd, &expirations, sizeof expirations);  // drop an old expiry
    (void)n;
    struct itimerspec spec;
    memset(&spec, 0, sizeof spec);
    if (ms <= 0) {
        spec.it_value.tv_nsec = 1;  // zero would disarm: fire at once instead
    } else {
        spec.it_value.tv_sec = ms / 1000;
        spec.it_value.tv_nsec = (ms % 1000) * 1000000L;
    }
    return timerfd_settime(t->fd, 0, &spec, nullptr) == 0;
}

int wait_timer_fd(WaitTimer* t) { return t ? t->fd : -1; }

// ---- sockets bound to readiness -------------------------------------------

SocketEvent* socket_event_create() {
    SocketEvent* e = static_cast<SocketEvent*>(calloc(1, sizeof(SocketEvent)));
    if (e) e->fd = -1;
    return e;
}

void socket_event_destroy(SocketEvent* e) { free(e); }

int socket_event_bind(SocketEvent* e, int fd, uint32_t wanted) {
    if (!e) {
        errno = EINVAL;
        return -1;
    }
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    e->fd = fd;
    e->wanted = wanted;
    return 0;
}

// ---- a socket another thread may end ---------------------------------------

// The lock is held for a store or one shutdown call: a spin that yields
// is enough, and a watch needs no set-up of its own.
static void watch_lock(SocketWatch* w) {
    while (__atomic_exchange_n(&w->lock, 1, __ATOMIC_ACQUIRE) != 0) sched_yield();
}

static void watch_unlock(SocketWatch* w) { __atomic_store_n(&w->lock, 0, __ATOMIC_RELEASE); }

void socket_watch_hold(SocketWatch* w, int fd) {
    if (!w) return;
    watch_lock(w);
    w->fd = fd;
    w->held = 1;
    w->ended = 0;
    watch_unlock(w);
}

void socket_watch_drop(SocketWatch* w) {
    if (!w) return;
    watch_lock(w);
    w->held = 0;
    w->fd = -1;
    watch_unlock(w);
}

void socket_watch_end(SocketWatch* w) {
    if (!w) return;
    watch_lock(w);
    if (w->held && !w->ended) {
        shutdown(w->fd, SHUT_RDWR);
        w->ended = 1;
    }
    watch_unlock(w);
}

bool socket_watch_ended(SocketWatch* w) {
    if (!w) return false;
    watch_lock(w);
    bool ended = w->held && w->ended;
    watch_unlock(w);
    return ended;
}

// ---- waiting on several objects -------------------------------------------

void waitset_clear(WaitSet* set) { set->count = 0; }

static int waitset_add(WaitSet* set, int fd, uint32_t wanted, int kind, void* object) {
    if (set->count >= WAITSET_MAX) return -1;
    int i = set->count++;
    set->fds[i] = fd;
    set->wanted[i] = wanted;
    set->ready[i] = 0;
    set->kinds[i] = kind;
    set->objects[i] = object;
    return i;
}

int waitset_add_event(WaitSet* set, Event* e) { return waitset_add(set, event_fd(e), WAIT_READ, 1, e); }

int waitset_add_timer(WaitSet* set, WaitTimer* t) { return waitset_add(set, wait_timer_fd(t), WAIT_READ, 2, t); }

int waitset_add_socket(WaitSet* set, int fd, uint32_t wanted) { return waitset_add(set, fd, wanted, 0, nullptr); }

int waitset_add_socket_event(WaitSet* set, SocketEvent* e) {
    return waitset_add(set, e->fd, e->wanted, 0, e);
}

int waitset_wait(WaitSet* set, int timeout_ms) {
    struct pollfd fds[WAITSET_MAX];
    for (int i = 0; i < set->count; i++) {
        short ev = 0;
        if (set->wanted[i] & WAIT_READ) ev |= POLLIN;
        if (set->wanted[i] & WAIT_WRITE) ev |= POLLOUT;
        if (set->wanted[i] & WAIT_CLOSE) ev |= POLLRDHUP;
        fds[i].fd = set->fds[i];
        fds[i].events = ev;
    }
    int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            wait = left > 0 ? (int)left : 0;
        }
        for (int i = 0; i < set->count; i++) {
            fds[i].revents = 0;
            set->ready[i] = 0;
        }
        int r = poll(fds, (nfds_t)set->count, wait);
        if (r < 0) {
            if (errno == EINTR) return -1;
            fatal_printf("WaitForMultipleObjects() failed - %s\n", strerror(errno));
        }
        if (r == 0) return 0;
        int ready = 0;
        for (int i = 0; i < set->count; i++) {
            short re = fds[i].revents;
            uint32_t bits = 0;
            if (re & POLLIN) bits |= WAIT_READ;
            if (re & POLLOUT) bits |= WAIT_WRITE;
            if (re & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) bits |= WAIT_CLOSE;
            if (bits & WAIT_READ) {
                // A fired timer and an auto-reset event are consumed by the
                // wait; when another waiter consumed it first, it is not
                // ready for this one.
                if (set->kinds[i] == 2) {
                    uint64_t expirations;
                    if (read(set->fds[i], &expirations, sizeof expirations) != (ssize_t)sizeof expirations) {
                        bits &= ~WAIT_READ;
                    }
                } else if (set->kinds[i] == 1) {
                    Event* e = static_cast<Event*>(set->objects[i]);
                    if (!e->manual_reset && !event_take(e)) bits &= ~WAIT_READ;
                }
            }
            set->ready[i] = bits;
            if (bits) ready++;
        }
        if (ready > 0 || wait == 0) return ready;
    }
}

// ---- sleeping and the clock -----------------------------------------------

void sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    log_flush_pending();
    if (on_fiber()) {
        const Deadline deadline = deadline_after_ms(ms);
        // Each wait ends at the deadline or later; the first look after it
        // finds it passed and waits no more.
        int ready = 0;
        while (fiber_poll(nullptr, 0, deadline, &ready)) continue;
        return;
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Written only by a reset, which happens while no generator exists.
static std::atomic<int64_t> clock_origin{0};

static int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void clock_reset(ClockReading* stamp) {
    clock_origin.store(monotonic_ns(), std::memory_order_relaxed);
    if (stamp) *stamp = 0;
}

ClockReading clock_read() {
    int64_t now = monotonic_ns();
    int64_t origin = clock_origin.load(std::memory_order_relaxed);
    if (now < origin) {
        fatal_printf("Counter overflowed.  Don't know what the maximum value for a LARGE_INTEGER is\n");
    }
    return now - origin;
}

int32_t clock_diff_ms(ClockReading a, ClockReading b) {
    int64_t ticks_per_ms = CLOCK_FREQUENCY / 1000;
    return (int32_t)((a - b) / ticks_per_ms);
}

double clock_now_ms() {
    long double reading = (long double)clock_read();
    return (double)(reading / ((long double)CLOCK_FREQUENCY * 0.001L));
}
