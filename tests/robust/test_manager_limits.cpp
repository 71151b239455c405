// The largest counts a manager can set, each in a client process of its own
// whose memory (and, where a case says so, descriptors or threads) is capped
// for that process alone: every value either makes a run or is refused with
// a numbered line, and the process stays up and serves the next manager.
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client_process.h"
#include "net.h"
#include "sanitiser_build.h"

namespace {

// A sanitiser's shadow memory needs terabytes of address space: its builds
// run without the cap (and without the case that needs it).
constexpr bool ADDRESS_SPACE_CAPPED = !KESTRANE_SANITISER_BUILD;

const std::string OK = "200 OK\r\n";
// The address space of every client of this test.
const std::string MEMORY_CAP = "--as=1073741824";  // 1 GiB

// A WORKLOAD99 line of two classes with the given MAX_DIR and keep-alive.
std::string workload99(const std::string& max_dir, const std::string& pct_ka = "0.5",
                       const std::string& per_ka = "5") {
    return "WORKLOAD99 http://srv/root /post /get /cookie? /cgi " + max_dir + " 9 0.3 0.16 0.42 0.005 " + pct_ka +
           " " + per_ka + " 800 400 10,100 a 0.5 b 0.5";
}

const std::string MULTIDIR_CLASS = "Class Name: a\nProbability: 1.0\nURL Info Type: MULTIDIR_URL\n";

// `pattern` with each "#" standing for a decimal number.
bool matches(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); p++) {
        if (pattern[p] == '#') {
            size_t digits = t;
            while (digits < text.size() && isdigit((unsigned char)text[digits])) digits++;
            if (digits == t) return false;
            t = digits;
        } else if (t >= text.size() || text[t++] != pattern[p]) {
            return false;
        }
    }
    return t == text.size();
}

struct Step {
    std::string line;
    std::string reply;  // "#" for a number
};

struct Case {
    const char* what;
    std::vector<std::string> limits;  // prlimit options beside the memory cap
    bool other_user;                  // runs as an unprivileged user (the kernel exempts root from RLIMIT_NPROC)
    std::string file;                 // the work directory's file "wl", when not empty
    std::vector<Step> steps;
};

TEST(ManagerLimits, EveryCountRunsOrIsRefusedAndTheClientGoesOn) {
    const std::vector<Case> cases = {
        {"LOADGEN above the maximum", {}, false, "",
         {{"LOADGEN 2147483647", OK}, {"INIT", "520 Too many Load Generators: 2147483647 asked for, at most 20000\r\n"}}},
        {"LOADGEN at the maximum, more descriptors than the process may open", {"--nofile=1024"}, false, "",
         {{"LOADGEN 20000", OK},
          {"INIT", "521 Not enough file descriptors: 20000 Load Generators need #, the process may open 1024\r\n"}}},
        {"descriptors", {"--nofile=64"}, false, "",
         {{"LOADGEN 60", OK}, {"INIT", "521 Not enough file descriptors: 60 Load Generators need #, the process may open 64\r\n"}}},
        {"threads", {"--nproc=16"}, true, "",
         {{"LOADGEN 40", OK}, {"INIT", "522 Not enough threads: 40 Load Generators need #, the process may have 16\r\n"}}},
        {"address space", {}, false, "",
         {{"LOADGEN 2000", OK},
          {"INIT", "523 Not enough memory: 2000 Load Generators need # MiB of address space, # MiB are left\r\n"}}},
        {"generators that fit", {"--nofile=64"}, false, "",
         {{"LOADGEN 8", OK}, {"INIT", OK}}},
        {"MAX_DIR far above the limit", {}, false, "",
         {{workload99("2000000000"), OK},
          {"INIT", "524 MAX_DIR 2000000000: the file set must have from 1 to 10000000 directories\r\n"}}},
        {"MAX_DIR above the limit", {}, false, "",
         {{workload99("10000001"), OK},
          {"INIT", "524 MAX_DIR 10000001: the file set must have from 1 to 10000000 directories\r\n"}}},
        {"MAX_DIR 0", {}, false, "",
         {{workload99("0"), OK}, {"INIT", "524 MAX_DIR 0: the file set must have from 1 to 10000000 directories\r\n"}}},
        {"MAX_DIR -5", {}, false, "",
         {{workload99("-5"), OK}, {"INIT", "524 MAX_DIR -5: the file set must have from 1 to 10000000 directories\r\n"}}},
        {"MAX_DIR at the limit", {}, false, "", {{workload99("10000000"), OK}, {"INIT", OK}}},
        {"workload file without MAX_DIR", {}, false, "Class Name: a\nProbability: 1.0\n",
         {{"WORKLOAD wl", OK}, {"INIT", "524 MAX_DIR 0: the file set must have from 1 to 10000000 directories\r\n"}}},
        {"the largest keep-alive count", {}, false, "",
         {{workload99("20", "1", "2147483647"), OK}, {"INIT", OK}}},
        {"phases longer than the schedule counts", {}, false, "",
         {{"AUTOADV 1", OK},
          {"RAMPUP 4294967", OK},
          {"RUN 1", OK},
          {"INIT", "525 Run too long: RAMPUP, RUN and RAMPDOWN add up to more than 4294966 seconds\r\n"}}},
        {"the longest schedule", {}, false, "",
         {{"AUTOADV 1", OK},
          {"RAMPUP 2147483", OK},
          {"RUN 2147483", OK},
          {"INIT", OK},
          {"WAITADV RAMPUP", OK}}},
        {"the most directories of a workload file", {}, false, MULTIDIR_CLASS + "Number Of Directories: 1000000\n",
         {{"WORKLOAD wl", OK}}},
        {"more directories than a workload file may have", {}, false,
         MULTIDIR_CLASS + "Number Of Directories: 1000001\n",
         {{"WORKLOAD wl", "433 Line 4: more than 1000000 file names in the directories of this file\n"}}},
        {"the widest number range", {}, false,
         MULTIDIR_CLASS + "Number Of Directories: 1\nBase URL: /f\nNumber Range: 1 1000000\n", {{"WORKLOAD wl", OK}}},
        {"the largest class count", {}, false, "Number Of Classes: 2147483647\nClass Name: a\nProbability: 1.0\n",
         {{"WORKLOAD wl", "426 Line 1: Number Of Classes is larger than the number of Class Name lines\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool needs_cap = c.steps.back().reply.rfind("523 ", 0) == 0;
        if (needs_cap && !ADDRESS_SPACE_CAPPED) {
            std::cout << "[ SKIPPED  ] case \"" << c.what << "\": no address-space cap in a sanitiser build\n";
            continue;
        }
        std::vector<std::string> prefix = {"/usr/bin/prlimit"};
        if (ADDRESS_SPACE_CAPPED) prefix.push_back(MEMORY_CAP);
        prefix.insert(prefix.end(), c.limits.begin(), c.limits.end());
        ClientProcess client;
        client.work_dir = make_temp_dir("client");
        if (c.other_user) {
            if (geteuid() != 0) {
                // Only root can start a process as another user here.
                std::cout << "[ SKIPPED  ] case \"" << c.what << "\": needs root to run the client as another user\n";
                continue;
            }
            chmod(client.work_dir.c_str(), 0777);
            prefix.insert(prefix.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        prefix.push_back("--");
        if (!c.file.empty()) write_file(client.work_dir + "/wl", c.file);
        ASSERT_TRUE(start_client(client, {}, 10000, prefix)) << client.result.err;
        int fd = connect_client(client);
        ASSERT_GE(fd, 0);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.line);
            // Read up to the reply's fixed end (what follows its last number).
            size_t hash = s.reply.rfind('#');
            std::string end_text = hash == std::string::npos ? s.reply : s.reply.substr(hash + 1);
            std::string got = send_command(fd, s.line, end_text, 20000);
            EXPECT_TRUE(matches(got, s.reply)) << got;
        }
        // The process is up: this manager goes on, and another one is served.
        EXPECT_TRUE(client_running(client)) << client.result.err;
        EXPECT_EQ(send_command(fd, "RESET"), OK);
        int other = connect_client(client);
        EXPECT_GE(other, 0);
        if (other >= 0) {
            EXPECT_EQ(send_command(other, "RESULT"), "foobarbaz\n" + OK);
            close(other);
        }
        close(fd);
        EXPECT_EQ(stop_client(client), 0) << client.result.err;
    }
}

}  // namespace
