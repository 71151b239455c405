// The settings commands of a control connection: run parameters, QUERY, and
// the connection-level commands RESET, RESTART, RESULT, QUIT and TERMINATE.
#include "parse.h"

#include <cstdlib>
#include <cstring>

#include "abstract.h"
#include "client_state.h"
#include "load_generate.h"
#include "random.h"
#include "service_signal.h"
#include "util.h"

// The common forms of the settings commands.  Each checks its keyword and
// argument count first and returns that result unless the command is its
// own; in help mode (no tokens) only the usage line is written.

// CLIENT and SERVER: copies a name of at most 255 characters.
static int32_t name_setting(CommandTokens* tokens, ClientState* cs, const char* keyword, const char* usage,
                            char* field) {
    int32_t r = match_command(tokens, cs, keyword, 2, usage);
    if (r != HANDLED_OK) return r;
    const char* value = tokens->token[1];
    if (strlen(value) > (size_t)(CLIENT_NAME_SIZE - 1)) {
        buf_printf(&cs->output, "401 ERROR: STRING TOO LONG: %d character maximum\r\n", CLIENT_NAME_SIZE);
        return HANDLED_REPLIED;
    }
    strcpy(field, value);
    return HANDLED_OK;
}

// An integer read the C way (text without a leading number is 0).
static int32_t integer_setting(CommandTokens* tokens, ClientState* cs, const char* keyword, const char* usage,
                               int32_t* field) {
    int32_t r = match_command(tokens, cs, keyword, 2, usage);
    if (r == HANDLED_OK) *field = atoi(tokens->token[1]);
    return r;
}

// Seconds kept as milliseconds, in 32 bits (a product that does not fit
// wraps).
static int32_t seconds_setting(CommandTokens* tokens, ClientState* cs, const char* keyword, const char* usage,
                               uint32_t* field_ms) {
    int32_t r = match_command(tokens, cs, keyword, 2, usage);
    if (r == HANDLED_OK) *field_ms = (uint32_t)atoi(tokens->token[1]) * 1000u;
    return r;
}

int32_t parse_client(CommandTokens* tokens, ClientState* cs) {
    return name_setting(tokens, cs, "CLIENT", "CLIENT [name]", cs->client_name);
}

int32_t parse_server(CommandTokens* tokens, ClientState* cs) {
    return name_setting(tokens, cs, "SERVER", "SERVER [name]", cs->server_name);
}

int32_t parse_clientnum(CommandTokens* tokens, ClientState* cs) {
    int32_t r = integer_setting(tokens, cs, "CLIENTNUM", "CLIENTNUM [number]", &cs->client_num);
    if (r == HANDLED_OK) cs_word_store(&cs->last_ad, -1);  // the next request computes a fresh advertisement number
    return r;
}

int32_t parse_httpproto(CommandTokens* tokens, ClientState* cs) {
    return integer_setting(tokens, cs, "HTTPPROTO", "HTTPPROTO [level*10]", &cs->http_level);
}

int32_t parse_rampup(CommandTokens* tokens, ClientState* cs) {
    return seconds_setting(tokens, cs, "RAMPUP", "RAMPUP [time]", &cs->rampup_ms);
}

int32_t parse_run(CommandTokens* tokens, ClientState* cs) {
    return seconds_setting(tokens, cs, "RUN", "RUN [time]", &cs->run_ms);
}

int32_t parse_rampdown(CommandTokens* tokens, ClientState* cs) {
    return seconds_setting(tokens, cs, "RAMPDOWN", "RAMPDOWN [time]", &cs->rampdown_ms);
}

int32_t parse_loadgen(CommandTokens* tokens, ClientState* cs) {
    return integer_setting(tokens, cs, "LOADGEN", "LOADGEN [num]", &cs->generator_count);
}

int32_t parse_autoadv(CommandTokens* tokens, ClientState* cs) {
    return integer_setting(tokens, cs, "AUTOADV", "AUTOADV [num]", &cs->auto_advance);
}

int32_t parse_abortive_close(CommandTokens* tokens, ClientState* cs) {
    return integer_setting(tokens, cs, "ABORTIVE_CLOSE", "ABORTIVE_CLOSE [num]", &cs->abortive_close);
}

int32_t parse_srandom(CommandTokens* tokens, ClientState* cs) {
    int32_t r = integer_setting(tokens, cs, "SRANDOM", "SRANDOM [int]", &cs->random_seed);
    // The URL lists of workload files are drawn from the same seed.
    if (r == HANDLED_OK) random_set_seed(&g_workload_file_seed, cs->random_seed);
    return r;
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
    buf_printf(out, "Active LGs:      %lu\r\n", (unsigned long)(uint32_t)cs_word_load(&cs->active_generators));
    return HANDLED_OK;
}

// RESET answers once the generators of the run it ends have ended, so that
// the manager's next command (an INIT above all) finds the run over
// whatever the threads' timing.  They stop at once on the stop event; the
// wait is bounded all the same, and INIT refuses to start beside a
// generator that outlasts it.
constexpr double RESET_WAIT_LIMIT_MS = 5000.0;
constexpr int RESET_WAIT_STEP_MS = 5;

static void wait_until_generators_ended(ClientState* cs) {
    const double deadline = clock_now_ms() + RESET_WAIT_LIMIT_MS;
    for (;;) {
        int32_t active;
        {
            ChildLockGuard guard(cs->state_mutex);
            active = cs->active_generators;
        }
        if (active <= 0) return;
        if (clock_now_ms() >= deadline) {
            log_printf(LOG_CONTROL, "RESET: %d load generators still active\n", active);
            return;
        }
        sleep_ms(RESET_WAIT_STEP_MS);
    }
}

int32_t parse_reset(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "RESET", 1, "RESET");
    if (r != HANDLED_OK) return r;
    if (cs->state_mutex) {
        {
            ChildLockGuard guard(cs->state_mutex);
            cs_word_store(&cs->run_state, CS_SETUP);
            // Generators of the run end after their current operation; one
            // waiting on a silent server is stopped now instead of never.
            stop_generators(cs, false);
        }
        open_start_gate(cs);  // generators still waiting for the start look again now
        wait_until_generators_ended(cs);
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
