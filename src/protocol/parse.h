// The command registry and dispatcher of the control protocol, and the
// handlers of the settings, run-state and file commands.
#pragma once

#include <cstdint>

struct ClientState;

// A tokenised command line; token[count] is always null.
struct CommandTokens {
    int32_t count;
    char** token;
};

typedef int32_t (*CommandHandler)(CommandTokens* tokens, ClientState* cs);

// Handler result codes.
enum : int32_t {
    NOT_MINE = 0,
    HANDLED_OK = 1,
    HANDLED_REPLIED = 2,
    USAGE_SHOWN = 3,
    HANDLED_DEFERRED = 4,
};

void add_request_handler(CommandHandler handler);
int register_parse_handlers();
int register_load_handlers();     // lives with the workload commands
int tokenize_command(const char* line, CommandTokens** out);
int free_command_tokens(CommandTokens* tokens);
int32_t dispatch_command(CommandTokens* tokens, ClientState* cs);
int32_t match_command(CommandTokens* tokens, ClientState* cs, const char* keyword,
                      int32_t expected_count, const char* usage_text);

// Run state names, indexed by state value 0..8.
extern const char* const run_state_names[9];

// ---- handlers registered by register_parse_handlers ------------------------
int32_t parse_autoadv(CommandTokens* tokens, ClientState* cs);
int32_t parse_client(CommandTokens* tokens, ClientState* cs);
int32_t parse_clientnum(CommandTokens* tokens, ClientState* cs);
int32_t parse_dorampdown(CommandTokens* tokens, ClientState* cs);
int32_t parse_dorampup(CommandTokens* tokens, ClientState* cs);
int32_t parse_dorun(CommandTokens* tokens, ClientState* cs);
int32_t parse_doshutdown(CommandTokens* tokens, ClientState* cs);
int32_t parse_help(CommandTokens* tokens, ClientState* cs);
int32_t parse_init(CommandTokens* tokens, ClientState* cs);
int32_t parse_loadgen(CommandTokens* tokens, ClientState* cs);
int32_t parse_query(CommandTokens* tokens, ClientState* cs);
int32_t parse_quit(CommandTokens* tokens, ClientState* cs);
int32_t parse_rampdown(CommandTokens* tokens, ClientState* cs);
int32_t parse_rampup(CommandTokens* tokens, ClientState* cs);
int32_t parse_reset(CommandTokens* tokens, ClientState* cs);
int32_t parse_restart(CommandTokens* tokens, ClientState* cs);
int32_t parse_result(CommandTokens* tokens, ClientState* cs);
int32_t parse_run(CommandTokens* tokens, ClientState* cs);
int32_t parse_server(CommandTokens* tokens, ClientState* cs);
int32_t parse_waitadv(CommandTokens* tokens, ClientState* cs);
int32_t parse_writefile(CommandTokens* tokens, ClientState* cs);
int32_t parse_readfile(CommandTokens* tokens, ClientState* cs);
int32_t parse_srandom(CommandTokens* tokens, ClientState* cs);
int32_t parse_terminate(CommandTokens* tokens, ClientState* cs);
int32_t parse_abortive_close(CommandTokens* tokens, ClientState* cs);
int32_t parse_httpproto(CommandTokens* tokens, ClientState* cs);
// TLSPROTO (parse_tls.cpp); registered first, so HELP lists it last.
int32_t parse_tlsproto(CommandTokens* tokens, ClientState* cs);
// INIT: the TLSPROTO setting becomes the setting of the run it starts.
void tls_setting_take_effect(ClientState* cs);
// PING and FETCHURL live with the diagnostics (diagnostics.h).
