// The per-generator HTTP client object, the operation driver, connections
// with their SSL session policy, request composition and reply validation.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include "HTFailure.h"
#include "abstract.h"

struct HTInputSocket;
struct in_addr;


// What the HTTP client reads of the run a request belongs to; the load layer
// fills it for each connection (client_state_create).  Every pointer stays
// valid while requests of the run are made.
struct http_run_view {
    const volatile int32_t* run_state;  // the run's state word
    volatile int32_t* last_ad;          // advertisement number shared by the run's generators
    const int32_t* expired_low;         // the workload's three expired-advertisement ranges
    const int32_t* expired_high;
};

// The two run states the HTTP client tells apart; the run's own state names
// (client_state.h) have the same values.
constexpr int32_t HTTP_RUN_SHUTDOWN = 6;  // the run shuts down: connections are closed directly
constexpr int32_t HTTP_RUN_NONE = 8;      // what the trace shows for a request of no run


struct http_request {
    const char* url;
    const char* post_body;
    int32_t user_id;
    int32_t dynamic;
    int32_t keepalive;
    int32_t access_speed;
    int32_t abortive_close;
    int32_t http_version;
    int32_t validate;
    int32_t method;
    const http_run_view* run;  // none: the request belongs to no run
    int32_t expect_size;
    const char* path;
};

struct http_info {
    int32_t connect;
    int sockfd;
    HTInputSocket* input;
    http_request* request;
    char* host_header;
    char host[256];
    SSL_CTX* ctx;
    SSL* ssl;
    BIO* sbio;
    SSL_SESSION* session;
    int32_t renegotiate;
    int32_t ctx_initd;
    int32_t session_cntrl;
    // Observability for the tests and the trace: result of the last handshake.
    int32_t last_handshake_resumed;   // 1 when the last new connection resumed
    int32_t handshakes;               // SSL_connect calls made
    int32_t ssl_news;                 // SSL_new calls made
    // What the operation driver tells its caller beside the result.
    int32_t failure;                  // HTFailure of the last failed operation
    uint32_t connections_opened;      // TCP connections established
    uint32_t handshakes_full;         // handshakes completed with a new session
    uint32_t handshakes_resumed;      // handshakes completed resuming the session
    // Between connections the SSL object may be given back (HT_release_idle_ssl);
    // the session it held waits here for the next connection.
    int32_t ssl_released;             // 1 while the object is given back
    SSL_SESSION* released_session;    // the session kept meanwhile, or none
    // 1 from the reset of an ended connection's SSL object until the next
    // handshake: the next connection needs no reset of its own.
    int32_t ssl_reset;
    // 1: the connection's SSL objects keep their record buffers from one
    // record to the next instead of giving them back after each (the
    // contexts' SSL_MODE_RELEASE_BUFFERS), which would allocate the read
    // buffer again for every record; the caller gives them back when it
    // pauses (HT_release_record_buffers).
    int32_t keep_record_buffers;
    // Where the connection's socket is held while calls are made on it, so
    // that a stop ends them (load_generate.h).  With a watch a connection
    // blocks in its calls once it is made (its connect is waited for beside
    // the stop event); without one the socket stays non-blocking and every
    // wait polls the thread's stop event beside it.
    SocketWatch* watch;
    // A generator that is a fiber looks a server name up once and keeps the
    // address for its later connections: the resolver blocks, and would
    // hold every fiber of the carrier meanwhile.  A dotted address is kept
    // by every generator: it is its own answer.  None until such a host
    // was met.
    char* resolved_host;
    struct in_addr resolved_address;
    // The last connection's URL up to the end of its host part, where its
    // "host:port" text begins in it, and the port: a URL that begins with
    // the same text names the same server, and its host is not taken apart
    // again.  None until a URL with a host part was connected to.
    char* server_prefix;
    uint32_t server_prefix_length;
    uint32_t server_host_offset;
    int32_t server_port;
};

// The process-wide SSL client context (SSL 3.0, "RC4-SHA").
extern SSL_CTX* ssl_client_ctx;
extern BIO* ssl_error_bio;

http_info* http_method(const char* host_header);
void http_free(http_info* http);
int http_execute(http_info* http, int method, const char* url, const char* post_body, int keepalive,
                 int abortive_close, int access_speed, int validate, int http_version);
int HTTPDoRequest(http_info* http);
const char* method_name(int number);

int HTDoConnect(http_info* http);
// Gives back the SSL object of a connection that is closed, with its record
// and handshake state and the descriptor of the finished socket, keeping only
// its session (when the close kept it resumable).  The next connection makes
// a new object and offers that session, exactly as a reset object would.  A
// kept-alive connection keeps its object.  For a generator that is about to
// sleep: its object is memory it does not use meanwhile.
void HT_release_idle_ssl(http_info* http);
// Closes the finished socket of a connection that is closed and keeps the
// SSL object, reset, with its session for the next connection.  For a
// generator that is about to sleep and keeps its object.
void HT_close_idle_socket(http_info* http);
// Gives back the record buffers of a connection that keeps them
// (keep_record_buffers), unless they hold data not yet read or written: for
// a caller about to pause, whose buffers are memory it does not use then.
void HT_release_record_buffers(http_info* http);
int HTTPCleanup(http_info* http);
// The run state of a view (HTTP_RUN_NONE for none): whether a connection is
// closed directly.
int32_t http_run_state(const http_run_view* run);
// A new copy of text cut at its first ':'; *port is atoi of the rest, or -1.
char* split_host_port(const char* text, int* port);
// Cuts text in place at its first ':'; returns atoi of the rest, or -1.
int cut_host_port(char* text);
// The IPv4 address of a host name or dotted address (the resolver's first
// answer); 0, or the getaddrinfo error code.
int HT_resolve_ipv4(const char* host, struct in_addr* address);
int HTSendRequest(http_info* http);
int HTTPGetReply(http_info* http);
