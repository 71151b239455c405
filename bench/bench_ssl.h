// What the loops that speak to the server through OpenSSL directly share:
// the client context, the server's address and the request for a random
// file of the file set.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/ssl.h>

// The client context for `tls` ("ssl3": SSL 3.0 with RC4-SHA; "1.2" or
// "1.3": exactly that version with OpenSSL's default ciphers), after loading
// the legacy and default providers; nullptr (errors printed) when it fails.
SSL_CTX* bench_client_context(const std::string& tls);

// `host` (dotted IPv4) and `port` as a socket address; false when the host
// is not a dotted address.
bool bench_server_address(const std::string& host, int32_t port, sockaddr_in* out);

// The request for a random file of class `file_class` among `dirs`
// directories (dir%05d/classC_F, F in 0..8), drawn with the caller's
// xorshift64 state `rng`, written into `out`; its length.
int bench_random_file_request(uint64_t* rng, int32_t dirs, int32_t file_class, const std::string& host,
                              bool keepalive, char* out, size_t cap);
