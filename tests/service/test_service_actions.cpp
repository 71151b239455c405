// The client as a service, driven the way a user drives it: the -z actions
// with their messages and exit statuses, the running service's control port,
// its event-log entries, and the ways it stops (stop action, remove,
// TERMINATE, SIGTERM).
#include <gtest/gtest.h>

#include <regex>

#include "net.h"
#include "service.h"
#include "service_fixture.h"
#include "service_layer.h"

using namespace service_test;

namespace {

// Runs the real client program as a child process and compares its exit status and output with
// exact texts, then checks what it left in the test's folder: registration, status, event log and
// the log in the work directory. Plain actions go through client(); a start goes through
// action_with_server_options(), which settles the port that greeting() later connects to. Two
// tests call the service layer directly to choose the start parameters themselves. The event log
// grows over a test unless the test empties it, so expect_eventlog() is given the whole sequence
// of entries. The failure tests are tables of ActionCase values run through aliases of one
// fixture.
const std::string kClient = KESTRANE_CLIENT_PATH;
// Ends in a bare line feed, which is where greeting() stops reading; the reply to a command ends
// in CR LF instead.
const std::string kGreeting = "100 Kestrane99_SSL-v1.0.alt.WIN32\n";
const std::string kInstalled = "The 'Kestrane98 Client' service has been installed.\n";
const std::string kStarting = "Starting service 'Kestrane98 Client'...\n";
const std::string kStopping = "Stopping service 'Kestrane98 Client'...\n";
// This and the next are regular expressions for whole event-log entries, hence the escaped full
// stop. The console texts above are compared literally.
const std::string kStartedEntry = entry_pattern("information", "The Kestrane98 Client has been started\\.");
const std::string kStoppedEntry = entry_pattern("information", "The Kestrane98 Client has been stopped\\.");

class ServiceActions : public ServiceFolderTest {
protected:
    // Chosen in SetUp and replaced when a start loses it to another process, so read it after the
    // start rather than keep a copy from before.
    int port = 0;
    // Only a path at this point; SetUp does not create the directory.
    std::string work;

    // The base class goes first, because dir is empty until it has made the scratch folder.
    void SetUp() override {
        ServiceFolderTest::SetUp();
        port = free_port();
        work = dir + "/work";
    }

    // The argument list is the program path followed by options, so {"-z", "stop"} runs kClient -z
    // stop. env() is always part of the environment, which ties the child to this test's service
    // folder; extra_env comes after it.
    ProcResult client(std::vector<std::string> options, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> args{kClient};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<std::string> environment = env();
        environment.insert(environment.end(), extra_env.begin(), extra_env.end());
        return run_program(args, environment, 60000, dir);
    }
    // An action with the options a running service needs: its control port
    // on loopback and a work directory in the sandbox.
    // A start whose service found its port taken by another process (since
    // free_port() saw it free) is tried again on another port.
    ProcResult action_with_server_options(const std::string& word) {
        // attempt counts 0, 1, 2, so a start is run at most three times. Another round needs the
        // word "start", a failed status and the bind message in the log, all together; other
        // words, installstart among them, return after their first run.
        for (int attempt = 0;; attempt++) {
            ProcResult r = client({"-z", word, "-p", std::to_string(port), "-C", "127.0.0.1", "-w", work});
            // The port is part of the text searched for, so a line about port 5000 from an earlier
            // round does not count against a later round on port 5001.
            const std::string lost = "Can't bind to port " + std::to_string(port) + "\n";
            if (word != "start" || r.status == 0 || attempt == 2 || read_file(work + "/log").find(lost) == std::string::npos) {
                return r;
            }
            port = free_port();
        }
    }
    // A missing key gives an empty string, which atoi turns into 0, and process_exists() answers
    // false for that.
    pid_t service_pid() { return (pid_t)atoi(status_value("pid").c_str()); }
    // Asks the layer instead of reading the status file. The layer also reads a service as stopped
    // when its process is gone, so use status_value("state") where the service's own report is
    // what matters.
    bool reaches_state(int32_t state, int timeout_ms = 10000) {
        ScManager* m = scm_open_manager();
        ScService* s = m ? scm_open_service(m, SERVICE_NAME, SERVICE_QUERY_STATUS) : nullptr;
        // Without a handle the result is false at once, with no waiting. A query that fails during
        // the wait only counts as "not yet".
        bool ok = s && eventually([&] {
            ServiceStatus st;
            return scm_query_status(s, &st) && st.current_state == state;
        }, timeout_ms);
        scm_close_service(s);
        scm_close_manager(m);
        return ok;
    }
    // The greeting on the control port, then the connection is closed.
    std::string greeting() {
        int fd = connect_loopback(port, 10000);
        // The empty string differs from kGreeting, so callers compare the result and need no check
        // of the connection.
        if (fd < 0) return "";
        std::string text = recv_until(fd, "\n", 10000);
        // The service logs this close as a remote close on its control socket, and the test of
        // important messages depends on it.
        close(fd);
        return text;
    }
    // regex_match must cover the whole log, so an extra, missing or misplaced entry fails. An
    // empty string among the entries adds nothing to the pattern, which lets a table row say that
    // no entry is expected.
    void expect_eventlog(const std::vector<std::string>& entries) {
        std::string pattern;
        for (const std::string& e : entries) pattern += e;
        std::string log = eventlog();
        EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
    }
    // The service process ends, and the log tells of it.
    void expect_ended(pid_t pid, const std::vector<std::string>& entries, bool registered = true) {
        // The log is read only once the process is gone, so no entry of its can still be on the
        // way.
        EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 10000)) << "pid " << pid;
        // After a remove there is no registration left for reaches_state() to open, so such
        // callers pass false.
        if (registered) {
            EXPECT_TRUE(reaches_state(SERVICE_STOPPED, 1000));
        }
        expect_eventlog(entries);
    }
};

// The order of the steps matters: the table of refusals needs the running service, the second stop
// needs a stopped one, and the final remove needs it running again.
TEST_F(ServiceActions, InstallStartStopRemoveAsAUserWouldTryThem) {
    ProcResult r = action_with_server_options("installstart");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kInstalled + kStarting + "Started.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(greeting(), kGreeting);
    expect_eventlog({kStartedEntry});
    pid_t pid = service_pid();
    ASSERT_TRUE(process_exists(pid));

    // What install recorded.
    std::string reg = read_file(file("service"));
    EXPECT_EQ(file_value(reg, "binary_path"), real_path(kClient));
    EXPECT_EQ(file_value(reg, "display_name"), kDisplay);
    EXPECT_EQ(file_value(reg, "start_type"), "2");
    EXPECT_EQ(file_value(reg, "dependencies"), "Tcpip");
    EXPECT_EQ(file_value(reg, "account"), "LocalSystem");

    // The rows run against the same live service, and options[1], the action word, labels a row
    // that fails.
    struct Step {
        std::vector<std::string> options;
        int status;
        std::string out;
    } while_running[] = {
        {{"-z", "install"}, 1, "The 'Kestrane98 Client' service is already installed.\n"},
        {{"-z", "installstart"}, 1, "The 'Kestrane98 Client' service is already installed.\n"},
        {{"-z", "start"}, 1, "The service 'Kestrane98 Client' is already started.\n"},
    };
    for (const Step& s : while_running) {
        r = client(s.options);
        EXPECT_EQ(r.status, s.status) << s.options[1];
        EXPECT_EQ(r.out, s.out) << s.options[1];
    }
    // The same pid and a working greeting show that the refused actions neither replaced nor
    // disturbed the running process.
    EXPECT_EQ(service_pid(), pid);
    EXPECT_EQ(greeting(), kGreeting);

    r = client({"-z", "stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStopping + "Stopped.\n");
    expect_ended(pid, {kStartedEntry, kStoppedEntry});
    // A negative result means that nobody listens on the port any more. The short limit is enough
    // because the process has already ended.
    EXPECT_LT(connect_loopback(port, 200), 0);

    r = client({"-z", "stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The service 'Kestrane98 Client' is not running.\n");

    // Started again, then removed while it runs: stopped first.
    r = action_with_server_options("start");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStarting + "Started.\n");
    EXPECT_EQ(greeting(), kGreeting);
    // The restart made a new process, so the pid to wait for is read again, before the remove.
    pid = service_pid();
    r = client({"-z", "remove"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStopping + "Stopped.\nThe 'Kestrane98 Client' service has been removed.\n");
    // The log still holds the first run, so two pairs of entries are expected. The false leaves
    // out the state query, which needs a registration.
    expect_ended(pid, {kStartedEntry, kStoppedEntry, kStartedEntry, kStoppedEntry}, false);
    EXPECT_NE(access(file("service").c_str(), F_OK), 0);
}

// One registration serves all three rounds and entries grows by two each time, so the whole log
// must match two, then four, then six entries.
TEST_F(ServiceActions, ServiceIsStoppedByTerminateAndBySignals) {
    ASSERT_EQ(client({"-z", "install"}).status, 0);
    std::vector<std::string> entries;
    for (const char* how : {"TERMINATE", "SIGTERM", "SIGINT"}) {
        ProcResult r = action_with_server_options("start");
        ASSERT_EQ(r.status, 0) << how << ": " << r.out;
        pid_t pid = service_pid();
        entries.push_back(kStartedEntry);
        if (std::string(how) == "TERMINATE") {
            int fd = connect_loopback(port, 10000);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(recv_until(fd, "\n"), kGreeting);
            ASSERT_TRUE(send_all(fd, "TERMINATE\r\n"));
            // Waiting for the reply shows that the command was taken before this side closes the
            // connection.
            EXPECT_EQ(recv_until(fd, "\r\n"), "200 OK\r\n");
            close(fd);
        } else {
            // The signal goes straight to the service process, past the layer's control call, and
            // must still lead to the same entries and state.
            ASSERT_EQ(kill(pid, std::string(how) == "SIGTERM" ? SIGTERM : SIGINT), 0);
        }
        entries.push_back(kStoppedEntry);
        expect_ended(pid, entries);
        EXPECT_EQ(status_value("state"), "1") << how;  // reported, not only deduced
    }
}

TEST_F(ServiceActions, TwoStartsAtOnceRunOneService) {
    ASSERT_EQ(client({"-z", "install"}).status, 0);
    // Spelled out here because action_with_server_options() waits for its action to end, while
    // this test needs both starters launched before it waits for either.
    std::vector<std::string> args{kClient, "-z", "start", "-p", std::to_string(port), "-C", "127.0.0.1", "-w", work};
    ChildProcess first = start_program(args, env(), dir);
    ChildProcess second = start_program(args, env(), dir);
    ProcResult a = wait_program(first, 60000);
    ProcResult b = wait_program(second, 60000);
    const std::string started = kStarting + "Started.\n";
    // The loser can be turned away at two points: it already sees a started service, or its start
    // call is refused. 0x72 is 114, EALREADY on Linux.
    const std::regex refused("The service 'Kestrane98 Client' is already started\\.\n|"
                             "Error starting service 'Kestrane98 Client' - Operation already in progress \\(0x72\\)\n");
    // Which starter wins is open, so the results are sorted by status. If both succeed, b becomes
    // the loser and fails its status check; if both fail, b becomes the winner and fails there.
    ProcResult& winner = a.status == 0 ? a : b;
    ProcResult& loser = a.status == 0 ? b : a;
    EXPECT_EQ(winner.status, 0);
    EXPECT_EQ(winner.out, started);
    EXPECT_EQ(loser.status, 1);
    EXPECT_TRUE(std::regex_match(loser.out, refused)) << loser.out;
    // One service process (the starters have ended).
    EXPECT_EQ(processes_for_root(root).size(), 1u);
    EXPECT_EQ(greeting(), kGreeting);
    EXPECT_EQ(client({"-z", "stop"}).status, 0);
}

// The start call itself must succeed, because the process is launched first and only then rejects
// its parameters. The refusal therefore shows in the event log and the state, not in the result of
// the call.
TEST_F(ServiceActions, BadStartParametersStopTheServiceAtOnce) {
    ASSERT_EQ(client({"-z", "install"}).status, 0);
    // Start parameters as any caller of the layer may give them; the service
    // reads them as its command line.
    ScManager* m = scm_open_manager();
    ScService* s = scm_open_service(m, SERVICE_NAME, SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    std::vector<std::string> params{kClient, "-x", "-p", std::to_string(port)};
    std::vector<char*> argv;
    // The pointers lead into the strings of params, so params must stay unchanged until the start
    // call has returned.
    for (std::string& p : params) argv.push_back(&p[0]);
    ASSERT_TRUE(scm_start_service(s, (int)argv.size(), argv.data())) << strerror(errno);
    scm_close_service(s);
    scm_close_manager(m);
    // Reads the status file itself, so a stopped state that the layer merely deduces from a
    // missing process does not pass.
    EXPECT_TRUE(eventually([&] { return status_value("state") == "1"; }, 10000));
    expect_eventlog({entry_pattern("error", "Invalid command line parameters\\."), kStoppedEntry});
    EXPECT_LT(connect_loopback(port, 200), 0);
}

TEST_F(ServiceActions, ImportantMessagesGoToTheEventLogUnlessAnActionWordWasGiven) {
    // A manager that closes its connection is an important message.  With
    // -z among the start parameters (as the start action gives them) it goes
    // to standard error, which a service does not have; the work directory's
    // log has it either way.
    ASSERT_EQ(client({"-z", "install"}).status, 0);
    // A pattern, with the descriptor number left open. In the event log the message brings its own
    // time stamp along, which is why kStamp stands before it in the second case.
    const std::string remote_close = "ControlAction\\(\\): remote close on control socket \\d+";
    struct Case {
        bool action_word;
        std::string entry;  // "" for none
    } cases[] = {
        {true, ""},
        {false, entry_pattern("error", std::string(kStamp) + remote_close)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action_word ? "with -z start" : "without an action word");
        // expect_ended() matches the whole event log, so each case begins with an empty one.
        write_file(root + "/eventlog", "");
        // The first parameter takes the place of the program name, as argv[0] does on a command
        // line.
        std::vector<std::string> params{kClient};
        if (c.action_word) params.insert(params.end(), {"-z", "start"});
        params.insert(params.end(), {"-p", std::to_string(port), "-C", "127.0.0.1", "-w", work});
        std::vector<char*> argv;
        for (std::string& p : params) argv.push_back(&p[0]);
        ScManager* m = scm_open_manager();
        ScService* s = scm_open_service(m, SERVICE_NAME, SERVICE_ALL_ACCESS);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(scm_start_service(s, (int)argv.size(), argv.data())) << strerror(errno);
        scm_close_service(s);
        scm_close_manager(m);
        // A successful start call does not yet mean a running service, so the state is awaited
        // before the pid is read and the port is tried.
        ASSERT_TRUE(reaches_state(SERVICE_RUNNING)) << c.action_word;
        pid_t pid = service_pid();
        EXPECT_EQ(greeting(), kGreeting);
        EXPECT_EQ(client({"-z", "stop"}).status, 0);
        // With the action word the empty entry drops out and the log must be started, stopped;
        // without it, started, error, stopped.
        expect_ended(pid, {kStartedEntry, c.entry, kStoppedEntry});
        EXPECT_TRUE(std::regex_search(read_file(work + "/log"), std::regex(remote_close))) << c.action_word;
    }
}

// Installing succeeds and starting fails, so the output has both parts and the status is 1. The
// registration stays, which is why the state can still be queried at the end.
TEST_F(ServiceActions, ServiceThatCannotComeUpIsReportedWithoutWaitingOut) {
    // The work directory cannot be made: start-up ends the service.
    work = dir + "/missing/work";
    ProcResult r = action_with_server_options("installstart");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kInstalled + kStarting + "Unable to start service 'Kestrane98 Client'.\n");
    EXPECT_TRUE(reaches_state(SERVICE_STOPPED, 1000));
}

// Without -z the program tries to act as a service, and when that fails it speaks only through the
// event log: both output streams stay empty.
TEST_F(ServiceActions, ProgramNotStartedByTheLayerHasNoDispatcher) {
    // Not even a forged hand-over makes a program started by hand a service.
    ProcResult r = client({}, {"KESTRANE_SERVICE_LAUNCH=Kestrane98Client 00112233445566778899aabbccddeeff 3"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_eventlog({entry_pattern("error", "StartServiceCtrlDispatcher failed\\.")});
}

// ---- failures of the actions ------------------------------------------------------

struct ActionCase {
    // Becomes part of the test's name, so it must be unique within its suite and consist of
    // letters, digits or underscores.
    const char* name;
    const char* word;
    // Compared literally, while err is a regular expression. The same reason is therefore written
    // (0x4a) here and \\(0x4a\\) there.
    std::string out;  // standard output
    std::string err;  // standard error, after the time stamp; "" for none
};

// All the failures in the tables share status 1 and differ only in their texts. The pattern must
// cover all of standard error, so a second message fails too.
void expect_action(const ProcResult& r, const ActionCase& c) {
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string(kStamp) + c.err))) << r.err;
    }
}

// Names the cases after their actions; gtest would otherwise number them.
std::string case_name(const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; }

// The aliases below are all this one class. TEST_P takes the alias as the suite name, so each
// group of tests gets a case table of its own.
class ServiceActionFailure : public ServiceActions, public ::testing::WithParamInterface<ActionCase> {};

// The folder of the layer is a plain file.
using ManagerUnavailable = ServiceActionFailure;
TEST_P(ManagerUnavailable, EveryActionSaysSo) {
    // SetUp has already made root a folder, so it has to go before a file can take its place.
    remove_tree(root);
    write_file(root, "not a folder\n");
    expect_action(client({"-z", GetParam().word}), GetParam());
}
// The messages show errno in hexadecimal: 0x14 is 20, ENOTDIR on Linux.
const std::string kNoManager = "Unable to open Service Control Manager - Not a directory \\(0x14\\)\n";
INSTANTIATE_TEST_SUITE_P(Actions, ManagerUnavailable,
                         ::testing::Values(ActionCase{"Install", "install", "", kNoManager},
                                           ActionCase{"Start", "start", "", kNoManager},
                                           ActionCase{"Stop", "stop", "", kNoManager},
                                           ActionCase{"Remove", "remove", "", kNoManager}),
                         case_name);

using NotInstalled = ServiceActionFailure;
// The empty folder from SetUp is all the preparation needed. Install is not among the cases, since
// it would succeed here.
TEST_P(NotInstalled, StartStopAndRemoveSaySo) { expect_action(client({"-z", GetParam().word}), GetParam()); }
const std::string kNotInstalled = "The 'Kestrane98 Client' service is not installed\\.\n";
INSTANTIATE_TEST_SUITE_P(Actions, NotInstalled,
                         ::testing::Values(ActionCase{"Start", "start", "", kNotInstalled},
                                           ActionCase{"Stop", "stop", "", kNotInstalled},
                                           ActionCase{"Remove", "remove", "", kNotInstalled}),
                         case_name);

// The registration cannot be read.
using RegistrationUnreadable = ServiceActionFailure;
TEST_P(RegistrationUnreadable, IsReportedWithTheReason) {
    write_file(file("service"), "garbage\n");
    expect_action(client({"-z", GetParam().word}), GetParam());
    // No action may repair, replace or delete a registration that it cannot read, not even install
    // or remove.
    EXPECT_EQ(read_file(file("service")), "garbage\n");
}
// 0x4a is 74, EBADMSG on Linux. These three actions report it on standard error, install on
// standard output.
const std::string kCannotOpen = "Unable to open service 'Kestrane98 Client' - Bad message \\(0x4a\\)\n";
INSTANTIATE_TEST_SUITE_P(
    Actions, RegistrationUnreadable,
    ::testing::Values(ActionCase{"Install", "install",
                                 "Unable to install the 'Kestrane98 Client' service - Bad message (0x4a)\n", ""},
                      ActionCase{"Start", "start", "", kCannotOpen}, ActionCase{"Stop", "stop", "", kCannotOpen},
                      ActionCase{"Remove", "remove", "", kCannotOpen}),
    case_name);

// The status cannot be read.
using StatusUnreadable = ServiceActionFailure;
TEST_P(StatusUnreadable, IsReportedWithTheReason) {
    // A proper install comes first, so that opening the service works and only the status query
    // fails.
    ASSERT_EQ(client({"-z", "install"}).status, 0);
    write_file(file("status"), "garbage\n");
    expect_action(client({"-z", GetParam().word}), GetParam());
    // A remove that cannot tell whether the service runs must leave the registration in place.
    EXPECT_EQ(access(file("service").c_str(), F_OK), 0);
}
const std::string kQueryFailed = "Unable to query the client service - Bad message (0x4a)\n";
INSTANTIATE_TEST_SUITE_P(
    Actions, StatusUnreadable,
    ::testing::Values(ActionCase{"Start", "start", kQueryFailed, ""}, ActionCase{"Stop", "stop", kQueryFailed, ""},
                      ActionCase{"Remove", "remove",
                                 "Unable to query the 'Kestrane98 Client' service - Bad message (0x4a)\n", ""}),
    case_name);

TEST_F(ServiceActions, InstallIsRefusedWhereTheRegistrationCannotBeMade) {
    // A dangling link where the registration goes: nothing is installed, and
    // nothing is written through the link.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), file("service").c_str()), 0);
    ProcResult r = client({"-z", "install"});
    EXPECT_EQ(r.status, 1);
    // 0x11 is 17, EEXIST: the link itself counts as existing although its target does not.
    EXPECT_EQ(r.out, "Unable to create service 'Kestrane98 Client' - File exists (0x11)\n");
    EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0);
}

TEST_F(ServiceActions, StartOfAProgramThatIsGoneIsRefused) {
    // Installed from a copy of the program that is removed afterwards.
    std::string copy = dir + "/copy-of-client";
    write_file(copy, read_file(kClient));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    // client() is tied to kClient, so the copy is run directly. Install records the path of the
    // program that performs it, and the later start therefore looks for the copy.
    ProcResult r = run_program({copy, "-z", "install"}, env(), 30000, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(unlink(copy.c_str()), 0);
    // The intact client gives the start, so the only thing missing is the registered program.
    r = client({"-z", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error starting service 'Kestrane98 Client' - No such file or directory (0x2)\n");
    EXPECT_TRUE(reaches_state(SERVICE_STOPPED, 1000));
}

TEST_F(ServiceActions, InstallAndRemoveOfAStoppedService) {
    ProcResult r = client({"-z", "install"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(r.err, "");
    // The action word is accepted in upper case: it must get as far as the refusal that install
    // gives, not be rejected as unknown.
    r = client({"-z", "INSTALL"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The 'Kestrane98 Client' service is already installed.\n");
    r = client({"-z", "remove"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "The 'Kestrane98 Client' service has been removed.\n");
    EXPECT_NE(access(file("service").c_str(), F_OK), 0);
    EXPECT_EQ(eventlog(), "");  // the actions themselves log nothing there
}

TEST_F(ServiceActions, RemoveRefusedByTheFolderIsReported) {
    // A shared folder (sticky, like /tmp) where another user installed the
    // service: an unprivileged user may not delete the registration.
    ASSERT_EQ(client({"-z", "install"}).status, 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // The folder is writable for everybody, but the sticky bit lets only the owner of a file, the
    // owner of the folder or a privileged user delete it.
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    // setpriv changes the user and group ids and drops the supplementary groups before it runs the
    // client, while env() still points to this test's folder.
    ProcResult r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kClient, "-z",
                                "remove"},
                               env(), 30000, dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    // EPERM, 1, is what a deletion refused by the sticky bit gives.
    EXPECT_EQ(r.out, "Error removing the 'Kestrane98 Client' service - Operation not permitted (0x1)\n");
    EXPECT_EQ(access(file("service").c_str(), F_OK), 0);
}

}  // namespace
