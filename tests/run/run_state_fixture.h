// A connection record in the process of the test, with the command
// handlers registered: command lines go through the tokenizer and the
// dispatcher, replies are read back from the connection's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client.h"
#include "client_state.h"
#include "command_line.h"
#include "load.h"
#include "load_generate.h"
#include "parse.h"
#include "results_report.h"
#include "util.h"

namespace runtest {

inline void register_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_parse_handlers();
        register_load_handlers();
    });
}

struct StateFixture {
    ClientConfig config{};
    ClientState* cs = nullptr;

    StateFixture() {
        register_handlers_once();
        config.deck_size = 100;
        config.deck_cache_size = 10;
        cs = client_state_create(&config, -1);
        thread_context()->reply_sink = &cs->output;
    }
    ~StateFixture() {
        thread_context()->reply_sink = nullptr;
        client_state_destroy(cs);
    }
    StateFixture(const StateFixture&) = delete;
    StateFixture& operator=(const StateFixture&) = delete;

    int32_t command(const std::string& line) { return run_command_line(cs, line); }
    // Everything written to the connection so far; the output is emptied.
    std::string replies() { return take_replies(cs); }
};

}  // namespace runtest
