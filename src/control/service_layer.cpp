// The service layer as the command-line actions use it: registration,
// status, start and controls of a service (see service_layer.h for the
// files), and the helpers that the dispatcher inside a started service
// shares (service_layer_internal.h, service_layer_dispatch.cpp).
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

// The variable is looked up at each call and an empty value counts as unset. The result points
// into the environment or at a literal, so callers must not free it. scm_start_service sets the
// same variable for the service, so both sides use one folder.
const char* service_root() {
    const char* root = getenv("KESTRANE_SERVICE_ROOT");
    return (root && *root) ? root : "/var/lib/kestrane-client";
}

extern char** environ;

namespace scm_internal {

// Environment of a started service: the layer's folder, and
// "NAME TOKEN LOCKFD" telling the dispatcher that the layer started it.
const char* const ROOT_VARIABLE = "KESTRANE_SERVICE_ROOT";
const char* const LAUNCH_VARIABLE = "KESTRANE_SERVICE_LAUNCH";
// Descriptors of the started executable: the lock, and (until exec) the
// channel that reports a failed exec.
const int CHILD_LOCK_FD = 3;
// These two sit directly after standard input, output and error, so become_service can close
// everything from 5 upwards in one go.
const int CHILD_REPORT_FD = 4;
// How long a start waits for a service that has reported STOPPED to leave.
const int LEAVING_WAIT_MS = 10000;
// How long a control waits for the service's handler.
const int CONTROL_REPLY_MS = 30000;
// How long a control waits for a starting service to set up its socket.
const int CONTROL_SETUP_WAIT_MS = 3000;
// How long the dispatcher waits for a control request's line.
const int CONTROL_REQUEST_MS = 2000;

// ---- files ----------------------------------------------------------------------

bool read_whole_file(const char* path, std::string* content) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, and callers such as read_status need the real reason to tell
            // a missing file (ENOENT) from a failed read.
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        content->append(chunk, (size_t)n);
    }
    close(fd);
    return true;
}

// A write may take only part of the data, so the loop moves on by what was accepted until nothing
// is left. On failure, part of the data may already be written.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Writes a file so that readers see either the old or the new content: a
// temporary file in the same folder, then rename (replace) or link (only
// when nothing of that name exists: EEXIST otherwise).
bool write_file_atomically(const char* root, const char* path, const std::string& content, mode_t mode,
                           bool replace) {
    // Process id and counter together keep threads and processes from sharing a temporary name.
    // The leading dot keeps it apart from service files, because scm_valid_name refuses names that
    // begin with one.
    static std::atomic<unsigned> counter{0};
    char temp[PATH_MAX + 64];
    int len = snprintf(temp, sizeof temp, "%s/.tmp.%d.%u", root, (int)getpid(), counter++);
    if (len < 0 || len >= (int)sizeof temp) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write_all(fd, content.data(), content.size());
    if (ok && !replace) ok = fsync(fd) == 0;  // a registration is kept for long
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) {
        if (replace) {
            // rename takes the temporary name away, so the unlink below finds nothing and its
            // error is dropped.
            ok = rename(temp, path) == 0;
        } else {
            // link gives the finished file a second name and fails with EEXIST if that name is
            // taken. The unlink below then removes only the temporary name, and the content stays.
            ok = link(temp, path) == 0;
        }
        e = errno;
    }
    unlink(temp);
    errno = e;
    return ok;
}

// key=value lines.
bool find_value(const std::string& text, const char* key, std::string* value) {
    size_t key_len = strlen(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // The key must start the line and be followed directly by '='. For key "name" and line
        // "name=abc", the length 8 is more than 4, text[4] is '=', and the value is the 8 - 4 - 1
        // = 3 characters "abc". A line "display_name=abc" does not match "name". The first
        // matching line wins.
        if (end - pos > key_len && text.compare(pos, key_len, key) == 0 && text[pos + key_len] == '=') {
            *value = text.substr(pos + key_len + 1, end - pos - key_len - 1);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

bool find_int(const std::string& text, const char* key, int32_t* value) {
    std::string s;
    if (!find_value(text, key, &s) || s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // The whole value must be a number that fits 32 bits: "12x" stops at 'x' and is refused, as is
    // 3000000000. *value is left alone on failure.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = (int32_t)v;
    return true;
}

// A value that does not fit with its terminator is an error and is never cut short. An empty value
// such as "dependencies=" is found and copied as "", while a missing key fails.
bool copy_value(const std::string& text, const char* key, char* out, size_t size) {
    std::string s;
    if (!find_value(text, key, &s) || s.size() >= size) return false;
    memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// A line end inside a value would start a new key=value line in the registration file, so
// scm_create_service refuses such text.
bool has_line_end(const char* text) { return strchr(text, '\n') != nullptr || strchr(text, '\r') != nullptr; }

// ---- registration ----------------------------------------------------------------

std::string registration_text(const ServiceRegistration* r) {
    // The keys written here must stay in step with parse_registration, which fails if one of them
    // is missing.
    char numbers[128];
    snprintf(numbers, sizeof numbers, "service_type=%d\nstart_type=%d\nerror_control=%d\n", r->service_type,
             r->start_type, r->error_control);
    return std::string("name=") + r->name + "\ndisplay_name=" + r->display_name + "\nbinary_path=" +
           r->binary_path + "\n" + numbers + "dependencies=" + r->dependencies + "\naccount=" + r->account + "\n";
}

bool parse_registration(const std::string& text, const char* name, ServiceRegistration* r) {
    memset(r, 0, sizeof *r);
    bool ok = copy_value(text, "name", r->name, sizeof r->name) &&
              copy_value(text, "display_name", r->display_name, sizeof r->display_name) &&
              copy_value(text, "binary_path", r->binary_path, sizeof r->binary_path) &&
              find_int(text, "service_type", &r->service_type) && find_int(text, "start_type", &r->start_type) &&
              find_int(text, "error_control", &r->error_control) &&
              copy_value(text, "dependencies", r->dependencies, sizeof r->dependencies) &&
              copy_value(text, "account", r->account, sizeof r->account);
    // The name stored inside must be the one asked for, so a file copied under another name is not
    // accepted. The path must be absolute because become_service changes to the layer's folder
    // before execve, where a relative path would mean something else.
    if (!ok || strcmp(r->name, name) != 0 || r->binary_path[0] != '/') {
        errno = EBADMSG;
        return false;
    }
    return true;
}

bool load_registration(const char* root, const char* name, ServiceRegistration* r) {
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "service");
    std::string text;
    if (!read_whole_file(path, &text)) return false;
    return parse_registration(text, name, r);
}

// ---- status ----------------------------------------------------------------------

ServiceStatus stopped_status() {
    ServiceStatus s;
    memset(&s, 0, sizeof s);
    s.service_type = SERVICE_WIN32_OWN_PROCESS;
    s.current_state = SERVICE_STOPPED;
    return s;
}

// Writer for parse_status: each key here is required there, so a field has to be added or renamed
// in both.
std::string status_text(const ServiceStatus* s) {
    char text[512];
    snprintf(text, sizeof text,
             "service_type=%d\nstate=%d\ncontrols_accepted=%d\nwin32_exit_code=%d\n"
             "service_specific_exit_code=%d\ncheck_point=%d\nwait_hint=%d\npid=%d\n",
             s->service_type, s->current_state, s->controls_accepted, s->win32_exit_code,
             s->service_specific_exit_code, s->check_point, s->wait_hint, s->process_id);
    return text;
}

bool parse_status(const std::string& text, ServiceStatus* s) {
    bool ok = find_int(text, "service_type", &s->service_type) && find_int(text, "state", &s->current_state) &&
              find_int(text, "controls_accepted", &s->controls_accepted) &&
              find_int(text, "win32_exit_code", &s->win32_exit_code) &&
              find_int(text, "service_specific_exit_code", &s->service_specific_exit_code) &&
              find_int(text, "check_point", &s->check_point) && find_int(text, "wait_hint", &s->wait_hint) &&
              find_int(text, "pid", &s->process_id);
    if (!ok || s->current_state < SERVICE_STOPPED || s->current_state > SERVICE_PAUSED) {
        errno = EBADMSG;
        return false;
    }
    return true;
}

// The file is replaced by rename, so a reader polling the status never sees half of it. Unlike a
// registration, it is not forced to disk.
bool write_status_file(const char* root, const char* name, const ServiceStatus* s) {
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "status");
    return write_file_atomically(root, path, status_text(s), 0644, true);
}

bool process_alive(int32_t pid) {
    // Zero and negative numbers would make kill address process groups instead of one process.
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only tests that the process exists. EPERM means it does exist but
    // belongs to another user.
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but not been collected yet is gone too.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    std::string stat;
    // If the entry has vanished since the kill, the process is gone. With any other read error it
    // counts as alive, since the kill found it.
    if (!read_whole_file(path, &stat)) return errno != ENOENT;
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // search is for the last ')'. In "42 (my app) Z 1" that is index 10, and the state is two
    // further on, at index 12: 'Z', ended but not collected.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return true;
    char state = stat[close_paren + 2];
    return state != 'Z' && state != 'X';
}

// 1: someone holds the lock, 0: nobody, -1: cannot tell.
int lock_state(const char* root, const char* name) {
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "lock");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // Without a lock file no start has got as far as creating one, so nobody can hold the lock.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    int result;
    // A shared lock lets several probes run side by side, while the exclusive lock of a starter or
    // service makes it fail with EWOULDBLOCK. It is given back at once.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        result = 0;
    } else {
        result = errno == EWOULDBLOCK ? 1 : -1;
    }
    close(fd);
    return result;
}

// The status as the service last reported it; a service that has no process
// any more (ended, killed, or never started) is STOPPED.
bool read_status(const char* root, const char* name, ServiceStatus* s) {
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "status");
    std::string text;
    if (!read_whole_file(path, &text)) {
        if (errno != ENOENT) return false;
        *s = stopped_status();
        return true;
    }
    if (!parse_status(text, s)) return false;
    if (s->current_state != SERVICE_STOPPED) {
        // Either sign is enough. The process id alone could mislead once the system has given the
        // number to another process, but that process does not hold the lock. A lock_state of -1
        // (cannot tell) leaves the reported state standing.
        if (!process_alive(s->process_id) || lock_state(root, name) == 0) {
            // Only the last reported exit code outlives the process; pending hints, accepted
            // controls and process id are cleared.
            int32_t exit_code = s->win32_exit_code;
            *s = stopped_status();
            s->win32_exit_code = exit_code;
        }
    } else {
        s->process_id = 0;
    }
    return true;
}

// ---- the control socket ------------------------------------------------------------

bool control_address(const char* root, const char* name, ControlAddress* a) {
    memset(a, 0, sizeof *a);
    a->dir_fd = -1;
    a->addr.sun_family = AF_UNIX;
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "control");
    // sun_path is short (108 bytes on Linux), so a long folder is reached through an open
    // descriptor. With a 100 character root and a 16 character name the path has 100 + 1 + 16 + 8
    // = 125 characters, but "/proc/self/fd/5/" plus name and ".control" has only 40. That path
    // works only while dir_fd is open, so release_address must come after the connect or bind.
    if (strlen(path) >= sizeof a->addr.sun_path) {
        a->dir_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (a->dir_fd < 0) return false;
        snprintf(path, sizeof path, "/proc/self/fd/%d/%s.control", a->dir_fd, name);
        if (strlen(path) >= sizeof a->addr.sun_path) {
            close(a->dir_fd);
            a->dir_fd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    strcpy(a->addr.sun_path, path);
    a->len = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(path) + 1);
    return true;
}

// Setting dir_fd back to -1 makes a second call harmless, as is a call for an address that needed
// no descriptor.
void release_address(ControlAddress* a) {
    if (a->dir_fd >= 0) close(a->dir_fd);
    a->dir_fd = -1;
}

// Reads one line (without its end) within timeout_ms.
bool read_line(int fd, std::string* line, size_t limit, int timeout_ms) {
    line->clear();
    // One deadline covers the whole line, so a peer that sends a byte now and then cannot stretch
    // the wait.
    Deadline deadline = deadline_after_ms(timeout_ms);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll_until(&p, 1, deadline);
        if (r < 0) return false;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // Reading single bytes leaves whatever follows the line end unread in the socket.
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (c == '\n') return true;
        // The line end is tested first, so a line of exactly limit characters passes: with 256,
        // the 257th character fails unless it is the line end.
        if (line->size() >= limit) {
            errno = EBADMSG;
            return false;
        }
        line->push_back(c);
    }
}

bool send_text(int fd, const std::string& text) {
    const char* data = text.data();
    size_t size = text.size();
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; a plain write would raise
        // SIGPIPE, which ends the process by default.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// scm_control_service reads these eight numbers back by position, so their order must match its
// sscanf.
std::string status_reply(const ServiceStatus* s) {
    char text[256];
    snprintf(text, sizeof text, "ok %d %d %d %d %d %d %d %d\n", s->service_type, s->current_state,
             s->controls_accepted, s->win32_exit_code, s->service_specific_exit_code, s->check_point, s->wait_hint,
             s->process_id);
    return text;
}

// The code is an errno value: scm_control_service hands it to its caller as errno and takes only
// numbers above zero.
std::string error_reply(int code) { return "error " + std::to_string(code) + "\n"; }

// ---- start -------------------------------------------------------------------------

bool random_token(char* out, size_t size) {
    unsigned char bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        have += (size_t)n;
    }
    // Each byte becomes two hex digits, and snprintf's terminator is overwritten by the next pair.
    // The 16 bytes need 33 characters; a smaller buffer gets a shorter token that still ends
    // properly.
    for (size_t i = 0; i < sizeof bytes && 2 * i + 2 < size; i++) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

// Arguments end in a zero byte instead of a line end, so they may contain line ends themselves. A
// null argument is stored as an empty one.
std::string start_parameters_text(const char* token, int argc, char** argv) {
    std::string text = std::string("token=") + token + "\nargc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++) {
        text += argv[i] ? argv[i] : "";
        text.push_back('\0');
    }
    return text;
}

bool parse_start_parameters(const std::string& text, const char* token, std::vector<std::string>* args) {
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos) return false;
    // Only the first two lines are searched for keys, so an argument that reads like "token=..."
    // is never taken for the real one.
    std::string head = text.substr(0, second + 1);
    std::string stored_token;
    int32_t argc = 0;
    // A file left by a different start carries another token and is refused here.
    if (!find_value(head, "token", &stored_token) || stored_token != token || !find_int(head, "argc", &argc) ||
        argc < 0) {
        return false;
    }
    args->clear();
    size_t pos = second + 1;
    for (int32_t i = 0; i < argc; i++) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) return false;
        args->push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // Bytes left after the last argument mean that argc and the content disagree.
    return pos == text.size();
}

// A message on the starter's report channel: a tag and a number.
struct LaunchReport {
    char tag;  // 'P' process id of the service, 'E' error number
    int32_t value;
};

// Ends with _exit, because exit would run the starter's exit handlers and flush its copied output
// buffers a second time in the forked child. The report is far smaller than PIPE_BUF, so the pipe
// takes it in one piece.
[[noreturn]] void report_and_exit(int fd, char tag, int32_t value, int status) {
    LaunchReport r = {tag, value};
    ssize_t w = write(fd, &r, sizeof r);
    (void)w;
    _exit(status);
}

// Reads one report; false at the end of the channel.
bool read_report(int fd, LaunchReport* r) {
    // A report may arrive in parts, so it is gathered until complete. A read error or an end in
    // the middle of a report also returns false.
    size_t have = 0;
    char* bytes = reinterpret_cast<char*>(r);
    while (have < sizeof *r) {
        ssize_t n = read(fd, bytes + have, sizeof *r - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += (size_t)n;
    }
    return true;
}

void close_from(int first) {
    // Where close_range is not available, each possible descriptor is closed in turn, up to the
    // process limit but never beyond 65535.
    if (close_range((unsigned)first, ~0U, 0) == 0) return;
    struct rlimit limit;
    int last = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
        last = (int)limit.rlim_cur;
    }
    for (int fd = first; fd < last; fd++) close(fd);
}

// The started executable, between the second fork and exec.  Only calls that
// are safe after a fork in a threaded process.
[[noreturn]] void become_service(const char* root, const char* path, char* const* argv, char* const* envp,
                                 int lock_fd, int report_fd, int go_fd) {
    // Waits for the starter's go byte, which comes only after START_PENDING is on file. Without
    // the wait, the starter could overwrite a status that the new service had already reported.
    char go = 0;
    ssize_t n;
    do {
        n = read(go_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || go != 'g') _exit(0);  // the starter gave up

    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report_fd, 'E', errno, 127);
    for (int fd = 0; fd <= 2; fd++) {
        if (dup2(null_fd, fd) < 0) report_and_exit(report_fd, 'E', errno, 127);
    }
    // If one of the first three descriptors was closed before, open may have returned that very
    // number, and it must then stay open.
    if (null_fd > 2) close(null_fd);
    if (chdir(root) != 0) report_and_exit(report_fd, 'E', errno, 127);
    // Ignored signals stay ignored across exec, and so does the signal mask cleared below. Without
    // both resets the service would inherit the starter's settings.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigaction(sig, &action, nullptr);  // reserved numbers refuse, harmless
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The lock and the report channel are at or above 10 (see
    // scm_start_service), so these never overwrite each other.
    if (dup2(lock_fd, CHILD_LOCK_FD) < 0) report_and_exit(report_fd, 'E', errno, 127);
    if (dup2(report_fd, CHILD_REPORT_FD) < 0) report_and_exit(report_fd, 'E', errno, 127);
    // dup2 does not carry over close-on-exec, so it is set again here: a successful exec then
    // closes the channel, which is how the starter learns of it. The lock on descriptor 3 goes
    // without the flag and stays open in the service.
    fcntl(CHILD_REPORT_FD, F_SETFD, FD_CLOEXEC);
    // This also closes the high-numbered originals and go_fd, so from here on errors can be
    // reported only through CHILD_REPORT_FD.
    close_from(CHILD_REPORT_FD + 1);
    execve(path, argv, envp);
    report_and_exit(CHILD_REPORT_FD, 'E', errno, 127);
}

}  // namespace scm_internal

using namespace scm_internal;

// ---- names and paths ---------------------------------------------------------------------

bool scm_valid_name(const char* name) {
    if (!name) return false;
    size_t n = strlen(name);
    if (n == 0 || n > SERVICE_NAME_MAX || name[0] == '.') return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // With no '/' a name cannot lead out of the layer's folder, and with no blank it stays one
        // word in the blank-separated launch variable.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void scm_file_path(char* out, size_t size, const char* root, const char* name, const char* suffix) {
    // For example root "/srv/k", name "demo" and suffix "lock" give "/srv/k/demo.lock". The
    // suffixes used here are service, status, lock, start and control.
    snprintf(out, size, "%s/%s.%s", root, name, suffix);
}

// ---- manager -------------------------------------------------------------------------------

ScManager* scm_open_manager() {
    const char* root = service_root();
    // Leaves space for the longest name and 16 bytes more, which covers the slash, ".control" and
    // the terminator (1 + 8 + 1 = 10). The strcpy below relies on this check.
    if (strlen(root) >= sizeof(ScManager::root) - SERVICE_NAME_MAX - 16) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (mkdir(root, 0755) != 0 && errno != EEXIST) return nullptr;
    struct stat st;
    if (stat(root, &st) != 0) return nullptr;
    // mkdir also says EEXIST when a plain file has that name, so the type is checked separately.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    if (access(root, R_OK | W_OK | X_OK) != 0) return nullptr;
    ScManager* m = static_cast<ScManager*>(calloc(1, sizeof(ScManager)));
    if (!m) return nullptr;
    strcpy(m->root, root);
    return m;
}

void scm_close_manager(ScManager* manager) { free(manager); }

ScService* scm_open_service(ScManager* manager, const char* name, uint32_t access) {
    if (!manager || !scm_valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    ScService* s = static_cast<ScService*>(calloc(1, sizeof(ScService)));
    if (!s) return nullptr;
    if (!load_registration(manager->root, name, &s->registration)) {
        int e = errno;
        free(s);
        errno = e;
        return nullptr;
    }
    // The service only points at its manager, so the manager must be closed after its services.
    s->manager = manager;
    s->access = access;
    return s;
}

ScService* scm_create_service(ScManager* manager, const ServiceRegistration* r, uint32_t access) {
    if (!manager || !r || !scm_valid_name(r->name) || r->binary_path[0] != '/' || has_line_end(r->display_name) ||
        has_line_end(r->binary_path) || has_line_end(r->dependencies) || has_line_end(r->account)) {
        errno = EINVAL;
        return nullptr;
    }
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, manager->root, r->name, "service");
    // The file is created only if none of that name exists, so registering a service twice fails
    // with EEXIST and leaves the first registration unchanged.
    if (!write_file_atomically(manager->root, path, registration_text(r), 0644, false)) return nullptr;
    ScService* s = static_cast<ScService*>(calloc(1, sizeof(ScService)));
    if (!s) return nullptr;
    s->manager = manager;
    s->access = access;
    s->registration = *r;
    return s;
}

void scm_close_service(ScService* service) { free(service); }

// Checks a call on an open service: a missing handle or bad arguments fail with EINVAL, a handle
// opened without the `needed` access rights with EACCES.
static bool service_call_allowed(const ScService* service, bool arguments_ok, uint32_t needed) {
    if (!service || !arguments_ok) {
        errno = EINVAL;
        return false;
    }
    // Passes if at least one of the needed bits is present. That is exact as long as callers ask
    // for a single right, as those here do.
    if (!(service->access & needed)) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool scm_query_status(ScService* service, ServiceStatus* status) {
    if (!service_call_allowed(service, status != nullptr, SERVICE_QUERY_STATUS)) return false;
    return read_status(service->manager->root, service->registration.name, status);
}

bool scm_delete_service(ScService* service) {
    if (!service_call_allowed(service, true, SERVICE_DELETE)) return false;
    const char* root = service->manager->root;
    const char* name = service->registration.name;
    char path[PATH_MAX + 128];
    scm_file_path(path, sizeof path, root, name, "service");
    // The registration goes first, so a later start fails in load_registration even through a
    // handle opened earlier.
    if (unlink(path) != 0) return false;
    // The status of a service that no longer runs goes with it; a running one
    // keeps reporting until it stops.  The lock file stays: a starter may hold
    // it open.
    ServiceStatus s;
    if (read_status(root, name, &s) && s.current_state == SERVICE_STOPPED) {
        scm_file_path(path, sizeof path, root, name, "status");
        unlink(path);
    }
    return true;
}

// ---- start -------------------------------------------------------------------------------------

bool scm_start_service(ScService* service, int argc, char** argv) {
    if (!service_call_allowed(service, argc >= 0 && !(argc > 0 && !argv), SERVICE_START)) return false;
    const char* name = service->registration.name;
    char root[PATH_MAX];
    // The child changes its folder and also gets this path in its environment, so a relative root
    // has to be made absolute first.
    if (!realpath(service->manager->root, root)) return false;

    char lock_path[PATH_MAX + 128], params_path[PATH_MAX + 128];
    scm_file_path(lock_path, sizeof lock_path, root, name, "lock");
    scm_file_path(params_path, sizeof params_path, root, name, "start");

    // One starter at a time, and none while a service process holds the
    // lock.  A service that has reported STOPPED may still be leaving: give
    // it a moment.
    int lock_fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) return false;
    Deadline give_up = deadline_after_ms(LEAVING_WAIT_MS);
    for (;;) {
        // The lock belongs to the open file, not to the process. The service inherits it through
        // its copy of the descriptor and holds it until its last copy is closed, for instance when
        // the process ends.
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        int e = errno;
        ServiceStatus s;
        // Waiting makes sense only while the lock is busy and the status says STOPPED. In any
        // other state the service is starting or running, and the caller gets EALREADY at once.
        if (e != EWOULDBLOCK || !read_status(root, name, &s) || s.current_state != SERVICE_STOPPED ||
            deadline_passed(give_up)) {
            close(lock_fd);
            errno = e == EWOULDBLOCK ? EALREADY : e;
            return false;
        }
        sleep_ms(20);
    }

    // Everything the fail label touches is set up before the first goto, because C++ does not
    // allow a jump past an initialisation. The value -1 marks a descriptor that is not open.
    int e = 0;
    int lock_hi = -1, report[2] = {-1, -1}, report_hi = -1, go[2] = {-1, -1};
    pid_t middle = -1;
    bool params_written = false;
    LaunchReport message;
    ServiceStatus status = stopped_status();
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char* exec_argv[2] = {nullptr, nullptr};
    char token[40] = {0};

    // The registration as it is now: the service may have been removed or
    // moved since the handle was opened.
    ServiceRegistration current;
    if (!load_registration(root, name, &current)) {
        e = errno;
        goto fail;
    }
    if (!random_token(token, sizeof token)) {
        e = errno;
        goto fail;
    }
    // The arguments travel in this file, readable only by its owner, and the launch variable
    // carries the same token to match it.
    if (!write_file_atomically(root, params_path, start_parameters_text(token, argc, argv), 0600, true)) {
        e = errno;
        goto fail;
    }
    params_written = true;

    // Everything the child needs is prepared here: after the fork only
    // async-signal-safe calls are allowed.
    for (char** p = environ; p && *p; p++) {
        // Inherited copies of both variables are left out so that the child finds one value for
        // each. Testing for '=' keeps longer names that merely start the same way.
        if (strncmp(*p, ROOT_VARIABLE, strlen(ROOT_VARIABLE)) == 0 && (*p)[strlen(ROOT_VARIABLE)] == '=') continue;
        if (strncmp(*p, LAUNCH_VARIABLE, strlen(LAUNCH_VARIABLE)) == 0 && (*p)[strlen(LAUNCH_VARIABLE)] == '=')
            continue;
        env_text.push_back(*p);
    }
    env_text.push_back(std::string(ROOT_VARIABLE) + "=" + root);
    env_text.push_back(std::string(LAUNCH_VARIABLE) + "=" + name + " " + token + " " +
                       std::to_string(CHILD_LOCK_FD));
    // The pointers are taken only after the last push_back, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& s : env_text) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    exec_argv[0] = current.binary_path;

    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        e = errno;
        goto fail;
    }
    // Duplicates from 10 upwards stay clear of descriptors 0 to 4, which become_service replaces.
    // go[0] may keep a low number, because its one byte is read before that happens.
    lock_hi = fcntl(lock_fd, F_DUPFD_CLOEXEC, 10);
    report_hi = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    if (lock_hi < 0 || report_hi < 0) {
        e = errno;
        goto fail;
    }

    middle = fork();
    if (middle < 0) {
        e = errno;
        goto fail;
    }
    if (middle == 0) {
        // The middle process: a new session, then the service itself in it,
        // so that the service is no child of the starter and has no terminal.
        close(report[0]);
        // The service process must not inherit the writing end of go. Otherwise its read would
        // never see the end of the pipe if the starter gave up.
        close(go[1]);
        if (setsid() < 0) report_and_exit(report_hi, 'E', errno, 1);
        pid_t service_pid = fork();
        if (service_pid < 0) report_and_exit(report_hi, 'E', errno, 1);
        if (service_pid == 0) become_service(root, current.binary_path, exec_argv, envp.data(), lock_hi, report_hi, go[0]);
        // The middle process leaves at once, so the service is handed to init or a subreaper, and
        // the starter has only this short-lived child to collect.
        report_and_exit(report_hi, 'P', (int32_t)service_pid, 0);
    }

    // The starter's own writing ends have to go, or the second read_report would wait forever for
    // an end of the channel that cannot come.
    close(report[1]);
    report[1] = -1;
    close(report_hi);
    report_hi = -1;
    close(go[0]);
    go[0] = -1;
    {
        int wstatus;
        // Waiting before reading cannot block the middle process, because its small report fits in
        // the pipe's buffer.
        while (waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    if (!read_report(report[0], &message)) {
        e = EIO;
        goto fail;
    }
    if (message.tag != 'P') {
        e = message.value;
        goto fail;
    }
    // Recorded before the service may report anything itself.
    status.current_state = SERVICE_START_PENDING;
    status.process_id = message.value;
    if (!write_status_file(root, name, &status)) {
        e = errno;
        goto fail;  // closing go without a word ends the waiting child
    }
    // From here the child goes on to exec. The pending status is already on file, so whatever the
    // service reports next replaces it.
    if (write(go[1], "g", 1) != 1) {
        e = errno;
        goto fail;
    }
    close(go[1]);
    go[1] = -1;
    // Blocks until exec closes the channel or a step before it fails. No report means success. An
    // 'E' report carries the errno, which is stored as the exit code of a STOPPED status.
    if (read_report(report[0], &message)) {
        // exec failed
        e = message.tag == 'E' ? message.value : EIO;
        status = stopped_status();
        status.win32_exit_code = e;
        write_status_file(root, name, &status);
        goto fail;
    }
    // The starter's copies are closed without LOCK_UN, which would release the lock for the
    // service as well.
    close(report[0]);
    close(lock_hi);
    close(lock_fd);  // the service holds its own copy of the lock now
    return true;

fail:
    // Only a failed start removes the parameter file; after a successful one it is left in place
    // for the service. Closing go[1] in the loop below also makes a child that still waits for its
    // go byte leave quietly.
    if (params_written) unlink(params_path);
    for (int fd : {report[0], report[1], report_hi, go[0], go[1], lock_hi}) {
        if (fd >= 0) close(fd);
    }
    close(lock_fd);
    errno = e;
    return false;
}

// ---- controls ------------------------------------------------------------------------------------

namespace {

// Connects to the service's control socket.  A service that is starting may
// not have set it up yet: it is given a moment.  ESRCH when nobody listens.
int connect_control_socket(const char* root, const char* name, bool starting) {
    Deadline give_up = deadline_after_ms(starting ? CONTROL_SETUP_WAIT_MS : 0);
    for (;;) {
        ControlAddress address;
        if (!control_address(root, name, &address)) return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int e = errno;
            release_address(&address);
            errno = e;
            return -1;
        }
        int rc;
        do {
            rc = connect(fd, reinterpret_cast<sockaddr*>(&address.addr), address.len);
        } while (rc != 0 && errno == EINTR);
        int e = errno;
        release_address(&address);
        if (rc == 0) return fd;
        close(fd);
        // ENOENT means the socket file is not there yet, and ECONNREFUSED that it exists but
        // nobody listens, as with one left by an earlier run. Both can pass while a service
        // starts, so only these lead to another try, and only as long as the status stays
        // START_PENDING.
        if (e != ENOENT && e != ECONNREFUSED) {
            errno = e;
            return -1;
        }
        ServiceStatus s;
        if (deadline_passed(give_up) || !read_status(root, name, &s) || s.current_state != SERVICE_START_PENDING) {
            errno = ESRCH;
            return -1;
        }
        sleep_ms(20);
    }
}

}  // namespace

bool scm_control_service(ScService* service, int32_t control, ServiceStatus* status) {
    // Stays 0 for any control other than stop and interrogate, which the check below then refuses
    // with EINVAL.
    uint32_t needed = 0;
    if (control == SERVICE_CONTROL_STOP) needed = SERVICE_STOP;
    if (control == SERVICE_CONTROL_INTERROGATE) needed = SERVICE_INTERROGATE;
    if (!service_call_allowed(service, status != nullptr && needed != 0, needed)) return false;
    const char* root = service->manager->root;
    const char* name = service->registration.name;
    ServiceStatus current;
    if (!read_status(root, name, &current)) return false;
    if (current.current_state == SERVICE_STOPPED) {
        errno = ESRCH;
        return false;
    }
    int fd = connect_control_socket(root, name, current.current_state == SERVICE_START_PENDING);
    if (fd < 0) return false;

    std::string line;
    bool ok = send_text(fd, "control " + std::to_string(control) + "\n") &&
              read_line(fd, &line, 256, CONTROL_REPLY_MS);
    int e = errno;
    close(fd);
    if (!ok) {
        // A connection closed before a full reply line means that the service went away, so it is
        // reported like a service that is not running.
        errno = e == ECONNRESET ? ESRCH : e;
        return false;
    }
    ServiceStatus s;
    int code = 0;
    char tail;
    // The extra %c catches trailing text: "ok 16 4 1 0 0 0 0 812" gives 8 and is accepted, while
    // the same line with an "x" at the end gives 9 and is not. *status is written only after a
    // complete reply.
    if (sscanf(line.c_str(), "ok %d %d %d %d %d %d %d %d%c", &s.service_type, &s.current_state,
               &s.controls_accepted, &s.win32_exit_code, &s.service_specific_exit_code, &s.check_point,
               &s.wait_hint, &s.process_id, &tail) == 8) {
        *status = s;
        return true;
    }
    // "error 13" fails the call with errno 13. "error 0" would be a failure without a reason, so
    // it ends as EBADMSG like any other malformed reply.
    if (sscanf(line.c_str(), "error %d%c", &code, &tail) == 1 && code > 0) {
        errno = code;
        return false;
    }
    errno = EBADMSG;
    return false;
}
