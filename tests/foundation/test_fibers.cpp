// Fibers on carrier threads: what a fiber keeps of its own, how its waits
// end (by a descriptor, an event shared with others, a deadline), and the
// descriptors epoll treats otherwise than poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "abstract.h"
#include "fiber.h"
#include "proc.h"
#include "stack_use.h"
#include "util.h"

namespace {

// Starts one fiber per argument on the pool and joins them all.
template <class Arg>
void run_fibers(CarrierPool* pool, ThreadStart start, std::vector<Arg>& args) {
    std::vector<Thread*> fibers;
    for (Arg& a : args) {
        int error = 0;
        Thread* t = try_create_fiber(pool, start, &a, 64 * 1024, &error);
        ASSERT_NE(t, nullptr) << error;
        fibers.push_back(t);
    }
    for (Thread* t : fibers) thread_close(t);
}

struct Pool {
    CarrierPool* pool = nullptr;
    explicit Pool(int carriers) {
        int error = 0;
        pool = carrier_pool_create(carriers, &error);
        EXPECT_NE(pool, nullptr) << error;
    }
    ~Pool() { carrier_pool_destroy(pool); }
};

// ---- what a fiber keeps of its own ------------------------------------------------

struct OwnArgs {
    int index = 0;
    bool on_fiber = false;
    bool empty_context = false;
    bool errno_kept = false;
    bool context_kept = false;
    pthread_t carrier{};
};

void* keep_own(void* p) {
    OwnArgs* a = static_cast<OwnArgs*>(p);
    a->on_fiber = on_fiber();
    ThreadContext* tc = thread_context();
    a->empty_context = tc->reply_sink == nullptr && tc->log_file == nullptr && tc->stop_event == nullptr &&
                       tc->log_name == nullptr && tc->log_pending == nullptr;
    OutputBuffer* mine = reinterpret_cast<OutputBuffer*>((uintptr_t)(a->index + 1) * 64);
    tc->reply_sink = mine;
    a->carrier = pthread_self();
    bool kept_errno = true, kept_context = true;
    // Each wait lets the carrier's other fibers run, and they set errno and
    // their own context meanwhile.
    for (int round = 0; round < 5; round++) {
        errno = 1000 + a->index;
        if (round % 2) thread_yield();
        else sleep_ms(2);
        kept_errno = kept_errno && errno == 1000 + a->index;
        kept_context = kept_context && thread_context() == tc && tc->reply_sink == mine;
    }
    a->errno_kept = kept_errno;
    a->context_kept = kept_context;
    tc->reply_sink = nullptr;
    return nullptr;
}

TEST(Fibers, EachHasItsContextAndErrnoOnTheCarriersItShares) {
    Pool p(2);
    ASSERT_NE(p.pool, nullptr);
    EXPECT_EQ(carrier_pool_size(p.pool), 2);
    std::vector<OwnArgs> args(40);
    for (int i = 0; i < 40; i++) args[i].index = i;
    run_fibers(p.pool, keep_own, args);
    std::set<pthread_t> carriers;
    for (const OwnArgs& a : args) {
        SCOPED_TRACE(a.index);
        EXPECT_TRUE(a.on_fiber);
        EXPECT_TRUE(a.empty_context);
        EXPECT_TRUE(a.errno_kept);
        EXPECT_TRUE(a.context_kept);
        carriers.insert(a.carrier);
    }
    EXPECT_EQ(carriers.size(), 2u);  // the fibers take the carriers in turn
    EXPECT_FALSE(on_fiber());
    EXPECT_NE(thread_context()->reply_sink, reinterpret_cast<OutputBuffer*>(64));
}

// ---- how waits end ----------------------------------------------------------------

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void put() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

struct WaitArgs {
    int fd = -1;
    short events = POLLIN;
    int64_t timeout_ms = -1;
    Event* event = nullptr;   // waited for with event_wait instead of fd
    std::atomic<int> waiting{0};
    std::atomic<int> done{0};
    int result = -2;
    short revents = 0;
    double waited_ms = 0;
};

void* wait_once(void* p) {
    WaitArgs* a = static_cast<WaitArgs*>(p);
    const double start = clock_now_ms();
    a->waiting.store(1);
    if (a->event) {
        a->result = event_wait(a->event, (int)a->timeout_ms) ? 1 : 0;
    } else {
        struct pollfd q = {a->fd, a->events, 0};
        a->result = poll_until(&q, 1, deadline_after_ms(a->timeout_ms));
        a->revents = q.revents;
    }
    a->waited_ms = clock_now_ms() - start;
    a->done.store(1);
    return nullptr;
}

bool settles(const std::atomic<int>& flag, int timeout_ms = 5000) {
    for (int waited = 0; flag.load() == 0 && waited < timeout_ms; waited++) usleep(1000);
    return flag.load() != 0;
}

TEST(Fibers, AWaitEndsWithItsOwnDescriptorOnlyOrAtItsDeadline) {
    Pool p(1);
    ASSERT_NE(p.pool, nullptr);
    Pipe first, second, silent;
    std::vector<WaitArgs> args(3);
    args[0].fd = first.fds[0];
    args[1].fd = second.fds[0];
    args[2].fd = silent.fds[0];
    args[2].timeout_ms = 40;
    std::vector<Thread*> fibers;
    for (WaitArgs& a : args) {
        int error = 0;
        fibers.push_back(try_create_fiber(p.pool, wait_once, &a, 64 * 1024, &error));
        ASSERT_NE(fibers.back(), nullptr) << error;
    }
    for (WaitArgs& a : args) ASSERT_TRUE(settles(a.waiting));
    first.put();
    ASSERT_TRUE(settles(args[0].done));
    EXPECT_EQ(args[0].result, 1);
    EXPECT_EQ(args[0].revents, POLLIN);
    // The other pipe's waiter waits on, while the silent one's deadline passes.
    ASSERT_TRUE(settles(args[2].done));
    EXPECT_EQ(args[1].done.load(), 0);
    second.put();
    for (Thread* t : fibers) thread_close(t);
    EXPECT_EQ(args[1].result, 1);
    EXPECT_EQ(args[2].result, 0);
    EXPECT_EQ(args[2].revents, 0);
    EXPECT_GE(args[2].waited_ms, 39.0);  // whole milliseconds, as poll keeps them
}

// Many deadlines on one carrier, pushed in no order, some of them taken out
// early by their descriptors: the others end in the order of their
// deadlines, none before its own.
struct DeadlineArgs {
    int fd = -1;
    int64_t timeout_ms = 0;
    std::atomic<int>* sequence = nullptr;
    Deadline deadline = DEADLINE_NONE;
    int result = -2;
    int order = -1;
    double waited_ms = 0;
};

void* wait_deadline(void* p) {
    DeadlineArgs* a = static_cast<DeadlineArgs*>(p);
    struct pollfd q = {a->fd, POLLIN, 0};
    const double start = clock_now_ms();
    a->deadline = deadline_after_ms(a->timeout_ms);
    a->result = poll_until(&q, 1, a->deadline);
    a->waited_ms = clock_now_ms() - start;
    a->order = a->sequence->fetch_add(1);
    return nullptr;
}

TEST(Fibers, DeadlinesEndInTheirOrderWhileOthersEndEarlyByTheirDescriptors) {
    Pool p(1);
    ASSERT_NE(p.pool, nullptr);
    constexpr int N = 200;
    std::vector<Pipe> pipes(N);
    std::vector<DeadlineArgs> args(N);
    std::atomic<int> sequence{0};
    // Every third pipe holds data before its fiber waits: that wait ends
    // at the carrier's next look, out of a heap still being filled.
    for (int i = 0; i < N; i += 3) pipes[i].put();
    std::vector<Thread*> fibers;
    for (int i = 0; i < N; i++) {
        args[i].fd = pipes[i].fds[0];
        args[i].timeout_ms = 100 + 2 * ((i * 73) % N);  // every value once, in no order
        args[i].sequence = &sequence;
        int error = 0;
        fibers.push_back(try_create_fiber(p.pool, wait_deadline, &args[i], 64 * 1024, &error));
        ASSERT_NE(fibers.back(), nullptr) << error;
    }
    for (Thread* t : fibers) thread_close(t);
    std::vector<const DeadlineArgs*> timed_out;
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        if (i % 3 == 0) {
            EXPECT_EQ(args[i].result, 1);
        } else {
            EXPECT_EQ(args[i].result, 0);
            EXPECT_GE(args[i].waited_ms, (double)args[i].timeout_ms - 1.0);
            timed_out.push_back(&args[i]);
        }
    }
    std::sort(timed_out.begin(), timed_out.end(),
              [](const DeadlineArgs* x, const DeadlineArgs* y) { return x->order < y->order; });
    for (size_t k = 1; k < timed_out.size(); k++) {
        EXPECT_LE(timed_out[k - 1]->deadline, timed_out[k]->deadline) << "woken " << k;
    }
}

// A carrier's timed wait lasts until the latest deadline within the batch
// window of the first.  Heaps of every shape: each slot's deadline is its
// parent's plus a step, some of them on the window's edge, so that the
// deadlines within the window are subtrees cut at every depth.
struct Slot {
    int64_t deadline_ns;
};

TEST(Fibers, ATimedWaitEndsAtTheLastDeadlineWithinTheWindowOfTheFirst) {
    constexpr int64_t W = FIBER_TIMER_BATCH_NS;
    const int64_t steps[] = {0, 1, W / 3, W - 1, W, W + 1, 3 * W};
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    std::vector<uint32_t> todo;  // one for every look, as a carrier keeps it
    for (int round = 0; round < 400; round++) {
        const size_t n = 1 + next() % 300;
        std::vector<Slot> heap(n);
        heap[0].deadline_ns = 5 * W + (int64_t)(next() % W);
        for (size_t k = 1; k < n; k++) {
            heap[k].deadline_ns = heap[(k - 1) / FIBER_HEAP_ARITY].deadline_ns + steps[next() % 7];
        }
        int64_t want = heap[0].deadline_ns;
        for (const Slot& s : heap) {
            if (s.deadline_ns <= heap[0].deadline_ns + W) want = std::max(want, s.deadline_ns);
        }
        ASSERT_EQ(fiber_timer_batch_end(heap.data(), n, &todo), want) << "round " << round << ", " << n << " slots";
    }
}

TEST(Fibers, ASharedEventWakesEveryWaiterOnEveryCarrier) {
    Pool p(3);
    ASSERT_NE(p.pool, nullptr);
    Event* stop = event_create(true, false);
    ASSERT_NE(stop, nullptr);
    std::vector<WaitArgs> args(30);
    std::vector<Thread*> fibers;
    for (WaitArgs& a : args) {
        a.event = stop;
        int error = 0;
        fibers.push_back(try_create_fiber(p.pool, wait_once, &a, 64 * 1024, &error));
        ASSERT_NE(fibers.back(), nullptr) << error;
    }
    for (WaitArgs& a : args) ASSERT_TRUE(settles(a.waiting));
    usleep(20000);  // into their waits
    event_set(stop);
    for (Thread* t : fibers) thread_close(t);
    for (const WaitArgs& a : args) EXPECT_EQ(a.result, 1);
    // Set already, the event ends a new wait at once.
    WaitArgs late;
    late.event = stop;
    int error = 0;
    Thread* t = try_create_fiber(p.pool, wait_once, &late, 64 * 1024, &error);
    ASSERT_NE(t, nullptr);
    thread_close(t);
    EXPECT_EQ(late.result, 1);
    event_destroy(stop);
}

// Descriptors that epoll refuses or that are not open: the wait answers at
// once, as poll does.  A descriptor number closed after a wait that timed
// out and opened again for another pipe is waited for as the new pipe.
struct OddArgs {
    int file_fd = -1;
    int result_file = -2;
    short revents_file = 0;
    int result_closed = -2;
    short revents_closed = 0;
    int reused_same_number = 0;
    int result_reused = -2;
    std::atomic<int> reused_waiting{0};
    int reused_write_fd = -1;
};

void* odd_descriptors(void* p) {
    OddArgs* a = static_cast<OddArgs*>(p);
    struct pollfd q = {a->file_fd, POLLIN, 0};
    a->result_file = poll_until(&q, 1, DEADLINE_NONE);
    a->revents_file = q.revents;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const int number = fds[0];
    close(fds[0]);
    close(fds[1]);
    q = {number, POLLIN, 0};
    a->result_closed = poll_until(&q, 1, DEADLINE_NONE);
    a->revents_closed = q.revents;

    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    q = {fds[0], POLLIN, 0};
    poll_until(&q, 1, deadline_after_ms(10));  // times out: its registration is left behind
    const int old = fds[0];
    close(fds[0]);
    close(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    a->reused_same_number = fds[0] == old;
    a->reused_write_fd = fds[1];
    a->reused_waiting.store(1);
    q = {fds[0], POLLIN, 0};
    a->result_reused = poll_until(&q, 1, deadline_after_ms(10000));
    close(fds[0]);
    return nullptr;
}

TEST(Fibers, DescriptorsEpollRefusesOrThatAreClosedOrReusedAnswerAsPollDoes) {
    Pool p(1);
    ASSERT_NE(p.pool, nullptr);
    const std::string dir = make_temp_dir("fiber");
    int file = open((dir + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    remove_tree(dir);
    OddArgs a;
    a.file_fd = file;
    int error = 0;
    Thread* t = try_create_fiber(p.pool, odd_descriptors, &a, 64 * 1024, &error);
    ASSERT_NE(t, nullptr) << error;
    ASSERT_TRUE(settles(a.reused_waiting));
    usleep(20000);
    EXPECT_EQ(write(a.reused_write_fd, "x", 1), 1);
    thread_close(t);
    close(a.reused_write_fd);
    close(file);
    EXPECT_EQ(a.result_file, 1);
    EXPECT_EQ(a.revents_file, POLLIN);
    EXPECT_EQ(a.result_closed, 1);
    EXPECT_EQ(a.revents_closed, POLLNVAL);
    EXPECT_TRUE(a.reused_same_number);
    EXPECT_EQ(a.result_reused, 1);  // woken by the write, long before its deadline
}

// ---- the stack ----------------------------------------------------------------------


struct TrimArgs {
    size_t deep = 0;
    size_t again = 0;
};

void* trim_after_deep_call(void* p) {
    TrimArgs* a = static_cast<TrimArgs*>(p);
    deep_call(5);
    a->deep = thread_stack_trim();
    a->again = thread_stack_trim();
    return nullptr;
}

TEST(Fibers, StackTrimGivesBackAFibersDeepPagesOnce) {
    Pool p(1);
    ASSERT_NE(p.pool, nullptr);
    TrimArgs a;
    int error = 0;
    Thread* t = try_create_fiber(p.pool, trim_after_deep_call, &a, 256 * 1024, &error);
    ASSERT_NE(t, nullptr) << error;
    thread_close(t);
    EXPECT_GE(a.deep, (size_t)64 * 1024);  // the pages of the deep call, within the fiber's stack
    EXPECT_LE(a.deep, (size_t)(256 * 1024) + (size_t)sysconf(_SC_PAGESIZE));  // not beyond the fiber's own stack
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (An instrumented build's own calls between the two trims reach below
    // the boundary.)
    EXPECT_EQ(a.again, 0u);  // nothing resident below the boundary any more
#endif
}

// A carrier's busy share, per second: a fiber that works for a second and a
// half without waiting holds its carrier all that time; one that sleeps as
// long leaves it idle.
TEST(Fibers, ACarrierTellsItsBusiestSecond) {
    struct Case {
        const char* what;
        ThreadStart body;
        int low, high;
    };
    const Case cases[] = {
        {"working", [](void*) -> void* {
             const double start = clock_now_ms();
             volatile unsigned spin = 0;
             while (clock_now_ms() - start < 1500) spin = spin + 1;
             return nullptr;
         }, 90, 100},
        {"sleeping", [](void*) -> void* {
             sleep_ms(1500);
             return nullptr;
         }, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pool p(1);
        ASSERT_NE(p.pool, nullptr);
        int error = 0;
        Thread* t = try_create_fiber(p.pool, c.body, nullptr, 64 * 1024, &error);
        ASSERT_NE(t, nullptr) << error;
        thread_close(t);
        // The carrier looks at its second once the fiber has let it go.
        for (int waited = 0; waited < 2000 && c.low > 0 && carrier_pool_busiest_percent(p.pool) < c.low; waited++) {
            usleep(1000);
        }
        EXPECT_GE(carrier_pool_busiest_percent(p.pool), c.low);
        EXPECT_LE(carrier_pool_busiest_percent(p.pool), c.high);
    }
}

int second_spawn_fails(pthread_t* id, const pthread_attr_t* attr, ThreadStart start, void* argument) {
    static std::atomic<int> spawns{0};
    if (spawns.fetch_add(1) == 1) return EAGAIN;
    return pthread_create(id, attr, start, argument);
}

// The carriers started before the one that failed are stopped; the
// descriptors closed are theirs only, none of the process's others (a
// carrier not yet made has none).
TEST(Fibers, APoolWhoseCarrierCannotStartClosesOnlyItsOwnDescriptors) {
    Pipe mine;
    struct stat before0, before_pipe;
    ASSERT_EQ(fstat(0, &before0), 0);
    ASSERT_EQ(fstat(mine.fds[0], &before_pipe), 0);
    g_thread_spawn = second_spawn_fails;
    int error = 0;
    CarrierPool* pool = carrier_pool_create(4, &error);
    g_thread_spawn = pthread_create;
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(error, EAGAIN);
    struct stat after0, after_pipe;
    ASSERT_EQ(fstat(0, &after0), 0) << "descriptor 0 was closed";
    EXPECT_EQ(after0.st_ino, before0.st_ino);
    ASSERT_EQ(fstat(mine.fds[0], &after_pipe), 0);
    EXPECT_EQ(after_pipe.st_ino, before_pipe.st_ino);
}

TEST(Fibers, AStackThatCannotBeMappedRefusesTheStartWithItsError) {
    Pool p(1);
    ASSERT_NE(p.pool, nullptr);
    void* (*saved)(size_t) = g_fiber_stack_map;
    g_fiber_stack_map = [](size_t) -> void* {
        errno = ENOMEM;
        return nullptr;
    };
    int error = 0;
    Thread* t = try_create_fiber(p.pool, trim_after_deep_call, nullptr, 64 * 1024, &error);
    g_fiber_stack_map = saved;
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(error, ENOMEM);
}

}  // namespace
