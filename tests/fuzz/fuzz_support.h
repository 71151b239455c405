// What every fuzz target needs: a quiet process set-up, a private work
// directory, fresh connection records and splitting of the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "client.h"
#include "client_state.h"
#include "parse.h"
#include "util.h"

namespace fuzz {

// Removes every file the input made in the work directory.
inline void clean_work_dir() {
    DIR* d = opendir(".");
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlink(e->d_name);
    }
    closedir(d);
}

// A fatal message from outside input is a finding: abort so that the
// fuzzer records the input and the stack.
[[noreturn]] inline void fatal_is_finding(int) { abort(); }

inline ClientConfig* config() {
    static ClientConfig c{};
    return &c;
}

// Once per process: no log categories, fatal messages abort, and a private
// empty work directory as the current directory (the file commands write
// there).
inline void init_process() {
    static bool done = false;
    if (done) return;
    done = true;
    g_log_mask = 0;
    g_fatal_exit = fatal_is_finding;
    ClientConfig* c = config();
    c->deck_size = 100;
    c->deck_cache_size = 10;
    c->idle_timeout = -1;
    c->control_socket = -1;
    g_config = c;
    // In memory where there is such a file system: the targets write a file
    // for nearly every input.
    char shm[] = "/dev/shm/kestrane-fuzz-XXXXXX";
    char tmp[] = "/tmp/kestrane-fuzz-XXXXXX";
    char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir || chdir(dir) != 0) abort();
    static std::string made = dir;
    atexit([] {
        clean_work_dir();
        if (chdir("/") == 0) rmdir(made.c_str());
    });
}

// The input cut at every byte `sep` (the pieces keep no separator).
inline std::vector<std::string> split(const uint8_t* data, size_t size, char sep) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        if ((char)data[i] == sep) {
            out.emplace_back();
        } else {
            out.back().push_back((char)data[i]);
        }
    }
    return out;
}

// The commands a fuzz target must not carry out: INIT starts load
// generators that connect to a server, PING and FETCHURL reach the network,
// TERMINATE ends the process's control loop.  Their handlers are replaced by
// one that checks keyword and argument count like the real ones (so HELP
// and the usage replies stay as they are) and then does nothing.
inline int32_t neutral(CommandTokens* t, ClientState* cs, const char* keyword, int32_t count, const char* usage) {
    return match_command(t, cs, keyword, count, usage);
}
inline int32_t neutral_init(CommandTokens* t, ClientState* cs) { return neutral(t, cs, "INIT", 1, "INIT"); }
inline int32_t neutral_ping(CommandTokens* t, ClientState* cs) { return neutral(t, cs, "PING", 2, "PING host"); }
inline int32_t neutral_fetchurl(CommandTokens* t, ClientState* cs) {
    return neutral(t, cs, "FETCHURL", 2, "FETCHURL url");
}
inline int32_t neutral_terminate(CommandTokens* t, ClientState* cs) {
    return neutral(t, cs, "TERMINATE", 1, "TERMINATE");
}

// The handler list of the program in the program's order, with the four
// commands above neutralised.
inline void register_handlers() {
    static bool done = false;
    if (done) return;
    done = true;
    CommandHandler parse_handlers[] = {
        parse_autoadv,  parse_client,    parse_clientnum, parse_dorampdown, parse_dorampup,  parse_dorun,
        parse_doshutdown, parse_help,    neutral_init,    parse_loadgen,    parse_query,     parse_quit,
        parse_rampdown, parse_rampup,    parse_reset,     parse_restart,    parse_result,    parse_run,
        parse_server,   parse_waitadv,   parse_writefile, parse_readfile,   parse_srandom,   neutral_terminate,
        parse_abortive_close, parse_httpproto, neutral_ping, neutral_fetchurl,
    };
    for (CommandHandler h : parse_handlers) add_request_handler(h);
    register_load_handlers();
}

}  // namespace fuzz
