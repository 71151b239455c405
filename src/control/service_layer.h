// Our own small service control manager for Linux: just what the service and
// its command-line actions need.  A service is a registration file in the
// layer's folder (service_root()); a started service is a detached process
// that holds the service's lock file for its whole life, reports its status
// into a status file (replaced atomically on every report) and takes control
// requests on a Unix socket in the same folder.
//
// Files of a service NAME in the folder:
//   NAME.service   registration (key=value lines)
//   NAME.status    last reported status (key=value lines)
//   NAME.lock      held (flock) by the starter and then by the running service
//   NAME.start     start parameters, handed from the starter to the dispatcher
//   NAME.control   control socket of the running service
//
// Every function that can fail returns false (or none) and leaves the reason
// in errno.  The reasons the layer itself gives:
//   ENOENT     the service is not installed
//   EEXIST     the service is installed already
//   EACCES     the handle was not opened with the access the operation needs
//   EALREADY   the service is running or being started
//   ESRCH      the service is not running (a control cannot be delivered)
//   EBUSY      the service does not accept this control in its current state
//   EBADMSG    a file of the layer cannot be read as what it should be
//   EINVAL     a bad name, control code or state
//   ENOTCONN   the dispatcher is asked for in a program that the layer did
//              not start
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// ---- values -------------------------------------------------------------------
// Folder of the service layer: $KESTRANE_SERVICE_ROOT, else /var/lib/kestrane-client.
const char* service_root();

// Service states.
enum : int32_t {
    SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5, SERVICE_PAUSE_PENDING = 6, SERVICE_PAUSED = 7,
};

enum : int32_t { SERVICE_WIN32_OWN_PROCESS = 0x10 };
enum : int32_t { SERVICE_AUTO_START = 2, SERVICE_DEMAND_START = 3 };
enum : int32_t { SERVICE_ERROR_NORMAL = 1 };
enum : int32_t { SERVICE_ACCEPT_STOP = 1 };
enum : int32_t { SERVICE_CONTROL_STOP = 1, SERVICE_CONTROL_INTERROGATE = 4 };

// Access rights of a service handle.
enum : uint32_t {
    SERVICE_QUERY_CONFIG  = 0x00001,
    SERVICE_CHANGE_CONFIG = 0x00002,
    SERVICE_QUERY_STATUS  = 0x00004,
    SERVICE_START         = 0x00010,
    SERVICE_STOP          = 0x00020,
    SERVICE_INTERROGATE   = 0x00080,
    SERVICE_DELETE        = 0x10000,
    SERVICE_STANDARD_RIGHTS = 0xF0000,  // delete and the rights on the record itself
    SERVICE_ALL_ACCESS    = 0xF01FF,
};

constexpr size_t SERVICE_NAME_MAX = 64;  // letters, digits, '_', '-', '.'

// ---- records -------------------------------------------------------------------
struct ServiceStatus {
    int32_t service_type;
    int32_t current_state;        // SERVICE_STOPPED ... SERVICE_PAUSED (service.h)
    int32_t controls_accepted;    // SERVICE_ACCEPT_* bits
    int32_t win32_exit_code;
    int32_t service_specific_exit_code;
    int32_t check_point;
    int32_t wait_hint;            // milliseconds
    int32_t process_id;           // process of the service, 0 when none
};

struct ServiceRegistration {
    char name[SERVICE_NAME_MAX + 1];
    char display_name[256];
    char binary_path[PATH_MAX];   // executable, started without arguments
    int32_t service_type;
    int32_t start_type;
    int32_t error_control;
    char dependencies[256];       // names separated by blanks
    char account[64];
};

struct ScManager {
    char root[PATH_MAX];          // the layer's folder as the caller named it
};

struct ScService {
    ScManager* manager;
    uint32_t access;
    ServiceRegistration registration;
};

struct ServiceStatusHandle;       // one per process: the dispatched service
typedef void (*ServiceControlHandler)(int32_t control);
typedef void (*ServiceMainFunction)(int argc, char** argv);

struct ServiceTableEntry {
    const char* name;
    ServiceMainFunction main;
};

// ---- the manager and its services (used by the command-line actions) ----------
// Opens the layer's folder (created when missing, one level) for reading and
// writing.
ScManager* scm_open_manager();
void scm_close_manager(ScManager* manager);
ScService* scm_open_service(ScManager* manager, const char* name, uint32_t access);
// Records a new service; EEXIST when one of that name is installed.
ScService* scm_create_service(ScManager* manager, const ServiceRegistration* registration, uint32_t access);
void scm_close_service(ScService* service);
// The status last reported; a service whose process has gone reads as
// SERVICE_STOPPED, one that was never started too.
bool scm_query_status(ScService* service, ServiceStatus* status);
// Starts the registered executable detached (own session, standard streams on
// /dev/null, the layer's folder as current directory, no signal blocked or
// ignored) and hands it the start parameters, which its dispatcher passes to
// the service main as they are.  Returns once the executable runs; the
// service's start-up follows in its own time.
bool scm_start_service(ScService* service, int argc, char** argv);
// Delivers a control to the running service, waits for its handler, and
// returns the status after it.
bool scm_control_service(ScService* service, int32_t control, ServiceStatus* status);
// Removes the registration.  A running service keeps running.
bool scm_delete_service(ScService* service);

// ---- inside the service process ---------------------------------------------------
// Runs the service the layer started this program for: its main on a thread of
// its own, the control handler on the calling thread.  Returns true once the
// service has stopped; false at once when the layer did not start this program
// (ENOTCONN) or the service cannot be set up.
bool scm_start_dispatcher(const ServiceTableEntry* table, size_t count);
// For the service main: the handler that takes the service's controls.
ServiceStatusHandle* scm_register_control_handler(const char* name, ServiceControlHandler handler);
bool scm_set_status(ServiceStatusHandle* handle, const ServiceStatus* status);

// ---- helpers shared with the tests ----------------------------------------------------
// Path of one of a service's files in a folder ("service", "status", ...).
void scm_file_path(char* out, size_t size, const char* root, const char* name, const char* suffix);
bool scm_valid_name(const char* name);
