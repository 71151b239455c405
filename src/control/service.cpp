// The service: service main, control handler, status reports, and the
// command-line actions install, start, stop and remove.
#include "service.h"

#include "util.h"

int g_service_released = 0;

int start_service_dispatcher(int argc, char** argv) {
    // Only a program started by the service layer has a dispatcher to run.
    return 1;
}
