// Command registry, tokenizer, dispatcher and HELP.
#include "parse.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client_state.h"
#include "diagnostics.h"
#include "load.h"
#include "results_report.h"
#include "stats_command.h"
#include "util.h"

// Turns a line of the control protocol into a handler call and a reply. The registration functions
// fill a linked list, tokenize_command splits a line into heap-allocated tokens, and
// dispatch_command offers them to the handlers in list order until one claims them. Handlers such
// as parse_help call match_command first to compare the keyword and check the argument count. The
// list must be filled before the first dispatch. The state names are looked up by position, so
// their order has to follow the state values.
const char* const run_state_names[9] = {
    "ERROR", "SETUP", "SYNC", "RAMPUP", "RUN", "RAMPDOWN", "SHUTDOWN", "RESULT", "NONE",
};

struct HandlerNode {
    HandlerNode* next;
    CommandHandler handler;
};

static HandlerNode* handler_list = nullptr;

// Pushes at the head, so the handler registered last is asked first and listed first by HELP.
// Duplicates are not filtered: a handler added twice shows its usage twice.
void add_request_handler(CommandHandler handler) {
    HandlerNode* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
    if (!node) fatal_printf("add_request_handler: failed to malloc %d bytes\r\n", (int)sizeof(HandlerNode));
    node->handler = handler;
    node->next = handler_list;
    handler_list = node;
}

int register_parse_handlers() {
    // Commands added after the original ones: registered first, the newest
    // first, so that HELP lists them after the 32 in the order they came.
    add_request_handler(parse_stats);
    add_request_handler(parse_tlsproto);
    add_request_handler(parse_autoadv);
    add_request_handler(parse_client);
    add_request_handler(parse_clientnum);
    add_request_handler(parse_dorampdown);
    add_request_handler(parse_dorampup);
    add_request_handler(parse_dorun);
    add_request_handler(parse_doshutdown);
    add_request_handler(parse_help);
    add_request_handler(parse_init);
    add_request_handler(parse_loadgen);
    add_request_handler(parse_query);
    add_request_handler(parse_quit);
    add_request_handler(parse_rampdown);
    add_request_handler(parse_rampup);
    add_request_handler(parse_reset);
    add_request_handler(parse_restart);
    add_request_handler(parse_result);
    add_request_handler(parse_run);
    add_request_handler(parse_server);
    add_request_handler(parse_waitadv);
    add_request_handler(parse_writefile);
    add_request_handler(parse_readfile);
    add_request_handler(parse_srandom);
    add_request_handler(parse_terminate);
    add_request_handler(parse_abortive_close);
    add_request_handler(parse_httpproto);
    add_request_handler(parse_ping);
    add_request_handler(parse_fetchurl);
    return 0;
}

static void* alloc_or_die(size_t size) {
    void* p = malloc(size);
    if (!p) fatal_printf("Error allocating %d bytes\r\n", (int)size);
    return p;
}

static bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns the token count and hands the list to the caller, who releases it with
// free_command_tokens. A blank line gives 0 and a null *out. Reading stops at the first newline or
// null byte.
int tokenize_command(const char* line, CommandTokens** out) {
    *out = nullptr;
    size_t n = 0;
    while (line[n] != '\n' && line[n] != '\0') n++;
    if (n == 0) return 0;

    // Tokens need a separator between them, so n characters hold at most (n + 1) / 2: "a b c" has
    // n = 5 and 3 tokens. The extra slot allocated below takes the closing null.
    size_t max_tokens = (n + 1) / 2;
    CommandTokens* list = static_cast<CommandTokens*>(alloc_or_die(sizeof(CommandTokens)));
    list->token = static_cast<char**>(alloc_or_die((max_tokens + 1) * sizeof(char*)));
    int32_t count = 0;
    const char* p = line;
    while (*p != '\n' && *p != '\0') {
        size_t b = 0;
        while (p[b] != '\0' && !is_separator(p[b])) b++;
        if (b > 0) {
            // Quotes do not protect blanks, as the token was already cut at the first separator:
            // "a b" in quotes becomes two tokens, each keeping its one quote.
            char* token = static_cast<char*>(alloc_or_die(b + 1));
            // A single '"' both begins and ends with a quote: kept as it is.
            if (b >= 2 && p[0] == '"' && p[b - 1] == '"') {
                memcpy(token, p + 1, b - 2);
                token[b - 2] = '\0';
            } else {
                memcpy(token, p, b);
                token[b] = '\0';
            }
            list->token[count++] = token;
            p += b;
        }
        while (*p == ' ' || *p == '\t' || *p == '\r') p++;
    }
    list->token[count] = nullptr;
    if (count == 0) {
        free(list->token);
        free(list);
        return 0;
    }
    list->count = count;
    *out = list;
    return count;
}

int free_command_tokens(CommandTokens* tokens) {
    if (!tokens) return 0;
    for (int32_t i = tokens->count - 1; i >= 0; i--) free(tokens->token[i]);
    free(tokens->token);
    free(tokens);
    return 0;
}

int32_t dispatch_command(CommandTokens* tokens, ClientState* cs) {
    for (HandlerNode* node = handler_list; node; node = node->next) {
        int32_t r = node->handler(tokens, cs);
        if (r == HANDLED_OK) {
            log_printf(LOG_REPLY, "200 OK\r\n");
            return 1;
        }
        // The other codes mean the handler has replied or will do so later, so no status line is
        // added here.
        if (r != NOT_MINE) return r;
    }
    log_printf(LOG_REPLY | LOG_WARN, "401 ERROR: UNKNOWN COMMAND\r\n");
    return 1;
}

// HANDLED_OK here only tells the handler to go on. expected_count includes the keyword, so a
// command with one argument passes 2, and 0 accepts any count.
int32_t match_command(CommandTokens* tokens, ClientState* cs, const char* keyword, int32_t expected_count,
                      const char* usage_text) {
    if (!tokens) {
        buf_printf(&cs->output, "%s\r\n", usage_text);
        return USAGE_SHOWN;
    }
    if (strcasecmp(tokens->token[0], keyword) != 0) return NOT_MINE;
    if (expected_count == 0 || expected_count == tokens->count) return HANDLED_OK;
    buf_printf(&cs->output, "400 USAGE: %s\r\n", usage_text);
    return HANDLED_REPLIED;
}

int32_t parse_help(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "HELP", 1, "HELP");
    if (r != HANDLED_OK) return r;
    // Null tokens make match_command print the usage and return USAGE_SHOWN, so parse_help can
    // call itself here without recursing further. Every registered handler must therefore leave
    // tokens alone until match_command has returned HANDLED_OK.
    for (HandlerNode* node = handler_list; node; node = node->next) node->handler(nullptr, cs);
    return HANDLED_OK;
}
