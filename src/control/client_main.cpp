// The process entry: start-up, the -z actions, and the control server in
// console or in service mode.
#include "client.h"

#include "parse.h"
#include "service.h"
#include "util.h"

static ClientConfig the_config;

int client_main(int argc, char** argv) {
    ClientConfig* config = &the_config;
    g_config = config;
    log_set_sink(eventlog_sink, config);
    clock_reset(&config->clock_base);
    if (init_ssl_client_context() != 0) {
        return 1;
    }
    register_parse_handlers();
    register_load_handlers();
    if (parse_options(argc, argv, config) == 1) return 0;

    if (config->service_actions != 0) {
        if ((config->service_actions & 1) && !install_service()) return 1;
        if ((config->service_actions & 2) && !start_service(argc, argv)) return 1;
        if ((config->service_actions & 4) && !stop_service()) return 1;
        if ((config->service_actions & 8) && !remove_service()) return 1;
        return 0;
    }

    if (init_child_layer() != 0) fatal_printf("Error initializing child layer\n");
    if (init_thread_system() != 0) fatal_printf("Error initializing thread system\n");

    if (config->run_as_service) {
        // The service main runs the control server on the dispatcher's
        // service thread and releases it; this returns when it has stopped.
        int rc = start_service_dispatcher(argc, argv);
        if (rc != 0) {
            AddToMessageLog(EVENTLOG_ERROR_TYPE, "StartServiceCtrlDispatcher failed.");
            release_control_server(config);
            return 1;
        }
        release_control_server(config);
        return 0;
    }

    if (!create_control_events(config)) return 1;
    install_console_break_handler();
    switch (run_control_server(config, nullptr, nullptr)) {
    case SERVER_WORK_DIR: fatal_printf("Error initializing working directory\n");
    case SERVER_CONTROL_PORT: fatal_printf("Error initializing control port\n");
    case SERVER_LOOP: fatal_printf("Error handling control activity\n");
    default: break;
    }
    release_control_server(config);
    ThreadContext* tc = thread_context();
    if (tc->log_file) fflush(tc->log_file);
    return 0;
}
