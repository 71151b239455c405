#include "client_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "net.h"

ClientProcess::~ClientProcess() {
    if (child.pid > 0) {
        kill_program(child, SIGKILL);
        result = wait_program(child, 5000);
    }
    if (!work_dir.empty()) {
        remove_tree(work_dir);
        work_dir.clear();
    }
}

// A listening TCP socket on the port, read from the kernel's table.
static bool port_listening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        int local_port = (int)std::stoul(local.substr(colon + 1), nullptr, 16);
        if (local_port == port && state == "0A") return true;
    }
    return false;
}

bool client_listening(const ClientProcess& client) { return client.port > 0 && port_listening(client.port); }

bool client_running(ClientProcess& client) {
    if (client.child.pid <= 0) return false;
    int status = 0;
    pid_t w = waitpid(client.child.pid, &status, WNOHANG);
    if (w == 0) return true;
    // It has ended: collect what it wrote.
    client.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    client.result.timed_out = false;
    client.result.out = read_file(client.child.out_path);
    client.result.err = read_file(client.child.err_path);
    unlink(client.child.out_path.c_str());
    unlink(client.child.err_path.c_str());
    client.child.pid = -1;
    return false;
}

bool start_client(ClientProcess& client, const std::vector<std::string>& extra_args, int timeout_ms,
                  const std::vector<std::string>& prefix) {
    if (client.work_dir.empty()) client.work_dir = make_temp_dir("client");
    for (int attempt = 0; attempt < 3; attempt++) {
        client.port = free_port();
        std::vector<std::string> args = {KESTRANE_CLIENT_PATH, "-Z", "-p", std::to_string(client.port), "-w",
                                         client.work_dir};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        args.insert(args.begin(), prefix.begin(), prefix.end());
        client.child = start_program(args);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!client_running(client)) break;
            if (port_listening(client.port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (client_running(client)) {
            // Up but not listening in time.
            kill_program(client.child, SIGKILL);
            client.result = wait_program(client.child, 5000);
            return false;
        }
        // Ended: another process may have taken the port; try another one.
        if (client.result.err.find("Can't bind") == std::string::npos) return false;
    }
    return false;
}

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
            client.result.timed_out = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int stop_client(ClientProcess& client, int timeout_ms) {
    if (client_running(client)) {
        kill_program(client.child, SIGTERM);
        wait_client_exit(client, timeout_ms);
    }
    return client.result.status;
}
