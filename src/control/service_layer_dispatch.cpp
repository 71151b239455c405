// The service layer inside a started service process: the control handler,
// the status reports and the dispatcher that runs the service main and takes
// the control requests (service_layer.h).
#include "service_layer.h"
#include "service_layer_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "abstract.h"

using namespace scm_internal;

namespace {

// State shared by the dispatcher's thread and the service thread. The dispatcher fills in root,
// name, main and the arguments before it creates the service thread, so they are read without the
// mutex afterwards; handler and status change while both threads run and need it.
struct DispatchState {
    bool active;
    char root[PATH_MAX];
    char name[SERVICE_NAME_MAX + 1];
    ServiceMainFunction main;
    std::vector<std::string> arguments;
    // Points into the strings of arguments and ends with a null pointer, so arguments must stay
    // unchanged while the service main runs.
    std::vector<char*> argv;
    // Eventfd that service_thread signals when the service main returns; it wakes the poll loop in
    // scm_start_dispatcher.
    int ended_fd;
    std::mutex mutex;  // handler, status
    ServiceControlHandler handler;
    ServiceStatus status;
};

DispatchState g_dispatch;

}  // namespace

// The one status handle of a service process; the dispatch state behind it
// is process-wide.
struct ServiceStatusHandle {
    int unused;
};

// Only the address matters: scm_set_status compares the handle with it and reads nothing through
// it.
static ServiceStatusHandle g_status_handle = {0};

// ---- inside the service process ---------------------------------------------------------------

ServiceStatusHandle* scm_register_control_handler(const char* name, ServiceControlHandler handler) {
    // active is set just before the service thread starts and cleared after it is joined, so
    // registering works only in between, and only under the exact name that was dispatched.
    if (!g_dispatch.active || !name || strcmp(name, g_dispatch.name) != 0 || !handler) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_dispatch.mutex);
    g_dispatch.handler = handler;
    return &g_status_handle;
}

bool scm_set_status(ServiceStatusHandle* handle, const ServiceStatus* status) {
    if (handle != &g_status_handle || !g_dispatch.active || !status || status->current_state < SERVICE_STOPPED ||
        status->current_state > SERVICE_PAUSED) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> guard(g_dispatch.mutex);
    g_dispatch.status = *status;
    // The caller's process_id is overwritten, so a service main need not fill it in.
    g_dispatch.status.process_id = (int32_t)getpid();
    // Written with the mutex held, so that reports from two threads reach the file in the same
    // order as they reach memory. If the write fails, the new status still stands in memory and
    // control replies use it.
    return write_status_file(g_dispatch.root, g_dispatch.name, &g_dispatch.status);
}

namespace {

void* service_thread(void*) {
    // argc leaves out the closing null: two arguments give argc 2 and an argv of three entries.
    g_dispatch.main((int)g_dispatch.arguments.size(), g_dispatch.argv.data());
    // An eventfd takes an 8-byte integer, and a nonzero count makes it readable for poll.
    uint64_t one = 1;
    ssize_t w = write(g_dispatch.ended_fd, &one, sizeof one);
    (void)w;
    return nullptr;
}

// One control request: "control CODE" in, "ok STATUS..." or "error ERRNO" out.
void serve_control_request(int fd) {
    struct ucred peer;
    socklen_t peer_len = sizeof peer;
    std::string line;
    std::string reply;
    int code = 0;
    char tail;
    // The kernel supplies the peer's credentials, so the check rests on nothing the client sends.
    // Root and the service's own effective user pass.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        reply = error_reply(EACCES);
    } else if (!read_line(fd, &line, 64, CONTROL_REQUEST_MS)) {
        return;  // nobody to answer
    } else if (sscanf(line.c_str(), "control %d%c", &code, &tail) != 1 ||
               (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_INTERROGATE)) {
        reply = error_reply(EINVAL);
    } else {
        ServiceControlHandler handler;
        ServiceStatus now;
        {
            // Handler and status are copied and the mutex released before the handler is called,
            // because a handler that reports through scm_set_status locks the same non-recursive
            // mutex and would deadlock.
            std::lock_guard<std::mutex> guard(g_dispatch.mutex);
            handler = g_dispatch.handler;
            now = g_dispatch.status;
        }
        if (now.current_state == SERVICE_STOPPED) {
            reply = error_reply(ESRCH);
        } else if (!handler || (code == SERVICE_CONTROL_STOP && !(now.controls_accepted & SERVICE_ACCEPT_STOP))) {
            reply = error_reply(EBUSY);
        } else {
            // Runs on the dispatcher's thread, so further requests and signals wait until the
            // handler returns.
            handler(code);
            std::lock_guard<std::mutex> guard(g_dispatch.mutex);
            // Read afresh, so the reply includes whatever the handler has reported.
            reply = status_reply(&g_dispatch.status);
        }
    }
    send_text(fd, reply);
}

// A stop asked for by a signal is handed to the service once it accepts one.
// True when it has been delivered or there is nothing left to stop.
bool deliver_signalled_stop() {
    ServiceControlHandler handler;
    ServiceStatus now;
    {
        std::lock_guard<std::mutex> guard(g_dispatch.mutex);
        handler = g_dispatch.handler;
        now = g_dispatch.status;
    }
    if (now.current_state == SERVICE_STOPPED) return true;
    // False keeps the stop pending, and the poll loop tries again. This covers a signal that
    // arrives while the service is still starting.
    if (!handler || !(now.controls_accepted & SERVICE_ACCEPT_STOP)) return false;
    handler(SERVICE_CONTROL_STOP);
    return true;
}

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool scm_start_dispatcher(const ServiceTableEntry* table, size_t count) {
    const char* launch = getenv(LAUNCH_VARIABLE);
    if (!launch || g_dispatch.active) {
        errno = ENOTCONN;
        return false;
    }
    // The name buffer holds 65 characters, one more than SERVICE_NAME_MAX, so that an overlong
    // name is not cut to a permitted length.
    char name[SERVICE_NAME_MAX + 2] = {0}, token[40] = {0};
    int lock_fd = -1;
    char tail;
    // A launch value such as "web abc 7" gives three fields; anything directly after the number
    // gives a fourth and is refused.
    int fields = sscanf(launch, "%65s %39s %d%c", name, token, &lock_fd, &tail);
    unsetenv(LAUNCH_VARIABLE);  // not for the programs this one may start
    if (fields != 3 || !scm_valid_name(name) || lock_fd < 0) {
        errno = ENOTCONN;
        return false;
    }
    const ServiceTableEntry* entry = nullptr;
    for (size_t i = 0; table && i < count; i++) {
        // The search runs on after a match, so with duplicate names the last entry wins.
        if (table[i].name && strcmp(table[i].name, name) == 0) entry = &table[i];
    }
    if (!entry || !entry->main) {
        errno = ENOENT;
        return false;
    }
    const char* root = service_root();
    if (strlen(root) >= sizeof g_dispatch.root) {
        errno = ENAMETOOLONG;
        return false;
    }

    // The lock the starter handed over must be this service's lock, and ours.
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "lock");
    struct stat held, named;
    // A flock belongs to the open file description, so locking again through the inherited
    // descriptor succeeds while the starter still holds the lock; a lock held through another
    // description makes it fail at once.
    if (fstat(lock_fd, &held) != 0 || stat(path, &named) != 0 || !same_file(held, named) ||
        flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        errno = ENOTCONN;
        return false;
    }
    // A program started by the service would otherwise inherit the descriptor and keep the lock
    // held after the service is gone.
    fcntl(lock_fd, F_SETFD, FD_CLOEXEC);

    scm_file_path(path, sizeof path, root, name, "start");
    std::string params;
    bool params_ok = read_whole_file(path, &params);
    // Removed before the result is checked, so that one start's parameters are not left for a
    // later one.
    unlink(path);
    if (!params_ok || !parse_start_parameters(params, token, &g_dispatch.arguments)) {
        errno = ENOTCONN;
        return false;
    }
    g_dispatch.argv.clear();
    // The pointers are taken once arguments is complete, since growing the vector could move the
    // strings. An empty argument yields a pointer to its terminating null.
    for (std::string& a : g_dispatch.arguments) g_dispatch.argv.push_back(&a[0]);
    g_dispatch.argv.push_back(nullptr);

    strcpy(g_dispatch.root, root);
    strcpy(g_dispatch.name, name);
    g_dispatch.main = entry->main;
    g_dispatch.handler = nullptr;
    g_dispatch.status = stopped_status();
    g_dispatch.status.current_state = SERVICE_START_PENDING;
    g_dispatch.status.process_id = (int32_t)getpid();

    // The control socket, reachable by its owner only.
    ControlAddress address;
    if (!control_address(root, name, &address)) return false;
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) {
        int e = errno;
        release_address(&address);
        errno = e;
        return false;
    }
    // bind fails on an existing path, such as a socket left by a killed process. The lock is
    // already held here.
    unlink(address.addr.sun_path);
    // The umask is process-wide, so it is narrowed for the bind alone, before the service thread
    // exists.
    mode_t old_mask = umask(077);
    int bound = bind(listen_fd, reinterpret_cast<sockaddr*>(&address.addr), address.len);
    int e = errno;
    umask(old_mask);
    struct stat socket_file;
    memset(&socket_file, 0, sizeof socket_file);
    if (bound != 0 || stat(address.addr.sun_path, &socket_file) != 0 || listen(listen_fd, 16) != 0) {
        // e holds bind's error; if bind succeeded, stat or listen failed and errno is the one to
        // keep, before close can change it.
        if (bound == 0) e = errno;
        close(listen_fd);
        release_address(&address);
        errno = e;
        return false;
    }

    // SIGTERM and SIGINT become stop requests.  Blocked before the service
    // thread exists, so that every thread of the service inherits the mask.
    sigset_t stop_signals, old_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_signals);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    g_dispatch.ended_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_t thread;
    int rc = -1;
    if (signal_fd >= 0 && g_dispatch.ended_fd >= 0) {
        // Set before the thread is created, because the service main may register its handler at
        // once.
        g_dispatch.active = true;
        rc = pthread_create(&thread, nullptr, service_thread, nullptr);
        if (rc != 0) g_dispatch.active = false;
    }
    if (rc != 0) {
        // pthread_create returns its error instead of setting errno; rc still at -1 means a
        // descriptor could not be made.
        e = rc > 0 ? rc : errno;
        if (signal_fd >= 0) close(signal_fd);
        if (g_dispatch.ended_fd >= 0) close(g_dispatch.ended_fd);
        pthread_sigmask(SIG_SETMASK, &old_signals, nullptr);
        close(listen_fd);
        unlink(address.addr.sun_path);
        release_address(&address);
        errno = e;
        return false;
    }

    bool stop_signalled = false;
    for (;;) {
        struct pollfd fds[3] = {
            {g_dispatch.ended_fd, POLLIN, 0},
            {signal_fd, POLLIN, 0},
            {listen_fd, POLLIN, 0},
        };
        // A pending stop is retried every 100 ms; otherwise the loop sleeps until an event.
        int ready = poll(fds, 3, stop_signalled ? 100 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[0].revents & POLLIN)) break;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            struct signalfd_siginfo info;
            // Drains the queue, so several signals merge into one stop request.
            while (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop_signalled = true;
            }
        }
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            for (;;) {
                // The listening socket is non-blocking, so accept4 fails once no client is waiting
                // and the loop ends.
                int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) break;
                serve_control_request(client);
                close(client);
            }
        }
        if (stop_signalled && deliver_signalled_stop()) stop_signalled = false;
    }
    pthread_join(thread, nullptr);

    {
        // A service main that returned without saying so has stopped too.
        std::lock_guard<std::mutex> guard(g_dispatch.mutex);
        if (g_dispatch.status.current_state != SERVICE_STOPPED) {
            // The last reported exit code survives the reset to a stopped status.
            int32_t exit_code = g_dispatch.status.win32_exit_code;
            g_dispatch.status = stopped_status();
            g_dispatch.status.win32_exit_code = exit_code;
            g_dispatch.status.process_id = (int32_t)getpid();
            write_status_file(g_dispatch.root, g_dispatch.name, &g_dispatch.status);
        }
        g_dispatch.active = false;
        g_dispatch.handler = nullptr;
    }
    close(listen_fd);
    struct stat now_there;
    // Unlinks the path only if it still names the socket bound above, not one that has since taken
    // its place.
    if (stat(address.addr.sun_path, &now_there) == 0 && same_file(now_there, socket_file)) {
        unlink(address.addr.sun_path);
    }
    release_address(&address);
    close(signal_fd);
    close(g_dispatch.ended_fd);
    g_dispatch.ended_fd = -1;
    return true;
}
