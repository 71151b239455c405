// The event loops: every thread has its own epoll set, takes connections
// from the shared listening sockets (EPOLLEXCLUSIVE, so one thread wakes per
// connection) and runs each connection as a non-blocking state machine:
// handshake, read a request, write its reply in chunks, then read the next
// request or close.
#pragma once

#include <atomic>
#include <cstdint>
#include <openssl/ssl.h>

#include "ws_config.h"
#include "ws_stats.h"

struct Server {
    const ServerConfig* cfg;
    FaultRules* rules;
    SSL_CTX* ctx;
    int listen_tls;            // -1 when not open
    int listen_http;           // -1 when not serving plain HTTP
    int32_t tls_port;          // ports actually bound
    int32_t http_port;
    int stop_fd;               // eventfd; readable once the server stops
    std::atomic<bool> stopping;
    std::atomic<uint64_t> next_conn_id;
    int32_t thread_count;
    ThreadCounters* counters;  // one block per thread
    AccessLog* log;            // nullptr when not logging
    AccessLog* replies;        // reply log; nullptr when not logging
    std::atomic<uint64_t> planned;      // requests answered or held so far
    std::atomic<uint64_t> release_gen;  // raised by each release of the held requests
};

// Opens the listening sockets and the stop event; false with a message.
bool server_open(Server* srv, char* err, size_t err_cap);
// Runs event loop number `index` until the server stops.
void server_thread(Server* srv, int32_t index);
// Answers every request held at this moment (--hold-after).
void server_release_held(Server* srv);
// Wakes every loop so that it ends.
void server_stop(Server* srv);
void server_close(Server* srv);
