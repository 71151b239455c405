// Starting the built programs from the tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcResult {
    int status;          // exit status, or 128 + signal
    bool timed_out;
    std::string out;     // standard output
    std::string err;     // standard error
};

// A fresh empty directory under /tmp, removed by remove_tree.
std::string make_temp_dir(const std::string& tag);
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

struct ChildProcess {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

// Starts args[0] with args; env entries "NAME=value" are added to (or
// replace) the environment; cwd empty means the current directory.
// Standard input is /dev/null; standard output and error go to files; no
// other descriptor of the test process is inherited.
ChildProcess start_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const std::string& cwd = "");
// Waits up to timeout_ms; on time-out the process is killed and timed_out set.
ProcResult wait_program(ChildProcess& child, int timeout_ms);
void kill_program(ChildProcess& child, int sig);
ProcResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       int timeout_ms = 20000, const std::string& cwd = "");
