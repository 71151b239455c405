// A connection record in the test's own process, made as the control loop
// makes one: the command handlers registered, the record with the deck
// sizes of -s and -S, its output the thread's reply sink.  Command lines go
// through the tokenizer and the dispatcher; replies are read back from the
// connection's output.
#pragma once

#include <cstdint>
#include <string>

#include "client_config.h"
#include "client_state.h"
#include "command_line.h"
#include "handlers.h"
#include "util.h"

struct TestConnection {
    ClientConfig config{};
    ClientState* cs = nullptr;

    explicit TestConnection(int32_t deck_size = 100, int32_t cache_size = 10, int sock = -1) {
        register_all_handlers_once();
        config.deck_size = deck_size;
        config.deck_cache_size = cache_size;
        cs = client_state_create(&config, sock);
        thread_context()->reply_sink = &cs->output;
    }
    ~TestConnection() {
        thread_context()->reply_sink = nullptr;
        client_state_destroy(cs);
    }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    // Runs one command line; returns the handler's result (-1: no token).
    int32_t command(const std::string& line) { return run_command_line(cs, line); }
    // Everything written to the connection so far; the output is emptied.
    std::string replies() { return take_replies(cs); }
};
