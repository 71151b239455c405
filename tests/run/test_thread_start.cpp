// INIT when a load-generator thread cannot be started: the refusal, the
// generators already started stopped and released, the connection back in
// SETUP, and the process and its other connections going on.  The failure
// comes from the platform layer's thread-start hook, which lets a given
// number of threads start and refuses the next ones as the system does when
// its thread limit is reached (EAGAIN).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "abstract.h"
#include "fiber.h"
#include "proc.h"
#include "run_state_fixture.h"

namespace {

std::atomic<int> starts_left{-1};  // -1: no limit

int limited_spawn(pthread_t* id, const pthread_attr_t* attr, ThreadStart start, void* argument) {
    int left = starts_left.load();
    if (left == 0) return EAGAIN;
    if (left > 0) starts_left.store(left - 1);
    return pthread_create(id, attr, start, argument);
}

std::atomic<int> maps_left{-1};  // -1: no limit
void* (*const real_stack_map)(size_t) = g_fiber_stack_map;

void* limited_stack_map(size_t bytes) {
    int left = maps_left.load();
    if (left == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    if (left > 0) maps_left.store(left - 1);
    return real_stack_map(bytes);
}

// Threads may start `n` more times from now on, then fail; fiber stacks may
// be mapped `stacks` more times (-1: no limit), then fail as in a process
// whose address space is used up.
struct ThreadLimit {
    explicit ThreadLimit(int n, int stacks = -1) {
        starts_left.store(n);
        maps_left.store(stacks);
        g_thread_spawn = limited_spawn;
        g_fiber_stack_map = limited_stack_map;
    }
    ~ThreadLimit() { lift(); }
    void lift() {
        g_thread_spawn = pthread_create;
        g_fiber_stack_map = real_stack_map;
        starts_left.store(-1);
        maps_left.store(-1);
    }
};

int thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A joined thread can still be listed for a moment: the system lets its
// joiner go when the thread leaves its memory, before the thread is gone
// from /proc.  The count of a loaded machine is taken once it has settled
// (within 5 s).
int settled_thread_count(int want) {
    for (int waited = 0; waited < 5000 && thread_count() != want; waited += 10) usleep(10000);
    return thread_count();
}

// The generators' log files are written into the current directory.
struct InWorkDir {
    std::string dir = make_temp_dir("thread-start");
    std::string saved;
    InWorkDir() {
        char cwd[4096];
        saved = getcwd(cwd, sizeof cwd) ? cwd : ".";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InWorkDir() {
        EXPECT_EQ(chdir(saved.c_str()), 0);
        remove_tree(dir);
    }
};

// As the connection's teardown does: stop the generators waiting at the
// gate and let them end.
void end_generators(ClientState* cs) {
    stop_generators(cs, true);
    open_start_gate(cs);
}

int32_t active(ClientState* cs) { return cs_word_load(&cs->active_generators); }

bool wait_none_active(ClientState* cs) {
    for (int waited = 0; waited < 10000 && active(cs) > 0; waited += 10) usleep(10000);
    return active(cs) == 0;
}

// A connection whose generators are stopped before its record goes, even
// when a check fails half-way.
struct Connection : runtest::StateFixture {
    ~Connection() {
        end_generators(cs);
        wait_none_active(cs);
    }
    // Replies go to the connection whose command runs.
    int32_t say(const std::string& line) {
        thread_context()->reply_sink = &cs->output;
        return command(line);
    }
};

// The other connection's run: three generators waiting for their start.
void start_three_generators(Connection& other) {
    ASSERT_EQ(other.say("LOADGEN 3"), HANDLED_OK);
    other.replies();
    ASSERT_EQ(other.say("INIT"), HANDLED_OK);
    ASSERT_EQ(other.replies(), "200 OK\r\n");
}

}  // namespace

TEST(ThreadStart, FailedStartRefusesInitAndLeavesTheConnectionReady) {
    InWorkDir work;
    Connection other;   // another connection, with its run set up
    Connection failing;
    failing.cs->id = 1;
    ASSERT_NO_FATAL_FAILURE(start_three_generators(other));
    ASSERT_EQ(active(other.cs), 3);
    const int threads_before = thread_count();

    // The limit at several points of the start: the first generator, one in
    // the middle, the last one.
    for (int allowed : {0, 4, 9}) {
        SCOPED_TRACE(allowed);
        ThreadLimit limit(allowed);
        ASSERT_EQ(failing.say("LOADGEN 10"), HANDLED_OK);
        failing.replies();
        EXPECT_EQ(failing.say("INIT"), HANDLED_REPLIED);
        EXPECT_EQ(failing.replies(),
                  "530 Could not start load generator " + std::to_string(allowed) + " of 10: error code is " +
                      std::to_string(EAGAIN) + "\r\n");
        // The started generators are gone: joined, records released.
        EXPECT_EQ(failing.cs->run_state, CS_SETUP);
        EXPECT_EQ(active(failing.cs), 0);
        EXPECT_EQ(failing.cs->generators, nullptr);
        EXPECT_EQ(failing.cs->stop_flag, 0);
        EXPECT_FALSE(event_is_set(failing.cs->stop_event));
        EXPECT_EQ(settled_thread_count(threads_before), threads_before);
        // Each generator that started made its log file.
        for (int g = 0; g < 10; g++) {
            EXPECT_EQ(access(("log.cs1.gen" + std::to_string(g)).c_str(), F_OK) == 0, g < allowed) << g;
        }
        limit.lift();

        // The connection takes the next INIT as a fresh one.
        ASSERT_EQ(failing.say("LOADGEN 5"), HANDLED_OK);
        failing.replies();
        EXPECT_EQ(failing.say("INIT"), HANDLED_OK);
        EXPECT_EQ(failing.replies(), "200 OK\r\n");
        EXPECT_EQ(failing.cs->run_state, CS_SYNC);
        EXPECT_EQ(active(failing.cs), 5);
        EXPECT_EQ(failing.say("RESET"), HANDLED_OK);
        failing.replies();
        ASSERT_TRUE(wait_none_active(failing.cs));
        for (int g = 0; g < 10; g++) unlink(("log.cs1.gen" + std::to_string(g)).c_str());
    }

    // The other connection's generators went on waiting for their start.
    EXPECT_EQ(active(other.cs), 3);
    EXPECT_EQ(other.cs->run_state, CS_SYNC);
    end_generators(other.cs);
    EXPECT_TRUE(wait_none_active(other.cs));
}

// A run large enough for its generators to be fibers: a carrier thread that
// cannot start refuses INIT at the first generator, a fiber whose stack
// cannot be had at its own; the process, the connection and the other
// connection go on as when a generator's thread cannot start.
TEST(ThreadStart, AFailedCarrierOrFiberStartRefusesInitAndLeavesTheConnectionReady) {
    constexpr int GENERATORS = FIBER_RUN_GENERATORS + 44;
    const std::string of = " of " + std::to_string(GENERATORS) + ": error code is ";
    InWorkDir work;
    Connection other;
    Connection failing;
    failing.cs->id = 1;
    ASSERT_NO_FATAL_FAILURE(start_three_generators(other));
    const int threads_before = thread_count();

    struct Case {
        int threads_allowed;  // -1: no limit
        int stacks_allowed;
        std::string reply;
    };
    const Case cases[] = {
        {0, -1, "530 Could not start load generator 0" + of + std::to_string(EAGAIN) + "\r\n"},
        {-1, 0, "530 Could not start load generator 0" + of + std::to_string(ENOMEM) + "\r\n"},
        {-1, 150, "530 Could not start load generator 150" + of + std::to_string(ENOMEM) + "\r\n"},
        {-1, GENERATORS - 1,
         "530 Could not start load generator " + std::to_string(GENERATORS - 1) + of + std::to_string(ENOMEM) + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ThreadLimit limit(c.threads_allowed, c.stacks_allowed);
        ASSERT_EQ(failing.say("LOADGEN " + std::to_string(GENERATORS)), HANDLED_OK);
        failing.replies();
        EXPECT_EQ(failing.say("INIT"), HANDLED_REPLIED);
        EXPECT_EQ(failing.replies(), c.reply);
        EXPECT_EQ(failing.cs->run_state, CS_SETUP);
        EXPECT_EQ(active(failing.cs), 0);
        EXPECT_EQ(failing.cs->generators, nullptr);
        EXPECT_EQ(failing.cs->carriers, nullptr);
        EXPECT_EQ(failing.cs->stop_flag, 0);
        EXPECT_FALSE(event_is_set(failing.cs->stop_event));
        // The carriers are joined with the fibers they ran.
        EXPECT_EQ(settled_thread_count(threads_before), threads_before);
        limit.lift();

        ASSERT_EQ(failing.say("LOADGEN " + std::to_string(GENERATORS)), HANDLED_OK);
        failing.replies();
        EXPECT_EQ(failing.say("INIT"), HANDLED_OK);
        EXPECT_EQ(failing.replies(), "200 OK\r\n");
        EXPECT_EQ(failing.cs->run_state, CS_SYNC);
        EXPECT_EQ(active(failing.cs), GENERATORS);
        EXPECT_NE(failing.cs->carriers, nullptr);
        // Far fewer threads than generators: the carriers only.
        EXPECT_LE(thread_count(), threads_before + carrier_pool_size(failing.cs->carriers));
        EXPECT_EQ(failing.say("RESET"), HANDLED_OK);
        failing.replies();
        ASSERT_TRUE(wait_none_active(failing.cs));
        for (int g = 0; g < GENERATORS; g++) unlink(("log.cs1.gen" + std::to_string(g)).c_str());
    }
    EXPECT_EQ(active(other.cs), 3);
    EXPECT_EQ(other.cs->run_state, CS_SYNC);
    end_generators(other.cs);
    EXPECT_TRUE(wait_none_active(other.cs));
}
