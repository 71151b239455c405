// The platform layer: clock, threads, mutex objects, events, the wait
// timer and waiting on several objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <string>
#include <vector>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "abstract.h"
#include "stack_use.h"
#include "util.h"

namespace {

// ---- clock ----------------------------------------------------------------------

struct DiffCase {
    ClockReading a, b;
    int32_t expected;
};

TEST(Clock, DiffInWholeMilliseconds) {
    const DiffCase cases[] = {
        {0, 0, 0},
        {123456789, 123456789, 0},
        {1000000000, 0, 1000},          // one second at 1e9 ticks per second
        {0, 1000000000, -1000},
        {1999999, 0, 1},                // truncated, not rounded
        {0, 1999999, -1},               // towards zero
        {5000000000000LL, 0, 5000000},  // 83 minutes: beyond 32-bit ticks
    };
    for (const DiffCase& c : cases) {
        EXPECT_EQ(clock_diff_ms(c.a, c.b), c.expected) << c.a << " - " << c.b;
    }
}

TEST(Clock, ResetZeroesTheStampAndTheReadings) {
    ClockReading stamp = 12345;
    sleep_ms(20);
    clock_reset(&stamp);
    double now = clock_now_ms();
    ClockReading r = clock_read();
    EXPECT_EQ(stamp, 0);
    EXPECT_GE(now, 0.0);
    EXPECT_LT(now, 1000.0);  // close to 0 (generous for a loaded machine)
    EXPECT_GE(r, 0);
    EXPECT_LT(clock_diff_ms(r, stamp), 1000);
    clock_reset(nullptr);  // a reset without a stamp is fine
}

TEST(Clock, ReadingsAdvanceAtLeastAsLongAsTheSleep) {
    ClockReading before = clock_read();
    double before_ms = clock_now_ms();
    sleep_ms(50);
    EXPECT_GE(clock_diff_ms(clock_read(), before), 50);
    EXPECT_GE(clock_now_ms() - before_ms, 50.0);
    // Fractions of a millisecond are kept.
    double a = clock_now_ms();
    double b;
    do {
        b = clock_now_ms();
    } while (b == a);
    EXPECT_LT(b - a, 1.0);
}

// ---- threads and mutex objects ---------------------------------------------------

TEST(Threads, RunWithTheirArgumentAndStartWithAnEmptyContext) {
    struct Seen {
        int value;
        bool context_empty;
    } seen{0, false};
    ThreadStart body = [](void* arg) -> void* {
        Seen* s = static_cast<Seen*>(arg);
        ThreadContext* tc = thread_context();
        s->context_empty = !tc->reply_sink && !tc->log_file && !tc->stop_event;
        s->value = 42;
        return nullptr;
    };
    FILE* f = tmpfile();
    thread_context()->log_file = f;  // the creator's context is not inherited
    Thread* t = create_thread(body, &seen);
    ASSERT_NE(t, nullptr);
    thread_close(t);  // joins
    thread_context()->log_file = nullptr;
    fclose(f);
    EXPECT_EQ(seen.value, 42);
    EXPECT_TRUE(seen.context_empty);
}

// Resident pages of the calling thread's stack, and the address its stack
// starts (lowest) at.
size_t resident_stack_pages(uintptr_t* low_out = nullptr) {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t low = ((uintptr_t)base + page - 1) & ~(page - 1);
    const uintptr_t high = ((uintptr_t)base + size) & ~(page - 1);
    if (low_out) *low_out = low;
    std::vector<unsigned char> in((high - low) / page);
    if (mincore((void*)low, high - low, in.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}


TEST(Threads, StackTrimGivesBackThePagesBelowTheCallerAndKeepsItsFrame) {
    struct Seen {
        size_t before, after, offered, offered_again;
        bool kept, again;
    } seen{};
    ThreadStart body = [](void* arg) -> void* {
        Seen* s = static_cast<Seen*>(arg);
        volatile unsigned live[256];
        for (unsigned i = 0; i < 256; i++) live[i] = i * 7919u;
        const unsigned first = deep_call(3);
        s->before = resident_stack_pages();
        s->offered = thread_stack_trim();
        s->offered_again = thread_stack_trim();  // nothing deep was touched since
        s->after = resident_stack_pages();
        bool kept = true;
        for (unsigned i = 0; i < 256; i++) kept = kept && live[i] == i * 7919u;
        s->kept = kept;
        s->again = deep_call(3) == first;  // the pages given back are made again
        return nullptr;
    };
    int error = 0;
    Thread* t = try_create_thread(body, &seen, 256 * 1024, &error);
    ASSERT_NE(t, nullptr) << error;
    thread_close(t);
    EXPECT_GE(seen.before, 16u);              // the 64 KiB block was resident
    EXPECT_LE(seen.after + 14, seen.before);  // and is no more
    EXPECT_GE(seen.offered, 64u * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (An instrumented build's own calls between the two trims reach below
    // the boundary, and the second trim then finds those pages.)
    EXPECT_EQ(seen.offered_again, 0u);
#endif
    EXPECT_TRUE(seen.kept);
    EXPECT_TRUE(seen.again);
}

// Writes one byte at `target`, below the caller's frame, and nothing between.
__attribute__((noinline)) void touch_below(uintptr_t target) {
    volatile char here = 0;
    const size_t n = (uintptr_t)&here - target + 64;
    volatile char* block = static_cast<volatile char*>(__builtin_alloca(n));
    block[0] = 1;
    (void)here;
}

bool page_resident(uintptr_t at) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    unsigned char in = 0;
    if (mincore((void*)(at & ~(page - 1)), page, &in) != 0) return true;
    return (in & 1) != 0;
}

// A generator's first, full handshake reaches only the page just below the
// trim's boundary: that page is given back too.
TEST(Threads, StackTrimGivesBackThePageJustBelowItsBoundary) {
    struct Seen {
        bool touched, released;
        size_t first, second;
    } seen{};
    ThreadStart body = [](void* arg) -> void* {
        Seen* s = static_cast<Seen*>(arg);
        uintptr_t low = 0;
        resident_stack_pages(&low);
        const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
        // Both trims come from this frame, so their boundary is the same:
        // the lowest address plus what the first one offered (after a deep
        // call, so that it has something to give back).
        deep_call(5);
        s->first = thread_stack_trim();
        if (s->first == 0) return nullptr;
        const uintptr_t boundary = low + s->first;
        touch_below(boundary - page / 2);
        s->touched = page_resident(boundary - page / 2);
        s->second = thread_stack_trim();
        s->released = !page_resident(boundary - page / 2);
        return nullptr;
    };
    int error = 0;
    Thread* t = try_create_thread(body, &seen, 256 * 1024, &error);
    ASSERT_NE(t, nullptr) << error;
    thread_close(t);
    ASSERT_GT(seen.first, 0u);
    EXPECT_TRUE(seen.touched);
    EXPECT_EQ(seen.second, seen.first);
    EXPECT_TRUE(seen.released);
}

TEST(Threads, InitThreadSystemClearsTheEntryContext) {
    ThreadContext saved = *thread_context();
    OutputBuffer* fake_sink = reinterpret_cast<OutputBuffer*>(&saved);
    thread_context()->reply_sink = fake_sink;
    thread_context()->log_file = stderr;
    EXPECT_EQ(init_thread_system(), 0);
    EXPECT_EQ(thread_context()->reply_sink, nullptr);
    EXPECT_EQ(thread_context()->log_file, nullptr);
    *thread_context() = saved;
}

// The state letter of a thread of this process is S: it sleeps in a wait.
bool thread_sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');  // the name in parentheses may hold spaces
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST(MutexObjects, AThreadWaitsUntilTheOwnerReleases) {
    struct Gate {
        ChildMutex* mutex;
        std::atomic<int> released{0};
        std::atomic<int> seen_released{-1};
        std::atomic<pid_t> tid{0};   // set just before the thread asks for the mutex
    } gate;
    gate.mutex = CreateChild();
    child_lock(gate.mutex);
    Thread* t = create_thread(
        [](void* arg) -> void* {
            Gate* g = static_cast<Gate*>(arg);
            g->tid = (pid_t)syscall(SYS_gettid);
            child_lock(g->mutex);
            g->seen_released = g->released.load();
            child_unlock(g->mutex);
            return nullptr;
        },
        &gate);
    // Waits until the thread sleeps in the kernel after asking for the
    // mutex (nothing else lies between the two), or has taken it.
    bool asleep = false;
    for (int waited = 0; waited < 10000 && !asleep && gate.seen_released.load() == -1; waited++) {
        if (gate.tid.load() != 0) asleep = thread_sleeps(gate.tid.load());
        if (!asleep) sleep_ms(1);
    }
    EXPECT_EQ(gate.seen_released.load(), -1) << "took a mutex that another thread holds";
    EXPECT_TRUE(asleep);
    gate.released = 1;
    child_unlock(gate.mutex);
    thread_close(t);
    EXPECT_EQ(gate.seen_released.load(), 1);
    {
        ChildLockGuard guard(gate.mutex);  // free again, and the guard releases it
    }
    child_lock(gate.mutex);
    child_unlock(gate.mutex);
    child_destroy(gate.mutex);
}

struct MutexDeathCase {
    const char* name;
    std::function<void()> misuse;
    const char* message;
};

class MutexMisuse : public ::testing::TestWithParam<MutexDeathCase> {};

TEST_P(MutexMisuse, EndsTheProcess) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(GetParam().misuse(), ::testing::ExitedWithCode(1), GetParam().message);
}

void* lock_and_end(void* arg) {
    child_lock(static_cast<ChildMutex*>(arg));
    return nullptr;  // ends while holding it
}

void* unlock_other(void* arg) {
    child_unlock(static_cast<ChildMutex*>(arg));
    return nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MutexMisuse,
    ::testing::Values(
        MutexDeathCase{"UnlockByNonOwner",
                       [] {
                           ChildMutex* m = CreateChild();
                           child_lock(m);
                           thread_close(create_thread(unlock_other, m));
                           _exit(5);  // not reached: the unlock must be fatal
                       },
                       "ReleaseMutex failed\n"},
        MutexDeathCase{"UnlockNotLocked",
                       [] {
                           ChildMutex* m = CreateChild();
                           child_unlock(m);
                           _exit(5);
                       },
                       "ReleaseMutex failed\n"},
        MutexDeathCase{"OwnerLocksAgain",
                       [] {
                           ChildMutex* m = CreateChild();
                           child_lock(m);
                           child_lock(m);  // would hang for ever
                           _exit(5);
                       },
                       "WaitForSingleObject failed\n"},
        MutexDeathCase{"AbandonedByItsOwner",
                       [] {
                           ChildMutex* m = CreateChild();
                           thread_close(create_thread(lock_and_end, m));
                           child_lock(m);
                           _exit(5);
                       },
                       "WaitForSingleObject failed\n"}),
    [](const ::testing::TestParamInfo<MutexDeathCase>& info) { return std::string(info.param.name); });

// ---- events -----------------------------------------------------------------------

TEST(Events, ManualResetStaysSignalledAutoResetIsConsumed) {
    Event* manual = event_create(true, false);
    Event* automatic = event_create(false, false);
    Event* initially = event_create(false, true);
    ASSERT_TRUE(manual && automatic && initially);

    EXPECT_FALSE(event_wait(manual, 0));
    event_set(manual);
    event_set(manual);  // setting twice is one signal
    EXPECT_TRUE(event_is_set(manual));
    EXPECT_TRUE(event_wait(manual, 0));
    EXPECT_TRUE(event_wait(manual, 0));
    event_reset(manual);
    EXPECT_FALSE(event_is_set(manual));
    EXPECT_FALSE(event_wait(manual, 0));

    event_set(automatic);
    event_set(automatic);
    EXPECT_TRUE(event_is_set(automatic));  // a test consumes nothing
    EXPECT_TRUE(event_wait(automatic, 0));
    EXPECT_FALSE(event_wait(automatic, 0));

    EXPECT_TRUE(event_wait(initially, 0));
    EXPECT_FALSE(event_is_set(initially));

    event_destroy(manual);
    event_destroy(automatic);
    event_destroy(initially);
}

// A manual-reset event answers the zero-time test without looking at its
// descriptor; a waiter looks only at the descriptor.  After every change
// both must tell the same.
TEST(Events, ManualResetTestAndDescriptorAgreeAfterEveryChange) {
    struct Step {
        char change;  // 's' set, 'r' reset
        bool signalled;
    };
    const struct {
        const char* what;
        bool initially;
        std::vector<Step> steps;
    } cases[] = {
        {"created clear", false, {{'s', true}, {'s', true}, {'r', false}, {'r', false}, {'s', true}}},
        {"created signalled", true, {{'r', false}, {'s', true}, {'r', false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Event* e = event_create(true, c.initially);
        ASSERT_NE(e, nullptr);
        auto readable = [e] {
            struct pollfd p = {event_fd(e), POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
        };
        EXPECT_EQ(event_is_set(e), c.initially);
        EXPECT_EQ(readable(), c.initially);
        for (const Step& step : c.steps) {
            if (step.change == 's') event_set(e);
            else event_reset(e);
            EXPECT_EQ(event_is_set(e), step.signalled);
            EXPECT_EQ(readable(), step.signalled);
            EXPECT_EQ(event_wait(e, 0), step.signalled);
        }
        event_destroy(e);
    }
}

TEST(Events, WaitEndsAfterItsTimeout) {
    Event* e = event_create(true, false);
    ClockReading before = clock_read();
    EXPECT_FALSE(event_wait(e, 100));
    EXPECT_GE(clock_diff_ms(clock_read(), before), 95);
    event_destroy(e);
}

TEST(Events, EachAutoResetSignalReleasesExactlyOneWaiter) {
    constexpr int kWaiters = 8;
    constexpr int kSignals = 300;
    struct Shared {
        Event* event;
        std::atomic<int> released{0};
        std::atomic<bool> stop{false};
    } shared;
    shared.event = event_create(false, false);
    ThreadStart waiter = [](void* arg) -> void* {
        Shared* s = static_cast<Shared*>(arg);
        while (!s->stop) {
            if (event_wait(s->event, 20)) s->released++;
        }
        return nullptr;
    };
    Thread* threads[kWaiters];
    for (Thread*& t : threads) t = create_thread(waiter, &shared);
    sleep_ms(50);
    bool stalled = false;
    for (int i = 1; i <= kSignals && !stalled; i++) {
        event_set(shared.event);
        // The next signal only once this one has released a waiter, so no
        // two signals merge into one.
        ClockReading start = clock_read();
        while (shared.released.load() < i) {
            if (clock_diff_ms(clock_read(), start) > 5000) {
                stalled = true;
                break;
            }
        }
    }
    sleep_ms(100);  // a second waiter released by the same signal shows up here
    shared.stop = true;
    for (Thread* t : threads) thread_close(t);
    EXPECT_FALSE(stalled) << "a signal released no waiter";
    EXPECT_EQ(shared.released.load(), kSignals);
    event_destroy(shared.event);
}

// ---- the wait timer and wait sets -------------------------------------------------

TEST(WaitSets, TimerFiresOnceAfterItsTime) {
    WaitTimer* timer = wait_timer_create();
    ASSERT_NE(timer, nullptr);
    static WaitSet set;
    waitset_clear(&set);
    int slot = waitset_add_timer(&set, timer);
    ASSERT_GE(slot, 0);

    ASSERT_TRUE(wait_timer_arm(timer, 80));
    ClockReading before = clock_read();
    EXPECT_EQ(waitset_wait(&set, 5000), 1);
    EXPECT_GE(clock_diff_ms(clock_read(), before), 75);
    EXPECT_TRUE(waitset_ready(&set, slot) & WAIT_READ);
    // One-shot: the expiry was consumed and it does not fire again.
    EXPECT_EQ(waitset_wait(&set, 150), 0);

    // A time of 0 fires at once instead of disarming; re-arming replaces.
    ASSERT_TRUE(wait_timer_arm(timer, 60000));
    ASSERT_TRUE(wait_timer_arm(timer, 0));
    EXPECT_EQ(waitset_wait(&set, 5000), 1);
    wait_timer_destroy(timer);
}

TEST(WaitSets, EventsAndSocketsTogether) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Event* manual = event_create(true, false);
    Event* automatic = event_create(false, false);
    SocketEvent* binding = socket_event_create();
    ASSERT_EQ(socket_event_bind(binding, sv[0], WAIT_READ | WAIT_CLOSE), 0);

    static WaitSet set;
    waitset_clear(&set);
    int m = waitset_add_event(&set, manual);
    int a = waitset_add_event(&set, automatic);
    int s = waitset_add_socket_event(&set, binding);
    int w = waitset_add_socket(&set, sv[1], WAIT_WRITE);

    // Only the writable end is ready.
    EXPECT_EQ(waitset_wait(&set, 0), 1);
    EXPECT_TRUE(waitset_ready(&set, w) & WAIT_WRITE);
    EXPECT_EQ(waitset_ready(&set, s), 0u);

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    event_set(manual);
    event_set(automatic);
    EXPECT_EQ(waitset_wait(&set, 1000), 4);
    EXPECT_TRUE(waitset_ready(&set, m) & WAIT_READ);
    EXPECT_TRUE(waitset_ready(&set, a) & WAIT_READ);
    EXPECT_TRUE(waitset_ready(&set, s) & WAIT_READ);
    // The auto-reset event was consumed by the wait, the manual one was not.
    EXPECT_FALSE(event_is_set(automatic));
    EXPECT_TRUE(event_is_set(manual));

    close(sv[1]);
    event_reset(manual);
    waitset_clear(&set);
    s = waitset_add_socket_event(&set, binding);
    EXPECT_EQ(waitset_wait(&set, 1000), 1);
    EXPECT_TRUE(waitset_ready(&set, s) & WAIT_CLOSE);
    EXPECT_EQ(waitset_ready(&set, -1), 0u);

    close(sv[0]);
    socket_event_destroy(binding);
    event_destroy(manual);
    event_destroy(automatic);
}

TEST(WaitSets, BindingAClosedDescriptorFails) {
    SocketEvent* binding = socket_event_create();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[0]);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(socket_event_bind(binding, sv[0], WAIT_READ), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(socket_event_bind(binding, -1, WAIT_READ), -1);
    socket_event_destroy(binding);
}

// The end of a held socket wakes the holder's blocked read with the end of
// the stream; a dropped socket (whose number may carry another descriptor by
// then) is left alone, and a newly held one starts unended.
TEST(SocketWatches, EndingWakesTheHoldersBlockedReadAndSparesADroppedSocket) {
    int held[2], dropped[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dropped), 0);
    struct Reader {
        SocketWatch watch{};
        int fd;
        std::atomic<pid_t> tid{0};
        std::atomic<long> got{-2};
    } reader;
    reader.fd = held[0];
    socket_watch_hold(&reader.watch, held[0]);
    EXPECT_FALSE(socket_watch_ended(&reader.watch));
    Thread* t = create_thread(
        [](void* arg) -> void* {
            Reader* r = static_cast<Reader*>(arg);
            r->tid = (pid_t)syscall(SYS_gettid);
            char byte;
            r->got = (long)recv(r->fd, &byte, 1, 0);
            return nullptr;
        },
        &reader);
    bool asleep = false;
    for (int waited = 0; waited < 10000 && !asleep; waited++) {
        if (reader.tid.load() != 0) asleep = thread_sleeps(reader.tid.load());
        if (!asleep) sleep_ms(1);
    }
    EXPECT_TRUE(asleep);
    EXPECT_EQ(reader.got.load(), -2) << "the read returned before the end";
    socket_watch_end(&reader.watch);
    thread_close(t);
    EXPECT_EQ(reader.got.load(), 0);
    EXPECT_TRUE(socket_watch_ended(&reader.watch));
    char byte = 'x';
    EXPECT_EQ(send(held[0], &byte, 1, MSG_NOSIGNAL), -1);

    SocketWatch watch{};
    socket_watch_hold(&watch, dropped[0]);
    socket_watch_drop(&watch);
    socket_watch_end(&watch);
    EXPECT_FALSE(socket_watch_ended(&watch));
    EXPECT_EQ(send(dropped[0], &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(recv(dropped[1], &byte, 1, 0), 1);

    socket_watch_hold(&reader.watch, dropped[0]);
    EXPECT_FALSE(socket_watch_ended(&reader.watch));
    for (int fd : {held[0], held[1], dropped[0], dropped[1]}) close(fd);
}

}  // namespace
