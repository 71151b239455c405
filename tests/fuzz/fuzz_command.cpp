// Command lines through the tokenizer and the dispatcher against a fresh
// connection record.  Every handler is reached (INIT, PING, FETCHURL and
// TERMINATE only up to their keyword and argument check, see
// fuzz_support.h).  The input is a sequence of lines.
#include "fuzz_support.h"

namespace {

bool ends_with(const OutputBuffer& out, const char* text) {
    size_t n = strlen(text);
    return out.len >= n && memcmp(out.data + out.start + out.len - n, text, n) == 0;
}

void check_tokens(const CommandTokens* t, const std::string& line, int count) {
    if (count != t->count || count < 1) abort();
    if ((size_t)count > (line.size() + 1) / 2) abort();
    for (int i = 0; i < count; i++) {
        for (const char* p = t->token[i]; *p; p++) {
            if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') abort();
        }
    }
    if (t->token[count] != nullptr) abort();
}

// Lets a reply that continues as the output drains run to its end, the
// output being drained (dropped) in between.
void finish_continuation(ClientState* cs) {
    for (int rounds = 0; cs->output_continuation && rounds < 100000; rounds++) {
        cs->output.len = 0;
        cs->output.start = 0;
        if (cs->output_continuation(cs) == 0) {
            cs->output_continuation = nullptr;
            cs->continuation_state = nullptr;
            cs->continuation_cancel = nullptr;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_process();
    fuzz::register_handlers();
    ClientState* cs = client_state_create(fuzz::config(), -1);
    thread_context()->reply_sink = &cs->output;
    bool wrote_files = false;
    for (const std::string& piece : fuzz::split(data, size, '\n')) {
        std::string line = piece + "\n";
        CommandTokens* tokens = nullptr;
        int count = tokenize_command(line.c_str(), &tokens);
        if (count <= 0) {
            if (tokens) abort();
            continue;
        }
        check_tokens(tokens, piece, count);
        if (strcasecmp(tokens->token[0], "WRITEFILE") == 0) wrote_files = true;
        cs->output.len = 0;
        cs->output.start = 0;
        int32_t r = dispatch_command(tokens, cs);
        free_command_tokens(tokens);
        if (r < 1 || r > 4 || r == USAGE_SHOWN) abort();
        if (r == HANDLED_OK && !ends_with(cs->output, "200 OK\r\n") &&
            !ends_with(cs->output, "401 ERROR: UNKNOWN COMMAND\r\n")) {
            abort();
        }
        finish_continuation(cs);
        // What the input loop does for a WRITEFILE: here the data never comes.
        if (cs->input_mode == 1) {
            if (cs->write_fd >= 0) close(cs->write_fd);
            cs->write_fd = -1;
            cs->input_mode = 0;
        }
    }
    thread_context()->reply_sink = nullptr;
    client_state_destroy(cs);
    if (wrote_files) fuzz::clean_work_dir();
    return 0;
}
