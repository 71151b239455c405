// The server's SSL context: SSL 3.0 only with cipher suite RC4-SHA by
// default (--tls, --ciphers and --ciphersuites choose others), a session
// cache so that clients can resume, and an RSA key with a self-signed
// certificate made at start-up unless PEM files are given.
#pragma once

#include <cstddef>
#include <openssl/ssl.h>

#include "ws_config.h"

// Returns the context, or nullptr with a message in err.
SSL_CTX* make_server_context(const ServerConfig& cfg, char* err, size_t err_cap);
// Frees the context (nullptr allowed) and unloads the providers.
void free_server_context(SSL_CTX* ctx);
