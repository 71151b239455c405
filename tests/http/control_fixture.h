// The control thread's side of a diagnostic command in the tests: one
// command line through the tokenizer and the dispatcher, on a connection
// record of its own, with its reply and what was logged meanwhile.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "abstract.h"
#include "client.h"
#include "client_state.h"
#include "parse.h"
#include "util.h"

namespace httptest {

// The control thread's side of one command line: the reply as the
// connection's output holds it, and what was logged meanwhile.
struct Control {
    ClientConfig config{};
    ClientState* cs = nullptr;
    Event* stop = event_create(true, false);
    FILE* log = tmpfile();

    Control() {
        static bool registered = false;
        if (!registered) {
            register_parse_handlers();
            registered = true;
        }
        cs = client_state_create(&config, -1);
        thread_context()->stop_event = stop;
        thread_context()->log_file = log;
        thread_context()->reply_sink = &cs->output;
    }
    ~Control() {
        thread_context()->reply_sink = nullptr;
        thread_context()->log_file = nullptr;
        thread_context()->stop_event = nullptr;
        client_state_destroy(cs);
        event_destroy(stop);
        fclose(log);
    }
    std::string command(const std::string& line) {
        cs->output.len = 0;
        cs->output.start = 0;
        CommandTokens* tokens = nullptr;
        if (tokenize_command((line + "\r\n").c_str(), &tokens) > 0) {
            dispatch_command(tokens, cs);
            free_command_tokens(tokens);
        }
        return std::string(cs->output.data + cs->output.start, cs->output.len);
    }
    std::string logged() {
        fflush(log);
        std::string out;
        rewind(log);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, log)) > 0) out.append(buf, n);
        return out;
    }
};

}  // namespace httptest
