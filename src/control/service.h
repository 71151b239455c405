// The service (run under our own Linux service layer): service main, control
// handler, status reports and the command-line actions.  Shutdown signalling
// and the event log have headers of their own, included here.
#pragma once

#include <cstdint>

#include "client_config.h"
#include "service_eventlog.h"
#include "service_layer.h"
#include "service_signal.h"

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
// The first step of service_main: registers service_control_handler for the
// service's controls and keeps the handle of its status reports.
bool register_service_control_handler();
