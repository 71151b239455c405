// Shutdown signalling: the program shutdown event and flag, the control
// loop's wait timer and the console break handler.
#pragma once

#include <atomic>
#include <cstdint>

struct ClientConfig;
struct Event;
struct WaitTimer;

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

// Written once (to 1) by other threads, read by the control thread and by
// the diagnostics that must give up when the program ends.
extern std::atomic<int> shutdown_requested;
