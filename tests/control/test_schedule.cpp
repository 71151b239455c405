// The timed advance of run phases, with the run's start placed in the past.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "client_state.h"

namespace {

constexpr int64_t NONE_WAKE = INT32_MAX;

class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        config = ClientConfig{};
        config.deck_size = 4;
        clock_reset(&config.clock_base);
        cs = client_state_create(&config, -1);
        cs->state_mutex = CreateChild();
        cs->auto_advance = 1;
        cs->run_state = CS_RAMPUP;
        cs->next_state = CS_RUN;
        cs->advance_at_ms = cs->rampup_ms;  // 3000; run 5000, ramp-down 0
    }
    void TearDown() override { client_state_destroy(cs); }

    // Runs the advance as if `elapsed_ms` had passed since the run start;
    // returns the wake-up time relative to the run start (or NONE_WAKE).
    int64_t advance_at(int64_t elapsed_ms) {
        ClockReading now = clock_read();
        cs->run_start = now - elapsed_ms * (CLOCK_FREQUENCY / 1000);
        int64_t start_offset = clock_diff_ms(cs->run_start, config.clock_base);
        int64_t wake = NONE_WAKE;
        scheduled_advance(cs, &wake);
        return wake == NONE_WAKE ? NONE_WAKE : wake - start_offset;
    }
    std::string output() { return std::string(cs->output.data + cs->output.start, cs->output.len); }

    ClientConfig config;
    ClientState* cs = nullptr;
};

TEST_F(Schedule, PhasesFollowTheTimes) {
    struct Step {
        int64_t elapsed_ms;
        int32_t active;
        int32_t state;       // run_state afterwards
        int32_t next;        // next_state afterwards
        uint32_t at;         // advance_at_ms afterwards
        int64_t wake;        // relative to the run start
    };
    const std::vector<Step> steps = {
        {2900, 0, CS_RAMPUP, CS_RUN, 3000, 3000},
        {3100, 0, CS_RUN, CS_RAMPDOWN, 8000, 8000},
        // Ramp-down 0: RAMPDOWN and SHUTDOWN are entered together.
        {8100, 0, CS_SHUTDOWN, CS_RESULT, 8500, 8500},
        // RESULT waits for the generators; the passed time makes the wait
        // a short one.
        {8600, 1, CS_SHUTDOWN, CS_RESULT, 8500, 8500},
        {9700, 0, CS_RESULT, CS_NONE, 0, NONE_WAKE},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.elapsed_ms);
        cs->active_generators = s.active;
        int64_t wake = advance_at(s.elapsed_ms);
        EXPECT_EQ(cs->run_state, s.state);
        EXPECT_EQ(cs->next_state, s.next);
        EXPECT_EQ(cs->advance_at_ms, s.at);
        // The wake-up is computed from clock readings a moment apart.
        if (s.wake == NONE_WAKE) {
            EXPECT_EQ(wake, NONE_WAKE);
        } else {
            EXPECT_NEAR((double)wake, (double)s.wake, 5.0);
        }
    }
    EXPECT_EQ(output(), "") << "no WAITADV was held";
}

TEST_F(Schedule, HeldWaitIsAnsweredWhenItsStateIsReached) {
    cs->wait_state = CS_SHUTDOWN;
    cs->input_mode = 2;
    advance_at(3100);  // RUN: not yet
    EXPECT_EQ(cs->input_mode, 2);
    EXPECT_EQ(output(), "");
    advance_at(8100);  // RAMPDOWN and SHUTDOWN: answered once
    EXPECT_EQ(cs->wait_state, 0);
    EXPECT_EQ(cs->input_mode, 0);
    EXPECT_EQ(cs->rescan_input, 1);
    EXPECT_EQ(output(), "200 OK\n");
}

TEST_F(Schedule, RampDownTimeIsKept) {
    cs->rampdown_ms = 2000;
    cs->run_state = CS_RUN;
    cs->next_state = CS_RAMPDOWN;
    cs->advance_at_ms = 8000;
    advance_at(8100);
    EXPECT_EQ(cs->run_state, CS_RAMPDOWN);
    EXPECT_EQ(cs->next_state, CS_SHUTDOWN);
    EXPECT_EQ(cs->advance_at_ms, 10000u);
    advance_at(10100);
    EXPECT_EQ(cs->run_state, CS_SHUTDOWN);
    EXPECT_EQ(cs->advance_at_ms, 10500u);
}

}  // namespace

// Waking when the wake-up time the advance asked for has come (as the loop's
// timer does, to the millisecond) must find the phase due: a wake-up on the
// due millisecond itself would see it not yet passed and fall back to a
// one-second wait.
TEST_F(Schedule, WakingAtTheAskedTimeEntersThePhase) {
    cs->rampup_ms = 200;
    cs->advance_at_ms = 200;
    for (int round = 0; round < 5; round++) {
        cs->run_state = CS_RAMPUP;
        cs->next_state = CS_RUN;
        cs->advance_at_ms = cs->rampup_ms;
        cs->run_start = clock_read();
        int64_t wake = NONE_WAKE;
        scheduled_advance(cs, &wake);
        ASSERT_NE(wake, NONE_WAKE);
        EXPECT_EQ(cs->run_state, CS_RAMPUP);
        while (clock_diff_ms(clock_read(), config.clock_base) < wake) sleep_ms(1);
        int64_t again = NONE_WAKE;
        scheduled_advance(cs, &again);
        EXPECT_EQ(cs->run_state, CS_RUN) << "round " << round;
    }
}
