// The clients of one kestrane-drive run, driven all at once: connecting,
// pre-flight, set-up and INIT on every client in parallel (one thread each),
// the synchronised start, and the heartbeat that watches every client until
// its RESULTS have arrived or it is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive_link.h"
#include "drive_options.h"
#include "json_value.h"

// Run states as QUERY names them.
enum DriveRunState : int32_t {
    DRIVE_ERROR = 0, DRIVE_SETUP, DRIVE_SYNC, DRIVE_RAMPUP, DRIVE_RUN, DRIVE_RAMPDOWN, DRIVE_SHUTDOWN, DRIVE_RESULT,
};
const char* drive_state_name(int32_t state);
// The value of a QUERY "State:" name; -1 for an unknown one.
int32_t drive_state_value(const std::string& name);

enum ClientOutcome : int32_t {
    CLIENT_ACTIVE = 0,   // still taking part
    CLIENT_FINISHED,     // its RESULTS have arrived
    CLIENT_FAILED,       // left out; `failure` says why
};

struct FleetClient {
    int32_t index = 0;                  // in the list: CLIENTNUM, seed offset, name
    Endpoint where;
    ControlLink link;
    std::string greeting;
    std::atomic<int32_t> state{DRIVE_SETUP};      // from the last QUERY
    std::atomic<int32_t> outcome{CLIENT_ACTIVE};
    std::atomic<int64_t> last_answer_ms{0};       // when it last answered
    // Written by the thread that drives the client before `outcome` is set;
    // read by others only after they have seen `outcome` change.
    std::string failure;
    std::vector<std::string> results;   // RESULTS lines, without "200 OK"
    int64_t start_sent_us = 0;          // DORAMPUP sent
    int64_t start_ok_us = 0;            // its "200 OK" received
    int64_t failed_at_ms = 0;
    int32_t failed_in = DRIVE_SETUP;    // the state it was last seen in
    // The heartbeat's STATS (while the client knows the command): the
    // latest, for the progress line, under stats_mutex; and the one after
    // RESULTS (NUL when there is none), for the summary and the outputs.
    std::mutex stats_mutex;
    JsonValue latest_stats;
    JsonValue final_stats;
};

typedef std::vector<std::unique_ptr<FleetClient>> Fleet;

// Marks a client as left out, with the reason (its link is closed).
void fleet_fail(FleetClient* c, const std::string& why);
size_t fleet_count(const Fleet& fleet, ClientOutcome outcome);

// Each step works on the clients still active, all in parallel, and
// returns when every one of them has done it or failed.
void fleet_connect(Fleet& fleet, const DriveOptions& o);
void fleet_preflight(Fleet& fleet, const DriveOptions& o);
void fleet_setup(Fleet& fleet, const DriveOptions& o, const std::string& workload);

// The synchronised start: AUTOADV 1 to every client, then DORAMPUP to all
// back to back and their replies.  Returns the start skew bound in
// microseconds: from the first DORAMPUP sent to the last "200 OK" received
// (every client's run started inside that span); -1 when no client started.
int64_t fleet_start(Fleet& fleet, const DriveOptions& o);

// Watches every active client (STATS every heartbeat with use_stats, else
// QUERY; QUERY also for a client that does not know STATS) until each has
// delivered its RESULTS (and its last STATS) or is lost.  `progress` is
// called on the calling thread about every 100 ms while that goes on.
void fleet_watch(Fleet& fleet, const DriveOptions& o, int64_t run_start_ms, bool use_stats,
                 void (*progress)(Fleet&, void*), void* progress_data);

// Ends the control connection of every client that finished: QUIT or
// TERMINATE.  Failures here are reported and change nothing else.
void fleet_end(Fleet& fleet, const DriveOptions& o);
