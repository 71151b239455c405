// The service: service main, control handler, status reports, and the
// command-line actions install, start, stop and remove.  The service control
// manager behind them is our own layer (service_layer.h).
#include "service.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "abstract.h"
#include "client.h"
#include "service_layer.h"
#include "util.h"

// The status record of the service, its check-point counter and the handle
// of the status reports.  The dispatcher's thread (control handler) and the
// service thread both report, so a report is made under a lock.
static ServiceStatus g_service_status;
static int32_t g_check_point = 1;
static ServiceStatusHandle* g_status_handle = nullptr;
static std::mutex g_status_mutex;

// Polling of the start and stop actions.
static const int START_POLLS = 90;
static const int STOP_POLLS = 60;
static const int POLL_INTERVAL_MS = 1000;

static void service_thread_main(int argc, char** argv) { service_main(argc, argv); }

int start_service_dispatcher(int argc, char** argv) {
    static const ServiceTableEntry table[] = {{SERVICE_NAME, service_thread_main}};
    return scm_start_dispatcher(table, 1) ? 0 : 1;
}

bool register_service_control_handler() {
    // Under the status lock: a control that arrives at once waits in its
    // report until the handle is there.
    std::lock_guard<std::mutex> guard(g_status_mutex);
    g_status_handle = scm_register_control_handler(SERVICE_NAME, service_control_handler);
    return g_status_handle != nullptr;
}

// One report: the given state, or (keep_state) the state last reported, so
// that a report of the current state never puts back a state that the other
// thread has just left.
static bool report_status(bool keep_state, int32_t state, int32_t exit_code, int32_t wait_hint) {
    bool ok;
    {
        std::lock_guard<std::mutex> guard(g_status_mutex);
        if (keep_state) {
            state = g_service_status.current_state;
            if (state == 0) return true;  // nothing reported yet, nothing to repeat
        }
        g_service_status.service_type = SERVICE_WIN32_OWN_PROCESS;
        g_service_status.controls_accepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
        g_service_status.current_state = state;
        g_service_status.win32_exit_code = exit_code;
        g_service_status.wait_hint = wait_hint;
        if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
            g_service_status.check_point = 0;
        } else {
            g_service_status.check_point = g_check_point++;
        }
        ok = scm_set_status(g_status_handle, &g_service_status);
    }
    if (!ok) AddToMessageLog(EVENTLOG_WARNING_TYPE, "SetServiceStatus failed");
    return ok;
}

bool MC_ReportStatusToSCMgr(int32_t state, int32_t exit_code, int32_t wait_hint) {
    return report_status(false, state, exit_code, wait_hint);
}

void service_control_handler(int32_t code) {
    if (code == SERVICE_CONTROL_STOP) {
        MC_ReportStatusToSCMgr(SERVICE_STOP_PENDING, 0, 0);
        // The layer delivers a stop only once the service has reported
        // RUNNING, by which time the shutdown event exists.
        if (MC_ProgramShutdownEvent) {
            signal_shutdown();
        } else {
            shutdown_requested = 1;
        }
        return;
    }
    report_status(true, 0, 0, 0);
}

// The service's "ready": RUNNING reported, and the start in the event log.
static bool report_running(void*) {
    if (!MC_ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0)) return false;
    AddToMessageLog(EVENTLOG_INFORMATION_TYPE, "The Kestrane98 Client has been started.");
    return true;
}

void service_main(int argc, char** argv) {
    if (!register_service_control_handler()) return;
    {
        std::lock_guard<std::mutex> guard(g_status_mutex);
        g_service_status.service_type = SERVICE_WIN32_OWN_PROCESS;
        g_service_status.service_specific_exit_code = 0;
    }
    static ClientConfig spare_config;
    ClientConfig* config = g_config ? g_config : &spare_config;

    // The service's start parameters are a command line of their own.
    if (parse_options(argc, argv, config) != 1) {
        if (!MC_ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 3000)) {
            log_printf(LOG_ALWAYS, "Unable to start service: MC_ReportStatusToSCMgr(PENDING) failed.\n");
        } else if (create_control_events(config)) {
            switch (run_control_server(config, report_running, nullptr)) {
            case SERVER_WORK_DIR:
                log_printf(LOG_ALWAYS, "Error initializing working directory '%s'\n", config->work_dir);
                break;
            case SERVER_CONTROL_PORT: log_printf(LOG_ALWAYS, "Error initializing control port\n"); break;
            case SERVER_NOT_READY:
                log_printf(LOG_ALWAYS, "Unable to start service: MC_ReportStatusToSCMgr(RUNNING) failed.\n");
                break;
            case SERVER_LOOP: log_printf(LOG_ALWAYS, "HandleControlActivity failed.\n"); break;
            default: break;
            }
        }
    }

    release_control_server(config);
    ThreadContext* tc = thread_context();
    if (tc->log_file) fflush(tc->log_file);
    MC_ReportStatusToSCMgr(SERVICE_STOPPED, 0, 0);
    AddToMessageLog(EVENTLOG_INFORMATION_TYPE, "The Kestrane98 Client has been stopped.");
}

// ---- command-line actions -------------------------------------------------------

// The actions' messages go to standard output, each at once.
static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

bool open_service_handles(bool with_service, ScManager** manager, ScService** service) {
    char text[512];
    *manager = scm_open_manager();
    if (!*manager) {
        log_printf(LOG_ALWAYS, "Unable to open Service Control Manager - %s\n",
                   system_error_text(text, sizeof text, errno));
        return false;
    }
    if (!with_service) return true;
    *service = scm_open_service(*manager, SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!*service) {
        int e = errno;
        if (e == ENOENT) {
            log_printf(LOG_ALWAYS, "The '%s' service is not installed.\n", SERVICE_DISPLAY_NAME);
        } else {
            log_printf(LOG_ALWAYS, "Unable to open service '%s' - %s\n", SERVICE_DISPLAY_NAME,
                       system_error_text(text, sizeof text, e));
        }
        scm_close_manager(*manager);
        *manager = nullptr;
        return false;
    }
    return true;
}

static void close_service_handles(ScManager* manager, ScService* service) {
    scm_close_service(service);
    scm_close_manager(manager);
}

// The program's own full path, at most `size` bytes.
static bool own_path(char* out, size_t size) {
    ssize_t n = readlink("/proc/self/exe", out, size);
    if (n < 0) return false;
    if ((size_t)n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[n] = '\0';
    // A program whose file has been removed since it started cannot be
    // started again from that path.
    struct stat st;
    if (stat(out, &st) != 0) return false;
    return true;
}

bool install_service() {
    char text[512];
    ScManager* manager = nullptr;
    if (!open_service_handles(false, &manager, nullptr)) return false;

    ScService* existing = scm_open_service(manager, SERVICE_NAME, SERVICE_QUERY_STATUS);
    if (existing) {
        say("The '%s' service is already installed.\n", SERVICE_DISPLAY_NAME);
        close_service_handles(manager, existing);
        return false;
    }
    int e = errno;
    ServiceRegistration r;
    memset(&r, 0, sizeof r);
    if (e == ENOENT && !own_path(r.binary_path, 512)) e = errno;
    if (e != ENOENT) {
        say("Unable to install the '%s' service - %s\n", SERVICE_DISPLAY_NAME,
                   system_error_text(text, sizeof text, e));
        scm_close_manager(manager);
        return false;
    }

    snprintf(r.name, sizeof r.name, "%s", SERVICE_NAME);
    snprintf(r.display_name, sizeof r.display_name, "%s", SERVICE_DISPLAY_NAME);
    r.service_type = SERVICE_WIN32_OWN_PROCESS;
    r.start_type = SERVICE_AUTO_START;
    r.error_control = SERVICE_ERROR_NORMAL;
    snprintf(r.dependencies, sizeof r.dependencies, "%s", "Tcpip");
    snprintf(r.account, sizeof r.account, "%s", "LocalSystem");
    uint32_t access = SERVICE_STANDARD_RIGHTS | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG |
                      SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE;
    ScService* created = scm_create_service(manager, &r, access);
    if (!created) {
        say("Unable to create service '%s' - %s\n", SERVICE_DISPLAY_NAME,
                   system_error_text(text, sizeof text, errno));
        scm_close_manager(manager);
        return false;
    }
    say("The '%s' service has been installed.\n", SERVICE_DISPLAY_NAME);
    close_service_handles(manager, created);
    return true;
}

// Opens the manager and the client service and reads its status. On failure says why, closes what it
// opened and returns false. `named` chooses the wording that names the service in the query message.
static bool open_and_query_service(bool named, ScManager** manager, ScService** service,
                                   ServiceStatus* status) {
    char text[512];
    if (!open_service_handles(true, manager, service)) return false;
    if (!scm_query_status(*service, status)) {
        if (named) {
            say("Unable to query the '%s' service - %s\n", SERVICE_DISPLAY_NAME,
                       system_error_text(text, sizeof text, errno));
        } else {
            say("Unable to query the client service - %s\n", system_error_text(text, sizeof text, errno));
        }
        close_service_handles(*manager, *service);
        return false;
    }
    return true;
}

bool start_service(int argc, char** argv) {
    char text[512];
    ScManager* manager = nullptr;
    ScService* service = nullptr;
    ServiceStatus status;
    if (!open_and_query_service(false, &manager, &service, &status)) return false;
    if (status.current_state == SERVICE_RUNNING || status.current_state == SERVICE_CONTINUE_PENDING ||
        status.current_state == SERVICE_START_PENDING) {
        say("The service '%s' is already started.\n", SERVICE_DISPLAY_NAME);
        close_service_handles(manager, service);
        return false;
    }
    if (!scm_start_service(service, argc, argv)) {
        say("Error starting service '%s' - %s\n", SERVICE_DISPLAY_NAME,
                   system_error_text(text, sizeof text, errno));
        close_service_handles(manager, service);
        return false;
    }
    say("Starting service '%s'...\n", SERVICE_DISPLAY_NAME);
    bool started = false;
    if (scm_query_status(service, &status)) {
        for (int poll = 0; poll < START_POLLS; poll++) {
            if (status.current_state == SERVICE_RUNNING) {
                started = true;
                break;
            }
            // The layer records START_PENDING before the service runs, so
            // STOPPED here means that it has already given up.
            if (status.current_state == SERVICE_STOPPED) break;
            sleep_ms(POLL_INTERVAL_MS);
            if (!scm_query_status(service, &status)) break;
        }
    }
    if (started) {
        say("Started.\n");
    } else {
        say("Unable to start service '%s'.\n", SERVICE_DISPLAY_NAME);
    }
    close_service_handles(manager, service);
    return started;
}

bool stop_and_wait(ScService* service) {
    char text[512];
    ServiceStatus status;
    if (!scm_control_service(service, SERVICE_CONTROL_STOP, &status)) {
        say("Error stopping service '%s' - %s\n", SERVICE_DISPLAY_NAME,
                   system_error_text(text, sizeof text, errno));
        return false;
    }
    say("Stopping service '%s'...\n", SERVICE_DISPLAY_NAME);
    bool ok = scm_query_status(service, &status);
    for (int poll = 0; ok && poll < STOP_POLLS; poll++) {
        if (status.current_state == SERVICE_STOPPED) {
            say("Stopped.\n");
            return true;
        }
        sleep_ms(POLL_INTERVAL_MS);
        ok = scm_query_status(service, &status);
    }
    say("Unable to stop service '%s'.\n", SERVICE_DISPLAY_NAME);
    return false;
}

bool stop_service() {
    ScManager* manager = nullptr;
    ScService* service = nullptr;
    ServiceStatus status;
    if (!open_and_query_service(false, &manager, &service, &status)) return false;
    int32_t state = status.current_state;
    if (state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING || state == SERVICE_STOP_PENDING ||
        state == SERVICE_STOPPED) {
        say("The service '%s' is not running.\n", SERVICE_DISPLAY_NAME);
        close_service_handles(manager, service);
        return false;
    }
    bool ok = stop_and_wait(service);
    close_service_handles(manager, service);
    return ok;
}

bool remove_service() {
    char text[512];
    ScManager* manager = nullptr;
    ScService* service = nullptr;
    ServiceStatus status;
    if (!open_and_query_service(true, &manager, &service, &status)) return false;
    int32_t state = status.current_state;
    if (state == SERVICE_RUNNING || state == SERVICE_CONTINUE_PENDING || state == SERVICE_START_PENDING) {
        if (!stop_and_wait(service)) {
            say("Unable to remove the '%s' service.\n", SERVICE_DISPLAY_NAME);
            close_service_handles(manager, service);
            return false;
        }
    }
    bool ok = scm_delete_service(service);
    if (ok) {
        say("The '%s' service has been removed.\n", SERVICE_DISPLAY_NAME);
    } else {
        say("Error removing the '%s' service - %s\n", SERVICE_DISPLAY_NAME,
                   system_error_text(text, sizeof text, errno));
    }
    close_service_handles(manager, service);
    return ok;
}
