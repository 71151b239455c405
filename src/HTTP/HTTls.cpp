// Client contexts per protocol version and the server name of a connection.
#include "HTTls.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>

// Turns a version name into a number, builds a client context pinned to that version, and puts a
// server name on connections made from it. The number picks the protocol method and the cipher
// call, and both kinds of context get the same memory settings. A context that cannot be set up is
// freed before nullptr is returned, so the caller owns only what it receives.
int32_t HT_tls_version_number(const char* name) {
    if (!name) return -1;
    if (strcasecmp(name, "SSL3") == 0) return HT_TLS_SSL3;
    if (strcasecmp(name, "TLS1.2") == 0) return HT_TLS_1_2;
    if (strcasecmp(name, "TLS1.3") == 0) return HT_TLS_1_3;
    return -1;
}

const char* HT_tls_version_name(int32_t version) {
    switch (version) {
    case HT_TLS_SSL3: return "SSL3";
    case HT_TLS_1_2: return "TLS1.2";
    case HT_TLS_1_3: return "TLS1.3";
    default: return "?";
    }
}

void HT_tls_context_lean(SSL_CTX* ctx) {
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // A request text of 1,023 bytes leaves as two records, 512 and 511 bytes.
    SSL_CTX_set_max_send_fragment(ctx, 512);
}

SSL_CTX* HT_tls_context_new(int32_t version, const char* ciphers) {
    if (version != HT_TLS_SSL3 && version != HT_TLS_1_2 && version != HT_TLS_1_3) return nullptr;
    const bool given = ciphers && ciphers[0];
    if (version == HT_TLS_SSL3) {
        // As the process-wide context: level 0 so that any SSL 3.0 server
        // can be talked to, and no TLS 1.3 suites.
        SSL_CTX* ctx = SSL_CTX_new(SSLv3_client_method());
        if (!ctx) return nullptr;
        SSL_CTX_set_security_level(ctx, 0);
        HT_tls_context_lean(ctx);
        if (!SSL_CTX_set_cipher_list(ctx, given ? ciphers : "RC4-SHA") || !SSL_CTX_set_ciphersuites(ctx, "")) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    const int wire = version == HT_TLS_1_2 ? TLS1_2_VERSION : TLS1_3_VERSION;
    // TLS_client_method negotiates a version, so equal minimum and maximum are what pin it.
    bool ok = SSL_CTX_set_min_proto_version(ctx, wire) == 1 && SSL_CTX_set_max_proto_version(ctx, wire) == 1;
    if (ok && given) {
        // OpenSSL keeps TLS 1.3 suites apart from the older cipher list; each call leaves the
        // other set unchanged.
        ok = version == HT_TLS_1_2 ? SSL_CTX_set_cipher_list(ctx, ciphers) == 1
                                   : SSL_CTX_set_ciphersuites(ctx, ciphers) == 1;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    HT_tls_context_lean(ctx);
    return ctx;
}

void HT_tls_server_name(SSL* ssl, const char* host) {
    if (!ssl || !host || !host[0]) return;
    // The SSL 3.0 context sets no maximum, which reads as 0 and returns here.
    if (SSL_CTX_get_max_proto_version(SSL_get_SSL_CTX(ssl)) < TLS1_2_VERSION) return;
    unsigned char address[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1) return;
    const char* held = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (held && strcmp(held, host) == 0) return;
    SSL_set_tlsext_host_name(ssl, host);
}
