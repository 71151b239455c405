// The process entry, the command line, the work directory, the control port
// with its control loop, and the input of the control connections.
#pragma once

#include <atomic>
#include <cstdint>
#include "abstract.h"

struct ClientState;
struct SocketEvent;

// The process configuration, one per process.
struct ClientConfig {
    int32_t debug_level;        // -D: log category mask
    int32_t control_port;       // -p, else services entry, else 2222
    int32_t inetd;              // -i: listening socket is descriptor 0
    int32_t idle_timeout;       // ms; -1 none; -t seconds x 1000; 300 under -i
    int32_t stdin_session;      // -c: recorded only
    SocketEvent* listen_event;  // readiness binding of the listening socket
    uint32_t service_actions;   // -z: 1 install, 2 start, 4 stop, 8 remove
    int32_t run_as_service;     // 1 service mode, 0 console mode
    int32_t deck_cache_size;    // -S
    int32_t deck_size;          // -s
    char* work_dir;             // -w, owned copy
    char bind_addr[16];         // -g: recorded and logged only
    char control_addr[16];      // -C: local address of the control port
    int control_socket;         // listening socket (0 under -i)
    ClockReading clock_base;    // stamp zeroed by the last clock reset
    ClientState* connections;   // open control connections, newest first
};

// The process's one configuration reference.
extern ClientConfig* g_config;

constexpr const char* CLIENT_BANNER = "Kestrane99_SSL-v1.0.alt.WIN32";

// ---- entry and command line -----------------------------------------------
int client_main(int argc, char** argv);
int parse_options(int argc, char** argv, ClientConfig* config);
void usage(const char* program_name);
int init_work_dir(ClientConfig* config);
// Sets up OpenSSL and the one client context; 0 on success (errors printed).
int init_ssl_client_context();

// ---- control port and loop --------------------------------------------------
int open_control_port(ClientConfig* config);
int HandleControlActivity(ClientConfig* config);
void request_close(ClientState* cs);
// The timed advance of one connection's run phases (auto advance): enters
// every phase whose time has passed, answers a held WAITADV, and lowers
// *next_wake (milliseconds after clock_base) to the time of the next step.
void scheduled_advance(ClientState* cs, int64_t* next_wake);

// Process-wide flags of the loop.
// Written once (to 1) by other threads, read by the control thread.
extern std::atomic<int> shutdown_requested;
extern std::atomic<int> shutting_down;

// ---- connection input -------------------------------------------------------
int ControlAction(int readable, int writable, int rescan, ClientState* cs);

constexpr int32_t INPUT_BUFFER_SIZE = 524288;

// Room a connection's output must have free before its next command line is
// executed (or its output continuation is called).  A manager that sends
// commands without reading the replies is held back until its replies have
// drained below this; every reply except those written by an output
// continuation is far shorter.
constexpr uint32_t OUTPUT_RESERVE = 16384;
