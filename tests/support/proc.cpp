/*
 * Runs programs as child processes and captures their output in files under /tmp, so a child that
 * writes a lot does not block on a reader. start_program forks and executes; wait_program polls
 * until the child ends or its time is up, reaps it, and has collect move the files' text into the
 * result and delete them. A child that is never waited for leaves a zombie and its two files
 * behind.
 */
#include "proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

std::string make_temp_dir(const std::string& tag) {
    std::string templ = "/tmp/kestrane-" + tag + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
    // terminator.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* dir = mkdtemp(buf.data());
    return dir ? std::string(dir) : std::string();
}

void remove_tree(const std::string& path) {
    // An empty path is what make_temp_dir returns on failure, so its result can be passed on
    // unchecked.
    if (path.empty() || path == "/") return;
    std::string cmd = "rm -rf '" + path + "'";
    int r = system(cmd.c_str());
    (void)r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

ChildProcess start_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& cwd) {
    ChildProcess child;
    static int counter = 0;
    // The process id separates test programs running at the same time, the counter the children of
    // one of them.
    std::string base = "/tmp/kestrane-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    child.out_path = base + ".out";
    child.err_path = base + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        // The test process may have blocked signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        // The mask survives execv: a SIGTERM left blocked would stay pending, and kill_program
        // could not end the program with it.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of the test process reaches the program: no stray
        // descriptors (its sockets would be held open by the child).
        long max_fd = sysconf(_SC_OPEN_MAX);
        // Keeps the loop below short where the limit is huge or, as -1, not known.
        if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
        for (int fd = 3; fd < max_fd; fd++) close(fd);
        // Comes before execv, so a relative args[0] is looked up from cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    child.pid = pid;
    return child;
}

static void collect(ChildProcess& child, ProcResult& r) {
    r.out = read_file(child.out_path);
    r.err = read_file(child.err_path);
    unlink(child.out_path.c_str());
    unlink(child.err_path.c_str());
}

ProcResult wait_program(ChildProcess& child, int timeout_ms) {
    ProcResult r{-1, false, "", ""};
    if (child.pid <= 0) return r;
    int status = 0;
    for (int waited = 0;; waited += 10) {
        // Checked before the time limit, so a child that has already ended is reaped even with a
        // time-out of 0.
        pid_t w = waitpid(child.pid, &status, WNOHANG);
        if (w == child.pid) break;
        if (waited >= timeout_ms) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            r.timed_out = true;
            break;
        }
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    // Once reaped, the number may go to another process; -1 keeps kill_program and a second wait
    // away from it.
    child.pid = -1;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
    collect(child, r);
    return r;
}

void kill_program(ChildProcess& child, int sig) {
    if (child.pid > 0) kill(child.pid, sig);
}

ProcResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms,
                       const std::string& cwd) {
    ChildProcess child = start_program(args, env, cwd);
    return wait_program(child, timeout_ms);
}
