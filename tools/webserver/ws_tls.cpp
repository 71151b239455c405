/*
 * Builds the OpenSSL server context in steps: providers, protocol versions, ciphers, session
 * settings, then the certificate and key. Once a step fails, the later ones are skipped, the
 * context is freed and err holds the message. The provider handles are shared by the whole process
 * and have no lock, so contexts are made and freed from one thread at a time, and
 * free_server_context comes after the last TLS use.
 */
#include "ws_tls.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

const unsigned char kSessionContext[] = "kestrane-webserver";
OSSL_PROVIDER* g_legacy = nullptr;
OSSL_PROVIDER* g_default = nullptr;

// Takes the oldest error off OpenSSL's queue; an empty queue gives 0 and the text "unknown error".
void openssl_error(const char* what, char* err, size_t cap) {
    unsigned long e = ERR_get_error();
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    snprintf(err, cap, "%s: %s", what, e ? text : "unknown error");
}

// A self-signed certificate for CN=localhost over a fresh RSA key.
bool make_identity(SSL_CTX* ctx, int bits, char* err, size_t cap) {
    EVP_PKEY* key = EVP_RSA_gen((unsigned int)bits);
    if (!key) {
        openssl_error("RSA key generation", err, cap);
        return false;
    }
    X509* cert = X509_new();
    bool ok = cert != nullptr;
    if (ok) {
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        // Keeps the serial below 2^63, so its DER form needs no leading zero byte: a first byte of
        // 0xC3 becomes 0x43.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
        BN_free(bn);
    }
    // The version field counts from zero, so 2 means X.509 v3.
    ok = ok && X509_set_version(cert, 2);
    // Starting an hour in the past lets clients with slightly slow clocks accept the certificate;
    // it ends 30 days from now.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    ok = ok && X509_set_pubkey(cert, key);
    if (ok) {
        X509_NAME* name = X509_get_subject_name(cert);
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"kestrane-webserver", -1, -1, 0) &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0) &&
             X509_set_issuer_name(cert, name);
    }
    // The signature covers the fields set above, so signing comes after them. X509_sign returns
    // the signature's size, hence the test for > 0.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    ok = ok && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (!ok) openssl_error("self-signed certificate", err, cap);
    // The context holds its own references by now, so the local ones are dropped on success and
    // failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// The lowest to the highest version asked for; the versions between them
// that were not asked for (TLS 1.0 and 1.1 always) are switched off.
bool restrict_versions(SSL_CTX* ctx, int32_t versions) {
    int lowest = (versions & WS_TLS_SSL3) ? SSL3_VERSION : (versions & WS_TLS_1_2) ? TLS1_2_VERSION : TLS1_3_VERSION;
    int highest = (versions & WS_TLS_1_3) ? TLS1_3_VERSION : (versions & WS_TLS_1_2) ? TLS1_2_VERSION : SSL3_VERSION;
    long off = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    if (!(versions & WS_TLS_1_2)) off |= SSL_OP_NO_TLSv1_2;
    // Minimum and maximum only bound a range, so gaps need options. SSL 3.0 with TLS 1.3 gives
    // that range with 1.0, 1.1 and 1.2 off; a single version has no gap.
    if (lowest < highest) SSL_CTX_set_options(ctx, off);
    return SSL_CTX_set_min_proto_version(ctx, lowest) == 1 && SSL_CTX_set_max_proto_version(ctx, highest) == 1;
}

// The cipher list to set, or nullptr for OpenSSL's default.
const char* server_cipher_list(const ServerConfig& cfg) {
    // A configured list wins over the defaults below. It governs suites up to TLS 1.2; those of
    // TLS 1.3 are set separately.
    if (cfg.ciphers[0]) return cfg.ciphers;
    if (!(cfg.tls_versions & WS_TLS_SSL3)) return nullptr;
    // RC4-SHA for SSL 3.0 beside the strong ciphers of TLS 1.2 (DEFAULT
    // would remove RC4 for good).
    return cfg.tls_versions == WS_TLS_SSL3 ? "RC4-SHA" : "RC4-SHA:HIGH:!aNULL:!eNULL";
}

// Accepts every server name, so that the name is kept with the session and
// a resumed TLS 1.2 connection still reports it.
int accept_server_name(SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; }

}  // namespace

SSL_CTX* make_server_context(const ServerConfig& cfg, char* err, size_t err_cap) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // RC4 lives in the legacy provider; loading it replaces the implicit
    // default provider, which is therefore loaded too.
    if (!g_legacy) g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!g_default) g_default = OSSL_PROVIDER_load(nullptr, "default");
    if (!g_legacy || !g_default) {
        openssl_error("loading the legacy and default providers", err, err_cap);
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        openssl_error("SSL_CTX_new", err, err_cap);
        return nullptr;
    }
    // Higher levels refuse SSL 3.0, RC4 and short RSA keys. This precedes loading the certificate,
    // because OpenSSL checks its key against the level then.
    SSL_CTX_set_security_level(ctx, 0);
    bool ok = restrict_versions(ctx, cfg.tls_versions);
    if (!ok) openssl_error("restricting the protocol versions", err, err_cap);
    const char* ciphers = server_cipher_list(cfg);
    // Fails only when no suite in the list matches; unknown names beside a valid one are skipped.
    if (ok && ciphers && SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        openssl_error(cfg.ciphers[0] ? "--ciphers" : "cipher suite RC4-SHA", err, err_cap);
        ok = false;
    }
    if (ok && cfg.ciphersuites[0] && SSL_CTX_set_ciphersuites(ctx, cfg.ciphersuites) != 1) {
        openssl_error("--ciphersuites", err, err_cap);
        ok = false;
    }
    if (ok) {
        // A peer that closes without close_notify counts as a normal end of stream, not an error.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        // Idle connections give back their read and write buffers, which saves memory when many
        // stay open.
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        // Sessions are tagged with this context and resume only where it matches; the - 1 leaves
        // out the terminating NUL.
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_sess_set_cache_size(ctx, 200000);
        SSL_CTX_set_timeout(ctx, 24L * 3600);
        // SSL 3.0 alone has no server name extension to answer.
        if (cfg.tls_versions != WS_TLS_SSL3) SSL_CTX_set_tlsext_servername_callback(ctx, accept_server_name);
    }
    if (ok) {
        if (cfg.cert_file[0]) {
            if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert_file) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, cfg.key_file, SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx) != 1) {
                openssl_error("loading --cert/--key", err, err_cap);
                ok = false;
            }
        } else {
            ok = make_identity(ctx, cfg.key_bits, err, err_cap);
        }
    }
    // The providers stay loaded after a failure, and the next call reuses their handles.
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void free_server_context(SSL_CTX* ctx) {
    // The context goes first because its algorithms come from the providers unloaded next.
    // Clearing the handles lets a later make_server_context load them again.
    SSL_CTX_free(ctx);
    if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
    if (g_default) OSSL_PROVIDER_unload(g_default);
    g_legacy = g_default = nullptr;
}
