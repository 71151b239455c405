// The process entry, the command line, the work directory, the control port
// with its control loop, and the input of the control connections.
#pragma once

#include <atomic>
#include <cstdint>
#include "abstract.h"
#include "client_config.h"
#include "service_signal.h"

struct ClientState;
struct SocketEvent;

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

// ---- the control server, in either mode ---------------------------------------
// What run_control_server returns: SERVER_DONE, or the step that failed.
enum : int { SERVER_DONE = 0, SERVER_WORK_DIR = 1, SERVER_CONTROL_PORT = 2, SERVER_NOT_READY = 3, SERVER_LOOP = 4 };
// Runs the control server on the calling thread, after create_control_events:
// the work directory, the control port, then ready(context) (none: ready at
// once; false: the server stops before its loop), then the control loop
// until it ends.  The caller says why a step failed, as its mode does.
int run_control_server(ClientConfig* config, bool (*ready)(void* context), void* context);
// Releases what the control server holds (the work directory's name, the
// control socket); a second call does nothing.
void release_control_server(ClientConfig* config);

// ---- control port and loop --------------------------------------------------
int open_control_port(ClientConfig* config);
int HandleControlActivity(ClientConfig* config);
void request_close(ClientState* cs);
// The timed advance of one connection's run phases (auto advance): enters
// every phase whose time has passed, answers a held WAITADV, and lowers
// *next_wake (milliseconds after clock_base) to the time of the next step.
void scheduled_advance(ClientState* cs, int64_t* next_wake);

// Set once (to 1) by the control loop when it stops accepting.
extern std::atomic<int> shutting_down;

// ---- connection input -------------------------------------------------------
int ControlAction(int readable, int writable, int rescan, ClientState* cs);
