// The server's configuration, from its command line.
#pragma once

#include <cstdint>

#include "ws_faults.h"
#include "ws_fileset.h"

// Protocol versions the server speaks (--tls).
enum : int32_t { WS_TLS_SSL3 = 1, WS_TLS_1_2 = 2, WS_TLS_1_3 = 4 };

struct ServerConfig {
    char bind_address[64];     // IPv4 address to listen on
    int32_t port;              // SSL port; 0 picks a free one
    int32_t http_port;         // plain HTTP port; -1 none, 0 picks a free one
    int32_t dirs;              // directories in the file set
    int32_t expired_a;         // expired list "A,B", as the client is given it
    int32_t expired_b;
    ExpiredRanges expired;
    int32_t threads;
    int32_t delay_ms;          // fixed delay before every reply
    int32_t trickle_bytes;     // trickle fault: bytes per chunk
    int32_t trickle_ms;        // trickle fault: interval between chunks
    int32_t idle_timeout_s;    // idle connections are closed after this
    int32_t key_bits;
    uint64_t seed;
    char access_log[4096];     // empty: none
    char stats_file[4096];     // empty: none
    char reply_log[4096];      // empty: none
    int32_t hold_after;        // requests after this many are held until SIGUSR2; -1 none
    char cert_file[4096];      // both empty: made at start-up
    char key_file[4096];
    int32_t tls_versions;      // WS_TLS_* bits; default WS_TLS_SSL3 alone
    char ciphers[512];         // SSL 3.0 / TLS 1.2 cipher list; empty: the default
    char ciphersuites[512];    // TLS 1.3 suites; empty: OpenSSL's default
    char write_file_set[4096]; // not empty: write the file set there and end
    FaultRules faults;
};

// Fills the defaults, then the options; returns 0 to run, 1 when --help was
// shown (exit 0), 2 on a usage error (message written to stderr).
int parse_server_options(int argc, char** argv, ServerConfig* cfg);
void print_server_usage(const char* program);
// WS_TLS_* bits of a comma list of ssl3, tls1.2, tls1.3; 0 when a name is
// unknown or the list is empty.
int32_t parse_tls_versions(const char* list);
