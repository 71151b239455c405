// Shutdown signalling, the service (run under our own Linux service layer)
// and the event log.
#pragma once

#include <cstdint>

#include "client_config.h"
#include "service_signal.h"


// ---- event log ----------------------------------------------------------------
enum : int { EVENTLOG_ERROR_TYPE = 1, EVENTLOG_WARNING_TYPE = 2, EVENTLOG_INFORMATION_TYPE = 4 };

constexpr const char* SERVICE_NAME = "Kestrane98Client";
constexpr const char* SERVICE_DISPLAY_NAME = "Kestrane98 Client";

// Folder of the service layer: $KESTRANE_SERVICE_ROOT, else /var/lib/kestrane-client.
const char* service_root();
void AddToMessageLog(int type, const char* message);
// The log sink of the process (log_set_sink; the context is the
// ClientConfig): in service mode a LOG_ALWAYS line without LOG_NO_EVENTLOG
// becomes an error entry of the event log; every other line is left to
// standard error.
bool eventlog_sink(void* config, uint32_t categories, const char* line);

// ---- service states ---------------------------------------------------------
enum : int32_t {
    SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5, SERVICE_PAUSE_PENDING = 6, SERVICE_PAUSED = 7,
};

// ---- the service and its command-line actions ---------------------------------
// Starts the service control dispatcher with the one service; returns 0 when
// the service has stopped, non-zero when the dispatcher cannot be started
// (the program was not started by the service layer).
int start_service_dispatcher(int argc, char** argv);
void service_main(int argc, char** argv);
void service_control_handler(int32_t code);
bool MC_ReportStatusToSCMgr(int32_t state, int32_t exit_code, int32_t wait_hint);
bool install_service();
bool start_service(int argc, char** argv);
bool stop_service();
bool remove_service();
// Shared steps of the actions (handles of the service layer).
struct ScManager;
struct ScService;
// Opens the manager and, when with_service, the service with full access;
// logs why not and opens nothing on failure.
bool open_service_handles(bool with_service, ScManager** manager, ScService** service);
bool stop_and_wait(ScService* service);
// Step 1 of service_main: registers service_control_handler for the
// service's controls and keeps the handle of its status reports.
bool register_service_control_handler();
// Set by service_main when it has released work_dir and closed the control
// socket, so that the entry does not release them again.
extern int g_service_released;
