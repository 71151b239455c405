// Shutdown signalling: the program shutdown event, the wait timer, the
// listening socket's readiness binding, and the console break handler.
#include "service_signal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "abstract.h"
#include "client_config.h"
#include "util.h"

std::atomic<int> shutdown_requested{0};
Event* MC_ProgramShutdownEvent = nullptr;
WaitTimer* MC_WaitTimer = nullptr;

static void exit_handler() {
    // Runs at normal process exit.  The event and the timer are descriptors
    // that the process's end releases; closing them here could pull them
    // from under the break thread, which may still signal the event.  Sockets
    // need no library shut-down on Linux.
    ThreadContext* tc = thread_context();
    if (tc->log_file) fflush(tc->log_file);
}

bool create_control_events(ClientConfig* config) {
    char text[512];
    MC_ProgramShutdownEvent = event_create(true, false);
    if (!MC_ProgramShutdownEvent) {
        log_printf(LOG_ALWAYS, "Unable to create MC_ProgramShutdownEvent event - %s\n",
                   system_error_text(text, sizeof text, errno));
        return false;
    }
    thread_context()->stop_event = MC_ProgramShutdownEvent;
    MC_WaitTimer = wait_timer_create();
    if (!MC_WaitTimer) {
        log_printf(LOG_ALWAYS, "CreateWaitableTimer() failed - %s\n", system_error_text(text, sizeof text, errno));
        event_destroy(MC_ProgramShutdownEvent);
        MC_ProgramShutdownEvent = nullptr;
        return false;
    }
    config->listen_event = socket_event_create();
    if (!config->listen_event) {
        log_printf(LOG_ALWAYS, "Unable to create control socket select event - %s\n",
                   system_error_text(text, sizeof text, errno));
        event_destroy(MC_ProgramShutdownEvent);
        MC_ProgramShutdownEvent = nullptr;
        wait_timer_destroy(MC_WaitTimer);
        MC_WaitTimer = nullptr;
        return false;
    }
    static bool exit_handler_registered = false;
    if (!exit_handler_registered) {
        exit_handler_registered = true;
        atexit(exit_handler);
    }
    return true;
}

void signal_shutdown() {
    shutdown_requested = 1;
    // Stays signalled until the control loop wakes on it and resets it, so a
    // request between the loop's test of the flag and its wait is not lost.
    event_set(MC_ProgramShutdownEvent);
}

static sigset_t break_signals;

static void* break_thread(void*) {
    for (;;) {
        int sig = 0;
        if (sigwait(&break_signals, &sig) != 0) continue;
        if (sig == SIGINT || sig == SIGTERM) {
            log_printf(LOG_ALWAYS | LOG_WARN | LOG_REPLY, "BREAK received, stopping client.\n");
            signal_shutdown();
        }
    }
    return nullptr;
}

void install_console_break_handler() {
    sigemptyset(&break_signals);
    sigaddset(&break_signals, SIGINT);
    sigaddset(&break_signals, SIGTERM);
    // Blocked here, before any other thread exists, so every later thread
    // inherits the mask and only the break thread takes these signals.
    pthread_sigmask(SIG_BLOCK, &break_signals, nullptr);
    pthread_t id;
    int rc = pthread_create(&id, nullptr, break_thread, nullptr);
    if (rc != 0) {
        // Without the thread nobody would take the signals: give them back
        // their default action (ending the process) rather than ignore a
        // break.
        pthread_sigmask(SIG_UNBLOCK, &break_signals, nullptr);
        char text[512];
        log_printf(LOG_ALWAYS, "install_console_break_handler: %s\n", system_error_text(text, sizeof text, rc));
        return;
    }
    pthread_detach(id);
}
