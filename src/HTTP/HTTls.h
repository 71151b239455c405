// The protocol versions a load generator can speak: SSL 3.0 (the default,
// through the process-wide client context) and TLS 1.2 / TLS 1.3, each with
// a client context of its own made from a version and a cipher list.
#pragma once

#include <cstdint>
#include <openssl/ssl.h>

enum : int32_t { HT_TLS_SSL3 = 0, HT_TLS_1_2 = 1, HT_TLS_1_3 = 2 };

// Room for a cipher list, its NUL included.
constexpr int32_t HT_TLS_CIPHERS_SIZE = 512;

// HT_TLS_* for "SSL3", "TLS1.2" or "TLS1.3" (any case); -1 for any other text.
int32_t HT_tls_version_number(const char* name);
// "SSL3", "TLS1.2", "TLS1.3"; "?" for another number.
const char* HT_tls_version_name(int32_t version);

// A new client context speaking exactly the version, with the cipher list
// (TLS 1.2 and SSL 3.0 cipher names, or TLS 1.3 suites for TLS 1.3).  An
// empty or missing list means the version's default: "RC4-SHA" for SSL 3.0,
// OpenSSL's default set for the others.  nullptr when OpenSSL rejects the
// list (its error stays queued for the caller).  The server's certificate is
// not verified, as by every load tool.
SSL_CTX* HT_tls_context_new(int32_t version, const char* ciphers);

// Memory per load generator, for every client context: the record buffers
// are given back whenever they hold nothing (a generator waiting for the
// server or sleeping off its line speed keeps neither), and a write buffer
// is sized for a request (at most 1,024 bytes, sent in records of 512).
void HT_tls_context_lean(SSL_CTX* ctx);

// Gives the connection of ssl the server name host when its context speaks
// TLS (SSL 3.0 has no extensions) and host is a name rather than an
// address.  The name stays with the SSL object across connections, so it is
// set only when it differs from the one held.
void HT_tls_server_name(SSL* ssl, const char* host);
