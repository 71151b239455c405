// Shutdown signalling, the service (run under our own Linux service layer)
// and the event log.
#pragma once

#include <cstdint>

struct ClientConfig;
struct Event;
struct WaitTimer;

// ---- shutdown signalling ---------------------------------------------------
extern Event* MC_ProgramShutdownEvent;  // manual-reset
extern WaitTimer* MC_WaitTimer;         // one-shot wait timer of the control loop

bool create_control_events(ClientConfig* config);
// Sets shutdown_requested, then signals the program shutdown event.  The
// event stays signalled until the control loop has seen it (it resets it when
// it wakes), so a request made just before the loop starts waiting is not
// lost.
void signal_shutdown();
// Console break handling: SIGINT and SIGTERM are taken by a thread of our
// own, which logs "BREAK received, stopping client.\n" and calls
// signal_shutdown.  Must be called before any other thread is created.
void install_console_break_handler();

// ---- event log ----------------------------------------------------------------
enum : int { EVENTLOG_ERROR_TYPE = 1, EVENTLOG_WARNING_TYPE = 2, EVENTLOG_INFORMATION_TYPE = 4 };

constexpr const char* SERVICE_NAME = "Kestrane98Client";
constexpr const char* SERVICE_DISPLAY_NAME = "Kestrane98 Client";

// Folder of the service layer: $KESTRANE_SERVICE_ROOT, else /var/lib/kestrane-client.
const char* service_root();
void AddToMessageLog(int type, const char* message);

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
