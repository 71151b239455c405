// TLSPROTO: the protocol version and cipher list of a connection's runs.
// Accepted in SETUP only; the context it makes is handed to the run at INIT.
#include "parse.h"

#include <cstring>
#include <openssl/err.h>

#include "HTTls.h"
#include "client_state.h"
#include "util.h"

static const char TLSPROTO_USAGE[] = "TLSPROTO [SSL3|TLS1.2|TLS1.3] [cipher list]";

// The longest part of an argument echoed in a refusal: the reply must fit the
// output's reserve whatever the manager sent.
constexpr int TLS_ECHO_MAX = 256;

int32_t parse_tlsproto(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "TLSPROTO", 0, TLSPROTO_USAGE);
    if (r != HANDLED_OK) return r;
    if (tokens->count != 2 && tokens->count != 3) {
        buf_printf(&cs->output, "400 USAGE: %s\r\n", TLSPROTO_USAGE);
        return HANDLED_REPLIED;
    }
    int32_t state = cs_word_load(&cs->run_state);
    if (state != CS_SETUP) {
        buf_printf(&cs->output, "550 TLSPROTO only in SETUP (state %s)\r\n",
                   run_state_names[state >= 0 && state <= CS_NONE ? state : CS_ERROR]);
        return HANDLED_REPLIED;
    }
    const char* name = tokens->token[1];
    int32_t version = HT_tls_version_number(name);
    if (version < 0) {
        buf_printf(&cs->output, "434 ERROR: UNKNOWN TLS VERSION: %.*s (SSL3, TLS1.2 or TLS1.3)\r\n", TLS_ECHO_MAX,
                   name);
        return HANDLED_REPLIED;
    }
    const char* ciphers = tokens->count == 3 ? tokens->token[2] : "";
    if (strlen(ciphers) > (size_t)(HT_TLS_CIPHERS_SIZE - 1)) {
        buf_printf(&cs->output, "436 ERROR: CIPHER LIST TOO LONG: %d character maximum\r\n", HT_TLS_CIPHERS_SIZE - 1);
        return HANDLED_REPLIED;
    }
    // SSL 3.0 with its default list is the process-wide context itself.
    SSL_CTX* ctx = nullptr;
    if (version != HT_TLS_SSL3 || ciphers[0]) {
        ERR_clear_error();
        ctx = HT_tls_context_new(version, ciphers);
        if (!ctx) {
            ERR_clear_error();
            buf_printf(&cs->output, "435 ERROR: CIPHER LIST REJECTED FOR %s: %.*s\r\n", HT_tls_version_name(version),
                       TLS_ECHO_MAX, ciphers);
            return HANDLED_REPLIED;
        }
    }
    SSL_CTX_free(cs->tls_ctx);
    cs->tls_ctx = ctx;
    cs->tls_version = version;
    memcpy(cs->tls_ciphers, ciphers, strlen(ciphers) + 1);
    return HANDLED_OK;
}

void tls_setting_take_effect(ClientState* cs) {
    SSL_CTX_free(cs->run_tls_ctx);
    cs->run_tls_ctx = cs->tls_ctx;
    if (cs->run_tls_ctx) SSL_CTX_up_ref(cs->run_tls_ctx);
    cs->run_tls_version = cs->tls_version;
}
