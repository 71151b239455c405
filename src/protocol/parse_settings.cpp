// The settings commands of a control connection: run parameters, QUERY, and
// the connection-level commands RESET, RESTART, RESULT, QUIT and TERMINATE.
#include "parse.h"

#include <cstdlib>
#include <cstring>

#include "client_state.h"
#include "random.h"
#include "service.h"
#include "util.h"

// CLIENT and SERVER: copies a name of at most 255 characters.
static int32_t set_name(ClientState* cs, char* field, const char* value) {
    if (strlen(value) > (size_t)(CLIENT_NAME_SIZE - 1)) {
        buf_printf(&cs->output, "401 ERROR: STRING TOO LONG: %d character maximum\r\n", CLIENT_NAME_SIZE);
        return HANDLED_REPLIED;
    }
    strcpy(field, value);
    return HANDLED_OK;
}

// Seconds to milliseconds in 32 bits (a product that does not fit wraps).
static uint32_t seconds_to_ms(const char* text) { return (uint32_t)atoi(text) * 1000u; }

int32_t parse_client(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "CLIENT", 2, "CLIENT [name]");
    if (r != HANDLED_OK) return r;
    return set_name(cs, cs->client_name, tokens->token[1]);
}

int32_t parse_server(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "SERVER", 2, "SERVER [name]");
    if (r != HANDLED_OK) return r;
    return set_name(cs, cs->server_name, tokens->token[1]);
}

int32_t parse_clientnum(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "CLIENTNUM", 2, "CLIENTNUM [number]");
    if (r != HANDLED_OK) return r;
    cs->client_num = atoi(tokens->token[1]);
    cs->last_ad = -1;  // the next request computes a fresh advertisement number
    return HANDLED_OK;
}

int32_t parse_httpproto(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "HTTPPROTO", 2, "HTTPPROTO [level*10]");
    if (r != HANDLED_OK) return r;
    cs->http_level = atoi(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_rampup(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RAMPUP", 2, "RAMPUP [time]");
    if (r != HANDLED_OK) return r;
    cs->rampup_ms = seconds_to_ms(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_run(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RUN", 2, "RUN [time]");
    if (r != HANDLED_OK) return r;
    cs->run_ms = seconds_to_ms(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_rampdown(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RAMPDOWN", 2, "RAMPDOWN [time]");
    if (r != HANDLED_OK) return r;
    cs->rampdown_ms = seconds_to_ms(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_loadgen(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "LOADGEN", 2, "LOADGEN [num]");
    if (r != HANDLED_OK) return r;
    cs->generator_count = atoi(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_autoadv(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "AUTOADV", 2, "AUTOADV [num]");
    if (r != HANDLED_OK) return r;
    cs->auto_advance = atoi(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_abortive_close(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "ABORTIVE_CLOSE", 2, "ABORTIVE_CLOSE [num]");
    if (r != HANDLED_OK) return r;
    cs->abortive_close = atoi(tokens->token[1]);
    return HANDLED_OK;
}

int32_t parse_srandom(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "SRANDOM", 2, "SRANDOM [int]");
    if (r != HANDLED_OK) return r;
    cs->random_seed = atoi(tokens->token[1]);
    // The URL lists of workload files are drawn from the same seed.
    random_set_seed(&g_workload_file_seed, cs->random_seed);
    return HANDLED_OK;
}

int32_t parse_query(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "QUERY", 1, "QUERY");
    if (r != HANDLED_OK) return r;
    OutputBuffer* out = &cs->output;
    int32_t state = cs->run_state;
    const char* state_name = (state >= 0 && state <= CS_NONE) ? run_state_names[state] : "UNKNOWN";
    // The counts are shown as unsigned 32-bit values.
    buf_printf(out, "Client Name:     %s\r\n", cs->client_name);
    buf_printf(out, "Server Name:     %s\r\n", cs->server_name);
    buf_printf(out, "Rampup Time:     %lu\r\n", (unsigned long)(cs->rampup_ms / 1000u));
    buf_printf(out, "Run Time:        %lu\r\n", (unsigned long)(cs->run_ms / 1000u));
    buf_printf(out, "Rampdown Time:   %lu\r\n", (unsigned long)(cs->rampdown_ms / 1000u));
    buf_printf(out, "Load Generators: %lu\r\n", (unsigned long)(uint32_t)cs->generator_count);
    buf_printf(out, "Load:            %f\r\n", cs->load.load_value);
    buf_printf(out, "State:           %s\r\n", state_name);
    buf_printf(out, "Auto Advance:    %d\r\n", cs->auto_advance);
    buf_printf(out, "Active LGs:      %lu\r\n", (unsigned long)(uint32_t)cs->active_generators);
    return HANDLED_OK;
}

int32_t parse_reset(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RESET", 1, "RESET");
    if (r != HANDLED_OK) return r;
    if (cs->state_mutex) {
        ChildLockGuard guard(cs->state_mutex);
        cs->run_state = CS_SETUP;
    } else {
        cs->run_state = CS_SETUP;  // no generator exists before the first INIT
    }
    return HANDLED_OK;
}

int32_t parse_restart(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RESTART", 1, "RESTART");
    if (r != HANDLED_OK) return r;
    buf_printf(&cs->output, "RESTART not implemented yet\r\n");
    return HANDLED_REPLIED;
}

int32_t parse_result(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RESULT", 1, "RESULT");
    if (r != HANDLED_OK) return r;
    buf_printf(&cs->output, "foobarbaz\n");
    return HANDLED_OK;
}

int32_t parse_quit(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "QUIT", 1, "QUIT");
    if (r != HANDLED_OK) return r;
    cs->close_after_send = 1;
    return HANDLED_OK;
}

int32_t parse_terminate(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "TERMINATE", 1, "TERMINATE");
    if (r != HANDLED_OK) return r;
    log_printf(LOG_CONTROL, "Terminate command received.  Will try to shut down\n");
    signal_shutdown();
    cs->close_after_send = 1;
    return HANDLED_OK;
}
