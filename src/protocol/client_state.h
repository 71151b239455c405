// The record of one control connection: its buffers, run parameters, run
// state, workload and the state its load generators share.
#pragma once

#include <cstdint>
#include "abstract.h"
#include "util.h"
#include "HT.h"
#include "HTTls.h"
#include "load_generate.h"
#include "load_workload.h"
#include "random.h"

struct ClientConfig;

// Run states.
enum : int32_t {
    CS_ERROR = 0, CS_SETUP = 1, CS_SYNC = 2, CS_RAMPUP = 3, CS_RUN = 4,
    CS_RAMPDOWN = 5, CS_SHUTDOWN = 6, CS_RESULT = 7, CS_NONE = 8,
};

static_assert(CS_SHUTDOWN == HTTP_RUN_SHUTDOWN && CS_NONE == HTTP_RUN_NONE, "the HTTP client's run states");

constexpr int32_t CLIENT_NAME_SIZE = 256;

struct RunInsight;

// Size of a connection's input buffer.
constexpr int32_t INPUT_BUFFER_SIZE = 524288;

// Room a connection's output must have free before its next command line is
// executed (or its output continuation is called).  A manager that sends
// commands without reading the replies is held back until its replies have
// drained below this; every reply except those written by an output
// continuation is far shorter.
constexpr uint32_t OUTPUT_RESERVE = 16384;

struct ClientState {
    ClientState* next;
    ClientConfig* config;
    int sock;
    int32_t id;
    int32_t input_mode;          // 0 commands, 1 WRITEFILE data, 2 held by WAITADV
    int write_fd;
    int32_t auto_advance;
    int32_t wait_state;
    int32_t close_after_send;
    int32_t random_seed;
    int32_t rescan_input;
    int32_t wants_close;
    int32_t abortive_close;
    char client_name[CLIENT_NAME_SIZE];
    char server_name[CLIENT_NAME_SIZE];
    int32_t client_num;
    int32_t http_level;
    volatile int32_t run_state;  // written by the control thread, read by generators
    int32_t active_generators;
    volatile int32_t stop_flag;
    ClassStats* results;         // results_rows rows of 100 ClassStats
    int32_t results_rows;        // rows INIT allocated
    uint32_t rampup_ms;
    uint32_t run_ms;
    uint32_t rampdown_ms;
    int32_t generator_count;
    ChildMutex* state_mutex;
    ChildMutex* start_gate;      // serialises deck generation; a run starts by open_start_gate
    LoadGenerator* generators;
    // The carrier threads of a run whose generators are fibers
    // (load_generate.h, run_carriers); none while they have a thread each.
    CarrierPool* carriers;
    int32_t deck_generating;
    UrlDeck deck;
    UrlDeck next_deck;
    UrlDeck free_entries;
    RandomSeed rng;
    ZipfTable dir_zipf;
    ZipfTable file_zipf;
    int32_t next_state;
    uint32_t advance_at_ms;
    ClockReading run_start;
    int32_t input_len;
    int32_t input_start;
    char input[INPUT_BUFFER_SIZE];
    OutputBuffer output;
    Workload load;
    volatile int32_t last_ad;
    Event* stop_event;
    SocketEvent* select_event;
    // A reply produced piece by piece as the output drains (a large READFILE,
    // the RESULTS report of many generators).  While it is set, ControlAction
    // calls it whenever the output has room and executes no further command
    // line, so replies stay in order.  It returns 1 while more is to come and
    // 0 when it has finished (it then clears both fields itself).  It is
    // called with the connection's output as the thread's reply sink,
    // whenever at least OUTPUT_RESERVE bytes are free behind the pending
    // output; it may write up to buf_room(&cs->output) bytes.  A reply that
    // ends in a continuation is finished by the continuation itself,
    // including any "200 OK\r\n": its handler returns HANDLED_REPLIED.
    int32_t (*output_continuation)(ClientState* cs);
    void* continuation_state;
    // Releases continuation_state when the connection is torn down before
    // the reply has finished.  When it is not set, client_state_destroy
    // releases continuation_state with free().
    void (*continuation_cancel)(ClientState* cs);
    // What the HTTP client reads of this connection's run (its requests
    // point here).
    http_run_view http_view;
    // Control loop only: this connection's slot in the current wait set, -1
    // when it is not in it.
    int32_t wait_slot;
    // TLSPROTO: the version (HT_TLS_*) and cipher list asked for, and the
    // context made from them (nullptr: the process-wide SSL 3.0 context).
    int32_t tls_version;
    char tls_ciphers[HT_TLS_CIPHERS_SIZE];
    SSL_CTX* tls_ctx;
    // The setting of the current run, taken at INIT; the generators use it.
    int32_t run_tls_version;
    SSL_CTX* run_tls_ctx;
    // The run's per-second series and its start (run_insight.h); made by INIT.
    RunInsight* insight;
};

// Creates a connection record with its defaults (no socket work); used by
// the accept step of the control loop and by the tests.  Without a config
// the decks have the default size (100).
ClientState* client_state_create(ClientConfig* config, int sock);
// Joins the thread (or fiber) of every LoadGenerator record of cs, then
// stops the run's carrier threads; the records stay.  The generators must
// have ended or be about to.
void client_state_join_generators(ClientState* cs);
// Joins them as client_state_join_generators does and releases the records
// (allocated with malloc/calloc), leaving the list empty.  Nothing may refer
// to a record any more.
void client_state_release_generators(ClientState* cs);
// Releases everything the record owns, then the record (not the socket):
// the WRITEFILE file, an unfinished output continuation, every LoadGenerator
// record (thread_close on its thread first, then free(): allocate them with
// malloc/calloc), both mutexes, `results` (free()), the Zipf tables, the
// three decks, the workload and the two events.
void client_state_destroy(ClientState* cs);
