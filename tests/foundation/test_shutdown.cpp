// Shutdown signalling: the control events, signal_shutdown and the console
// break handler.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "abstract.h"
#include "client.h"
#include "service.h"
#include "util.h"

namespace {

// The objects are process-wide and made once per test program run; every
// test here runs in a program of its own (one ctest entry each), and the
// death tests in children.
void create_events_once(ClientConfig* config) {
    // An existing MC_ProgramShutdownEvent means creation is skipped, and the config passed in then
    // keeps its null listen_event. A failed ASSERT_TRUE returns from this helper only, so the
    // calling test carries on.
    if (!MC_ProgramShutdownEvent) {
        ASSERT_TRUE(create_control_events(config));
    }
}

TEST(ControlEvents, CreatedUnsignalledAndTheCreatorsStopEvent) {
    static ClientConfig config{};
    // create_control_events also writes this thread's stop_event, so the whole context is copied
    // first and put back at the end.
    ThreadContext saved = *thread_context();
    create_events_once(&config);
    EXPECT_NE(MC_ProgramShutdownEvent, nullptr);
    EXPECT_NE(MC_WaitTimer, nullptr);
    EXPECT_NE(config.listen_event, nullptr);
    EXPECT_EQ(thread_context()->stop_event, MC_ProgramShutdownEvent);
    EXPECT_FALSE(event_is_set(MC_ProgramShutdownEvent));
    *thread_context() = saved;
}

TEST(ControlEvents, ARequestBeforeTheWaitIsNotLost) {
    static ClientConfig config{};
    create_events_once(&config);
    // The flag is process-wide; clearing it first means the 1 seen below can only come from
    // signal_shutdown.
    shutdown_requested = 0;
    // The request comes between the loop's test of the flag and its wait.
    signal_shutdown();
    EXPECT_EQ(shutdown_requested, 1);
    static WaitSet set;
    waitset_clear(&set);
    int slot = waitset_add_event(&set, MC_ProgramShutdownEvent);
    ClockReading before = clock_read();
    EXPECT_EQ(waitset_wait(&set, 10000), 1);
    EXPECT_TRUE(waitset_ready(&set, slot) & WAIT_READ);
    // The wait may last 10000 ms, so a result under 5000 ms shows it was ended by the event
    // already set and not by running out.
    EXPECT_LT(clock_diff_ms(clock_read(), before), 5000);
    // It stays signalled until the loop resets it: no pulse to miss.
    EXPECT_TRUE(event_is_set(MC_ProgramShutdownEvent));
    event_reset(MC_ProgramShutdownEvent);
    // A zero timeout only polls: once the event is reset, the same set reports 0 ready entries.
    EXPECT_EQ(waitset_wait(&set, 0), 0);
    shutdown_requested = 0;
}

TEST(ControlEvents, AWaitingLoopIsWokenFromAnotherThread) {
    static ClientConfig config{};
    create_events_once(&config);
    shutdown_requested = 0;
    event_reset(MC_ProgramShutdownEvent);
    Thread* t = create_thread(
        [](void*) -> void* {
            // The delay gives the main thread time to enter its wait first. The order isn't
            // guaranteed, but the event stays set, so the wait returns 1 either way.
            sleep_ms(100);
            signal_shutdown();
            return nullptr;
        },
        nullptr);
    static WaitSet set;
    waitset_clear(&set);
    waitset_add_event(&set, MC_ProgramShutdownEvent);
    EXPECT_EQ(waitset_wait(&set, 10000), 1);
    EXPECT_EQ(shutdown_requested, 1);  // set before the event
    thread_close(t);
    event_reset(MC_ProgramShutdownEvent);
    shutdown_requested = 0;
}

TEST(ControlEventsDeath, CreationFailureIsReported) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The limit is lowered in the child only. Descriptors already open, stderr among them, keep
    // working, so the message can still be matched; a new one fails with EMFILE, 24 or 0x18.
    // Status 1 needs both a false return and a null event.
    EXPECT_EXIT(
        {
            // No descriptor left for the event.
            struct rlimit none;
            getrlimit(RLIMIT_NOFILE, &none);
            none.rlim_cur = 0;
            setrlimit(RLIMIT_NOFILE, &none);
            static ClientConfig config;
            bool ok = create_control_events(&config);
            _exit(!ok && !MC_ProgramShutdownEvent ? 1 : 2);
        },
        ::testing::ExitedWithCode(1),
        "Unable to create MC_ProgramShutdownEvent event - Too many open files \\(0x18\\)\n");
}

// ---- console break --------------------------------------------------------------

class BreakSignal : public ::testing::TestWithParam<int> {};

TEST_P(BreakSignal, LogsAndRequestsShutdown) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const int sig = GetParam();
    // The exit status names the failed step: 3 creation, 4 the first wait, 5 the flag, 6 the
    // second wait, 7 the flag after the second break. Resetting the event in between makes the
    // second wait depend on the second signal.
    EXPECT_EXIT(
        {
            static ClientConfig config{};
            if (!create_control_events(&config)) _exit(3);
            install_console_break_handler();
            kill(getpid(), sig);
            if (!event_wait(MC_ProgramShutdownEvent, 10000)) _exit(4);
            if (shutdown_requested != 1) _exit(5);
            // A second break while winding down changes nothing.
            event_reset(MC_ProgramShutdownEvent);
            kill(getpid(), sig);
            if (!event_wait(MC_ProgramShutdownEvent, 10000)) _exit(6);
            _exit(shutdown_requested == 1 ? 0 : 7);
        },
        ::testing::ExitedWithCode(0), "BREAK received, stopping client\\.\n.*BREAK received, stopping client\\.\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Every value but SIGINT is named Terminate, so a third signal needs
                             // its own name here: duplicate test names are rejected.
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

TEST(BreakSignalDeath, HangupKeepsItsDefaultAction) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // SIGHUP must end the child during the sleep; reaching _exit(0) would be a normal exit and
    // fail KilledBySignal.
    EXPECT_EXIT(
        {
            static ClientConfig config{};
            if (!create_control_events(&config)) _exit(3);
            install_console_break_handler();
            kill(getpid(), SIGHUP);
            sleep_ms(5000);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
