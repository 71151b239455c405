// The built client as a test sees it: started in console mode on a free
// loopback port with a temporary work directory, spoken to over its control
// port, and stopped again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "proc.h"

struct ClientProcess {
    ChildProcess child;
    int port = -1;
    std::string work_dir;   // temporary
    ProcResult result{-1, false, "", ""};  // filled when the process has ended
    ClientProcess() = default;
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    ~ClientProcess();       // kills a process still running, removes work_dir
};

// A program that binds the port named in its arguments (args_for(port)),
// started on a free port and waited for until the port listens.  Another
// process may take a free port before the program binds it; the program
// then ends with "Can't bind" on its error output, and another free port is
// tried (three attempts).  False when it did not come up; *ended (when
// given) then holds its exit.
bool start_on_free_port(ChildProcess* child, int* port, const std::function<std::vector<std::string>(int)>& args_for,
                        const std::vector<std::string>& env = {}, const std::string& cwd = "",
                        int timeout_ms = 10000, ProcResult* ended = nullptr);
// Such a program run to its end on a free port, retried likewise.
ProcResult run_on_free_port(const std::function<std::vector<std::string>(int)>& args_for,
                            const std::vector<std::string>& env = {}, int timeout_ms = 20000,
                            const std::string& cwd = "");

// Starts `kestrane-client -Z -p <free port> -w <temp dir> <extra...>` and
// waits until its control port listens (a bind race is retried on another
// port).  False when it did not come up; client.result then holds its exit.
// `prefix` (a program given by its full path and its arguments) is run
// instead, with the client's command line behind it: a wrapper that sets
// something up for the client and then executes it in its own place.
bool start_client(ClientProcess& client, const std::vector<std::string>& extra_args = {},
                  int timeout_ms = 10000, const std::vector<std::string>& prefix = {});
// True while the process has not ended.
bool client_running(ClientProcess& client);
// True when the control port accepts connections (checked without
// connecting, so no control connection is made).
bool client_listening(const ClientProcess& client);

// Connects to the control port and reads the greeting line; -1 on failure.
// The greeting (with its LF) goes to *greeting when given.
int connect_client(const ClientProcess& client, std::string* greeting = nullptr, int timeout_ms = 10000);

// Sends `line` followed by "\r\n" and reads until `until` has arrived (the
// dispatcher's "200 OK\r\n" by default).  Returns everything read.
std::string send_command(int fd, const std::string& line, const std::string& until = "200 OK\r\n",
                         int timeout_ms = 10000);

// The client's log file "log" in its work directory.
std::string client_log(const ClientProcess& client);

// Waits for the process to end by itself; false on time-out (it is then
// killed).  The exit is in client.result.
bool wait_client_exit(ClientProcess& client, int timeout_ms = 10000);
// Asks the process to stop (SIGTERM, as a console break) and waits for it.
// Returns its exit status (128 + signal when it had to be killed).
int stop_client(ClientProcess& client, int timeout_ms = 10000);
