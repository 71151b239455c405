// The command line as the built program shows it: usage text, option
// scanner messages, exit statuses, the service-mode defaults with their
// event-log entries, and the work directory.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client_process.h"
#include "net.h"
#include "proc.h"

namespace {

const std::string kProgram = KESTRANE_CLIENT_PATH;

std::string usage_text(const std::string& program) {
    return "Usage: " + program + " [options]\n"
           "       -h    #   this help screen\n"
           "       -D    #   debugging level\n"
           "       -g    #   logical IP address to listen to (test traffic)\n"
           "       -C    #   logical IP address to listen to (control port)\n"
           "       -p    #   control port to listen on\n"
           "       -i        use to indicate client is being run out of inetd\n"
           "       -t    #   daemon idle timeout (set larger than anticipated run)\n"
           "       -c        start a control session on stdin\n"
           "       -z install|start|stop|remove actions for the Kestrane client service\n"
           "       -Z    #   run the client but not as a Win32 system service\n"
           "       -d        start in background as a daemon\n"
           "       -w   dir  work directory\n"
           "       -s    #   Deck size\n"
           "       -S    #   Deck cache size\n";
}

// A temporary folder that serves as the service layer's folder (event log)
// and as the current directory of the program.
struct Sandbox {
    std::string root = make_temp_dir("cmdline");
    std::string service_root = root + "/svc";
    Sandbox() { mkdir(service_root.c_str(), 0755); }
    ~Sandbox() { remove_tree(root); }
    std::vector<std::string> env() const { return {"KESTRANE_SERVICE_ROOT=" + service_root}; }
    std::string eventlog() const { return read_file(service_root + "/eventlog"); }
    ProcResult run(const std::vector<std::string>& options, int timeout_ms = 20000) const {
        std::vector<std::string> args{kProgram};
        args.insert(args.end(), options.begin(), options.end());
        return run_program(args, env(), timeout_ms, root);
    }
};

// One entry of the event log: local time, type, source, message.
std::string entry_pattern(const std::string& type, const std::string& message) {
    return "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d " + type + " Kestrane98Client " + message + "\n";
}

// ---- console mode: usage text, scanner messages, status 1 -----------------

struct ConsoleCase {
    const char* name;
    std::vector<std::string> options;
    std::string stdout_before_usage;  // printed ahead of the usage text
    std::string stderr_text;          // after argv[0]; empty: nothing at all
};

class ConsoleUsage : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleUsage, PrintsUsageAndEndsWithStatusOne) {
    const ConsoleCase& c = GetParam();
    Sandbox box;
    ProcResult r = box.run(c.options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.stdout_before_usage + usage_text(kProgram));
    EXPECT_EQ(r.err, c.stderr_text.empty() ? std::string() : kProgram + c.stderr_text);
    // Console-mode usage never goes to the event log.
    EXPECT_EQ(box.eventlog(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, ConsoleUsage,
    ::testing::Values(
        ConsoleCase{"Help", {"-Z", "-h"}, "", ""},
        ConsoleCase{"UnknownOption", {"-Z", "-x"}, "", ": unknown option, -x\n"},
        ConsoleCase{"UnknownInGroup", {"-Zx"}, "", ": unknown option, -x\n"},
        ConsoleCase{"ColonIsNoOption", {"-Z", "-:"}, "", ": unknown option, -:\n"},
        ConsoleCase{"ArgumentMissing", {"-Z", "-p"}, "", ": argument missing for -p\n"},
        ConsoleCase{"BadServiceWord", {"-Z", "-z", "restart"}, "", ""},
        // A recognised -z word clears service mode by itself, whatever its case.
        ConsoleCase{"ServiceWordInCapitals", {"-z", "INSTALL", "-h"}, "", ""},
        ConsoleCase{"AttachedArgument", {"-Zp2222", "-h"}, "", ""},
        // 15 characters are accepted (no complaint, scanning goes on to -h).
        ConsoleCase{"ControlAddress15", {"-Z", "-C", "255.255.255.255", "-h"}, "", ""},
        ConsoleCase{"BindAddress15", {"-Z", "-g", "192.168.100.200", "-h"}, "", ""},
        ConsoleCase{"ControlAddress16", {"-Z", "-C", "255.255.255.2555"},
                    "Error: ipaddress parameter bad: 255.255.255.2555 \n", ""},
        ConsoleCase{"BindAddress16", {"-Z", "-g", "1234567890123456"},
                    "Error: ipaddress parameter bad: 1234567890123456 \n", ""}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

// ---- service mode (the default): only the event log hears of it -----------

struct ServiceCase {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string stderr_text;  // after argv[0]
    std::string entry;        // the one event-log entry (message part)
};

class ServiceDefaults : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceDefaults, WritesOneEventLogEntryAndNothingToStdout) {
    const ServiceCase& c = GetParam();
    Sandbox box;
    ProcResult r = box.run(c.options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.stderr_text.empty() ? std::string() : kProgram + c.stderr_text);
    std::string log = box.eventlog();
    EXPECT_TRUE(std::regex_match(log, std::regex(entry_pattern("error", c.entry)))) << log;
}

const char* const kDispatcher = "StartServiceCtrlDispatcher failed\\.";
const char* const kInvalid = "Invalid command line parameters\\.";

INSTANTIATE_TEST_SUITE_P(
    Options, ServiceDefaults,
    ::testing::Values(
        ServiceCase{"NoArguments", {}, 1, "", kDispatcher},
        ServiceCase{"HelpAlone", {"-h"}, 0, "", kInvalid},
        // Scanning stops at -h, so the -Z behind it is never seen.
        ServiceCase{"HelpThenConsole", {"-h", "-Z"}, 0, "", kInvalid},
        ServiceCase{"UnknownOption", {"-x"}, 0, ": unknown option, -x\n", kInvalid},
        ServiceCase{"BadServiceWord", {"-z", "bogus"}, 0, "", kInvalid},
        // -d after -Z in one group puts service mode back.
        ServiceCase{"ConsoleThenDaemonGrouped", {"-Zd", "-h"}, 0, "", kInvalid},
        // "--" ends the options: the -Z behind it is not seen.
        ServiceCase{"ConsoleAfterDoubleDash", {"--", "-Z", "-h"}, 1, "", kDispatcher},
        ServiceCase{"ScanStopsAtWord", {"word", "-Z", "-h"}, 1, "", kDispatcher}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

// ---- the current directory cannot be read -----------------------------------

// Starts the program from a directory that has been removed, so that
// getcwd fails with ENOENT.
ProcResult run_in_removed_dir(const Sandbox& box, const std::string& options) {
    std::string script = "mkdir gone && cd gone && rmdir ../gone && exec '" + kProgram + "' " + options;
    return run_program({"/bin/sh", "-c", script}, box.env(), 20000, box.root);
}

TEST(CurrentDirectory, UnreadableInConsoleModeIsFatal) {
    Sandbox box;
    ProcResult r = run_in_removed_dir(box, "-Z -p 1");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_search(r.err, std::regex("Error in getcwd: No such file or directory\\(2\\)\n\n$"))) << r.err;
}

TEST(CurrentDirectory, UnreadableInServiceModeEndsQuietly) {
    Sandbox box;
    ProcResult r = run_in_removed_dir(box, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.eventlog(), "");
}

// ---- the work directory -----------------------------------------------------

TEST(WorkDirectory, CreatedEnteredAndLogEmptied) {
    Sandbox box;
    // Once missing (two levels are not made: the parent exists), once
    // existing with a stale log in it.
    std::string dir = box.root + "/work-a";
    for (int round = 0; round < 2; round++) {
        if (round == 1) write_file(dir + "/log", "stale line from an earlier run\n");
        ProcResult r = run_on_free_port(
            [&](int port) { return std::vector<std::string>{kProgram, "-Z", "-w", dir, "-p", std::to_string(port), "-t", "1"}; },
            box.env(), 30000, box.root);
        ASSERT_FALSE(r.timed_out) << "round " << round;
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << "round " << round;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(stat((dir + "/log").c_str(), &st), 0) << "round " << round;
        EXPECT_EQ(read_file(dir + "/log").find("stale"), std::string::npos) << "round " << round;
    }
}

struct WorkDirFailure {
    const char* name;
    const char* relative;  // work directory under the sandbox
    const char* message;   // fatal message, as a pattern
};

class WorkDirectoryFailure : public ::testing::TestWithParam<WorkDirFailure> {};

TEST_P(WorkDirectoryFailure, IsFatal) {
    const WorkDirFailure& c = GetParam();
    Sandbox box;
    write_file(box.root + "/plainfile", "not a directory\n");
    std::string dir = box.root + "/" + c.relative;
    ProcResult r = box.run({"-Z", "-w", dir, "-p", std::to_string(free_port())});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    std::string pattern = std::string(c.message) + "\n\n$";
    EXPECT_TRUE(std::regex_search(r.err, std::regex(pattern))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkDirectoryFailure,
    ::testing::Values(
        WorkDirFailure{"ParentMissing", "missing/work",
                       "Can't Initialize Working Directory '.*/missing/work': No such file or directory\\(2\\)"},
        WorkDirFailure{"NameIsAFile", "plainfile",
                       "Can't chdir to Working Directory '.*/plainfile': Not a directory\\(20\\)"}),
    [](const ::testing::TestParamInfo<WorkDirFailure>& info) { return std::string(info.param.name); });

// ---- console mode: events, break, exit statuses ------------------------------

TEST(ConsoleMode, EventsThatCannotBeCreatedEndWithStatusOne) {
    Sandbox box;
    // Descriptors 0 to 2 and one more: not enough for the shutdown event,
    // the wait timer and what follows.
    std::string script = "ulimit -n 4 && exec '" + kProgram + "' -Z -w '" + box.root + "/w' -p " +
                         std::to_string(free_port()) + " -t 1";
    ProcResult r = run_program({"/bin/sh", "-c", script}, box.env(), 20000, box.root);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("(Unable to create MC_ProgramShutdownEvent event|CreateWaitableTimer\\(\\) failed) - "
                          "Too many open files \\(0x18\\)\n$")))
        << r.err;
}

TEST(ConsoleMode, BreakStopsTheClientWithStatusZero) {
    Sandbox box;
    int port = -1;
    ChildProcess child;
    ProcResult ended{-1, false, "", ""};
    ASSERT_TRUE(start_on_free_port(&child, &port, [&](int p) {
        return std::vector<std::string>{kProgram, "-Z", "-w", box.root + "/w", "-p", std::to_string(p)};
    }, box.env(), box.root, 10000, &ended)) << ended.err;
    // Running: the control port accepts.
    int fd = connect_loopback(port, 10000);
    ASSERT_GE(fd, 0);
    close(fd);
    kill_program(child, SIGINT);
    ProcResult r = wait_program(child, 20000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    // The break thread has no log file: the line goes to stderr only.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)[^\n]{24} BREAK received, stopping client\\.\n"))) << r.err;
    EXPECT_EQ(box.eventlog(), "");
}

}  // namespace
