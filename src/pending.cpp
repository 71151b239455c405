// TEMPORARY: entry points of modules still being written.  Each module
// deletes its lines here when it lands; this file must be gone before the
// foundation's follow-up issues are closed.
#include <cstdlib>

#include "client_state.h"
#include "diagnostics.h"
#include "load.h"
#include "parse.h"
#include "results_report.h"
#include "service.h"
#include "util.h"

#define PENDING_HANDLER(name) \
    int32_t name(CommandTokens* tokens, ClientState* cs) { return NOT_MINE; }

// control loop and connection input
volatile int shutdown_requested = 0;
volatile int shutting_down = 0;
int open_control_port(ClientConfig*) { return 0; }
int HandleControlActivity(ClientConfig*) { return 0; }
void request_close(ClientState*) {}
int ControlAction(int, int, int, ClientState*) { return 0; }
ClientState* client_state_create(ClientConfig*, int) { return nullptr; }
void client_state_destroy(ClientState*) {}

// settings, run state, files
PENDING_HANDLER(parse_autoadv)
PENDING_HANDLER(parse_client)
PENDING_HANDLER(parse_clientnum)
PENDING_HANDLER(parse_dorampdown)
PENDING_HANDLER(parse_dorampup)
PENDING_HANDLER(parse_dorun)
PENDING_HANDLER(parse_doshutdown)
PENDING_HANDLER(parse_init)
PENDING_HANDLER(parse_loadgen)
PENDING_HANDLER(parse_query)
PENDING_HANDLER(parse_quit)
PENDING_HANDLER(parse_rampdown)
PENDING_HANDLER(parse_rampup)
PENDING_HANDLER(parse_reset)
PENDING_HANDLER(parse_restart)
PENDING_HANDLER(parse_result)
PENDING_HANDLER(parse_run)
PENDING_HANDLER(parse_server)
PENDING_HANDLER(parse_waitadv)
PENDING_HANDLER(parse_writefile)
PENDING_HANDLER(parse_readfile)
PENDING_HANDLER(parse_srandom)
PENDING_HANDLER(parse_terminate)
PENDING_HANDLER(parse_abortive_close)
PENDING_HANDLER(parse_httpproto)

// diagnostics
PENDING_HANDLER(parse_ping)
PENDING_HANDLER(parse_fetchurl)

// workload, random numbers, deck storage
RandomSeed g_workload_file_seed{0};
void random_set_seed(RandomSeed* seed, int32_t value) { seed->store(value); }
void zipf_free(ZipfTable*) {}
void url_deck_init(UrlDeck*, int32_t) {}
void url_deck_release(UrlDeck*) {}
void workload_release(Workload*) {}

// workload and results
int register_load_handlers() { return 0; }
PENDING_HANDLER(parse_results)

// service actions
bool install_service() { return false; }
bool start_service(int, char**) { return false; }
bool stop_service() { return false; }
bool remove_service() { return false; }
