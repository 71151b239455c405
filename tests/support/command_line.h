// Drives a connection record the way the control connection does: one command
// line through the tokenizer and the dispatcher, and the replies it wrote read
// back from the connection's output.
#pragma once

#include <cstdint>
#include <string>

#include "client_state.h"
#include "parse.h"

// Runs one command line; returns the handler's result (-1: no token).
inline int32_t run_command_line(ClientState* cs, const std::string& line) {
    CommandTokens* tokens = nullptr;
    if (tokenize_command((line + "\n").c_str(), &tokens) == 0) return -1;
    int32_t r = dispatch_command(tokens, cs);
    free_command_tokens(tokens);
    return r;
}

// Everything written to the connection so far; the output is emptied.
inline std::string take_replies(ClientState* cs) {
    std::string s(cs->output.data + cs->output.start, cs->output.len);
    cs->output.start = 0;
    cs->output.len = 0;
    return s;
}
