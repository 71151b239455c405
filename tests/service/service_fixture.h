// A private service folder per test, the files in it, and the processes that
// run for it.  A test that ends with a service process still running for its
// folder fails, and the process is killed.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proc.h"

namespace service_test {

// Waits until `done` holds, checking every 20 ms, for at most timeout_ms.
inline bool eventually(const std::function<bool()>& done, int timeout_ms) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string real_path(const std::string& path) {
    char out[PATH_MAX];
    return realpath(path.c_str(), out) ? std::string(out) : path;
}

// The value of key in a file of key=value lines; "" when absent.
inline std::string file_value(const std::string& text, const std::string& key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
        pos = end + 1;
    }
    return "";
}

// Processes (other than this one) whose environment names `root` as the
// service folder: the started services and anything else run for the test.
inline std::vector<pid_t> processes_for_root(const std::string& root) {
    std::vector<pid_t> found;
    std::string wanted = std::string("KESTRANE_SERVICE_ROOT=") + root;
    DIR* dir = opendir("/proc");
    if (!dir) return found;
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        std::string env = read_file(std::string("/proc/") + entry->d_name + "/environ");
        size_t pos = 0;
        while (pos < env.size()) {
            size_t stop = env.find('\0', pos);
            if (stop == std::string::npos) stop = env.size();
            if (env.compare(pos, stop - pos, wanted) == 0) {
                found.push_back((pid_t)pid);
                break;
            }
            pos = stop + 1;
        }
    }
    closedir(dir);
    return found;
}

inline bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

const char* const kDisplay = "Kestrane98 Client";
// The first 24 characters of ctime and a blank: the stamp of a log line.
const char* const kStamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} ";

// One event-log entry as a pattern (message given as a pattern too).
inline std::string entry_pattern(const std::string& type, const std::string& message) {
    return "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d " + type + " Kestrane98Client " + message + "\n";
}

class ServiceFolderTest : public ::testing::Test {
protected:
    std::string dir;   // scratch folder of the test
    std::string root;  // the service layer's folder in it

    void SetUp() override {
        dir = real_path(make_temp_dir("service"));
        ASSERT_FALSE(dir.empty());
        root = dir + "/svc";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        setenv("KESTRANE_SERVICE_ROOT", root.c_str(), 1);
    }

    void TearDown() override {
        // A stopped service may take a moment to leave; one that is still
        // there after that was left behind.
        bool gone = eventually([&] { return processes_for_root(root).empty(); }, 5000);
        EXPECT_TRUE(gone) << "a process was left running for " << root;
        for (pid_t pid : processes_for_root(root)) kill(pid, SIGKILL);
        eventually([&] { return processes_for_root(root).empty(); }, 5000);
        unsetenv("KESTRANE_SERVICE_ROOT");
        remove_tree(dir);
    }

    std::vector<std::string> env() const { return {"KESTRANE_SERVICE_ROOT=" + root}; }
    std::string file(const std::string& suffix, const std::string& name = "Kestrane98Client") const {
        return root + "/" + name + "." + suffix;
    }
    std::string status_value(const std::string& key, const std::string& name = "Kestrane98Client") const {
        return file_value(read_file(file("status", name)), key);
    }
    std::string eventlog() const { return read_file(root + "/eventlog"); }
};

}  // namespace service_test
