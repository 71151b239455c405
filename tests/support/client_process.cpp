/*
 * Runs a client program as a child process for tests: starts it on a free port, talks to it over
 * loopback, and collects its exit status and output. A start polls until the child itself holds
 * the listening socket, and tries again on another port if the child lost the bind. ClientProcess
 * carries the shared state: the child, its port, its work directory and the result of the last
 * run. Whichever call finds the child ended reaps it and stores the result, so later calls read
 * that instead of waiting again.
 */
#include "client_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "net.h"

ClientProcess::~ClientProcess() {
    // The child is killed and waited for before its work directory goes, so it cannot write there
    // during the removal.
    if (child.pid > 0) {
        kill_program(child, SIGKILL);
        result = wait_program(child, 5000);
    }
    if (!work_dir.empty()) {
        remove_tree(work_dir);
        work_dir.clear();
    }
}

// The inode of a TCP socket listening on the port, read from the kernel's
// table; 0 for none.
static unsigned long listening_inode(int port) {
    // This table covers IPv4 sockets only; a listener bound just to an IPv6 address is not found.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        int local_port = (int)std::stoul(local.substr(colon + 1), nullptr, 16);
        if (local_port == port && state == "0A") return inode;
    }
    return 0;
}

// Whether the child is the process listening on the port: the listening
// socket is one of its descriptors.  Another test's process may have taken
// the number free_port gave (the child then fails to bind and ends).  When
// the child's descriptors cannot be read (it runs as another user), a socket
// listening on the port is taken for its own.
static bool child_listens(pid_t pid, int port) {
    unsigned long inode = listening_inode(port);
    if (inode == 0) return false;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    if (!dir) return errno == EACCES || errno == EPERM;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[64];
        // readlink writes no terminator, so one byte is kept back for it. Entries that are not
        // links, such as "." and "..", fail here and are skipped.
        ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (wanted == target) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The exit of a process that has ended, and its output files collected.
static ProcResult collect_exit(ChildProcess& child, int status) {
    ProcResult r{-1, false, "", ""};
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(child.out_path);
    r.err = read_file(child.err_path);
    unlink(child.out_path.c_str());
    unlink(child.err_path.c_str());
    child.pid = -1;
    return r;
}

// Unlike child_listens, this accepts a listener owned by any process.
bool client_listening(const ClientProcess& client) { return client.port > 0 && listening_inode(client.port) != 0; }

bool client_running(ClientProcess& client) {
    if (client.child.pid <= 0) return false;
    int status = 0;
    pid_t w = waitpid(client.child.pid, &status, WNOHANG);
    if (w == 0) return true;
    // It has ended: collect what it wrote.
    client.result = collect_exit(client.child, status);
    return false;
}

// Recognises a lost port by the client's message on stderr; the retries depend on that wording.
static bool bind_lost(const ProcResult& r) { return r.err.find("Can't bind") != std::string::npos; }

// Makes up to three attempts, building the arguments afresh for each port. Only a lost bind leads
// to another attempt: a child that ends for another reason, or is still not listening at the
// deadline, fails at once. timeout_ms applies to each attempt. On failure *ended holds the last
// attempt's result; on success it is left untouched.
bool start_on_free_port(ChildProcess* child, int* port, const std::function<std::vector<std::string>(int)>& args_for,
                        const std::vector<std::string>& env, const std::string& cwd, int timeout_ms,
                        ProcResult* ended) {
    for (int attempt = 0; attempt < 3; attempt++) {
        *port = free_port();
        *child = start_program(args_for(*port), env, cwd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        ProcResult r{-1, false, "", ""};
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
                r = collect_exit(*child, status);
                gone = true;
            } else if (child_listens(child->pid, *port)) {
                return true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!gone) {
            // Up but not listening in time.
            kill_program(*child, SIGKILL);
            r = wait_program(*child, 5000);
        }
        if (ended) *ended = r;
        if (!gone || !bind_lost(r)) return false;
    }
    return false;
}

// For programs expected to end by themselves. If all three attempts lose the port, the last result
// is returned as it is.
ProcResult run_on_free_port(const std::function<std::vector<std::string>(int)>& args_for,
                            const std::vector<std::string>& env, int timeout_ms, const std::string& cwd) {
    ProcResult r{-1, false, "", ""};
    for (int attempt = 0; attempt < 3; attempt++) {
        r = run_program(args_for(free_port()), env, timeout_ms, cwd);
        if (!bind_lost(r)) break;
    }
    return r;
}

bool start_client(ClientProcess& client, const std::vector<std::string>& extra_args, int timeout_ms,
                  const std::vector<std::string>& prefix) {
    // An existing work directory is kept, so a client started again with the same object finds its
    // earlier files.
    if (client.work_dir.empty()) client.work_dir = make_temp_dir("client");
    auto args_for = [&](int port) {
        std::vector<std::string> args = {KESTRANE_CLIENT_PATH, "-Z", "-p", std::to_string(port), "-w",
                                         client.work_dir};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // The prefix goes in front of the program path, so its first word becomes the command that
        // is run, with the client's command line as its arguments.
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return args;
    };
    return start_on_free_port(&client.child, &client.port, args_for, {}, "", timeout_ms, &client.result);
}

// Succeeds only once a whole greeting line has arrived; the caller then owns the descriptor. On a
// missing or partial line the socket is closed, but *greeting still receives what was read.
int connect_client(const ClientProcess& client, std::string* greeting, int timeout_ms) {
    int fd = connect_loopback(client.port, timeout_ms);
    if (fd < 0) return -1;
    std::string line = recv_until(fd, "\n", timeout_ms);
    if (greeting) *greeting = line;
    if (line.empty() || line.back() != '\n') {
        close(fd);
        return -1;
    }
    return fd;
}

// Pass the line without its ending, as CRLF is added here. An empty string is returned if sending
// fails.
std::string send_command(int fd, const std::string& line, const std::string& until, int timeout_ms) {
    if (!send_all(fd, line + "\r\n")) return std::string();
    return recv_until(fd, until, timeout_ms);
}

std::string client_log(const ClientProcess& client) { return read_file(client.work_dir + "/log"); }

bool wait_client_exit(ClientProcess& client, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (client_running(client)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_program(client.child, SIGKILL);
            client.result = wait_program(client.child, 5000);
            // Set after wait_program, whose result replaces the whole structure.
            client.result.timed_out = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Asks with SIGTERM first; wait_client_exit turns to SIGKILL if the time runs out. For a client
// that has already ended, the stored status is returned.
int stop_client(ClientProcess& client, int timeout_ms) {
    if (client_running(client)) {
        kill_program(client.child, SIGTERM);
        wait_client_exit(client, timeout_ms);
    }
    return client.result.status;
}
