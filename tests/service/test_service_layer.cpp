// The service layer on its own: registrations, status reading, how a service
// is started, controls and signals reaching its handler, and one service at a
// time.  The service is this test program itself: started by the layer, it
// runs a small probe service instead of the tests (see the bottom).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "service.h"
#include "service_fixture.h"
#include "service_layer.h"

using namespace service_test;

namespace {

// Exercises the layer through its own calls, with this executable on both sides: main() serves as
// the probe when the launch variable is set and runs the tests otherwise. Besides controls and
// signals, the two sides meet in the service folder. There the probe leaves probe.args,
// probe.facts and probe.pids for the tests to read, and a test creates the file release to let a
// held probe go on. Inside the probe, probe_main() and probe_handler() share the last reported
// status under a mutex, and the handler ends the service by setting probe_stop. The fixture keeps
// one manager open and closes the collected service handles at the end of a test.
const char* const kProbe = "ProbeService";

// ---- the probe service: runs in the started copy of this program ----------

std::atomic<bool> probe_stop{false};
// Set by probe_main() from the registration call before its first report; the reports go out
// through it.
ServiceStatusHandle* probe_handle = nullptr;
// Reported from the service thread and from the handler on the dispatcher's.
std::mutex probe_mutex;
// The last status reported, from which the handler builds its answers. Being static it starts out
// zeroed, which covers the fields that probe_report() does not set.
ServiceStatus probe_status;

// The probe process has no fixture to ask, so it takes the folder from the environment it was
// started with.
std::string probe_root() { return getenv("KESTRANE_SERVICE_ROOT") ? getenv("KESTRANE_SERVICE_ROOT") : "."; }

void probe_report(int32_t state, int32_t controls, int32_t check_point, int32_t wait_hint) {
    // The lock also covers the call into the layer, so two threads cannot send their reports in a
    // different order from the one in which they stored them.
    std::lock_guard<std::mutex> guard(probe_mutex);
    probe_status.service_type = SERVICE_WIN32_OWN_PROCESS;
    probe_status.current_state = state;
    probe_status.controls_accepted = controls;
    probe_status.check_point = check_point;
    probe_status.wait_hint = wait_hint;
    scm_set_status(probe_handle, &probe_status);
}

void probe_handler(int32_t control) {
    ServiceStatus now;
    {
        // The copy is taken in a block of its own because probe_report() locks the same mutex, and
        // a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> guard(probe_mutex);
        now = probe_status;
    }
    if (control == SERVICE_CONTROL_STOP) {
        // The pending report must come before the flag. The other way round, probe_main() could
        // report stopped first and this report would then overwrite it.
        probe_report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, now.check_point + 1, 0);
        probe_stop = true;
    } else {
        // Interrogate: the same state, one check point further, so that the
        // caller can see that the handler ran before the answer.
        probe_report(now.current_state, now.controls_accepted, now.check_point + 1, now.wait_hint);
    }
}

bool has_argument(int argc, char** argv, const char* word) {
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], word) == 0) return true;
    }
    return false;
}

void probe_main(int argc, char** argv) {
    std::string args;
    // A NUL after each argument keeps empty arguments and those with line ends apart: "a", "" and
    // "b" become a, NUL, NUL, b, NUL.
    for (int i = 0; i < argc; i++) args += std::string(argv[i]) + '\0';
    // Written before the first report, so a test that has seen a state reported by the probe can
    // read the file.
    write_file(probe_root() + "/probe.args", args);
    probe_handle = scm_register_control_handler(kProbe, probe_handler);
    if (!probe_handle) return;
    // Check point 1 lets start_probe() recognise this report as the probe's own, and the hold test
    // expects exactly these values back.
    probe_report(SERVICE_START_PENDING, 0, 1, 3000);
    // Keeps the service in its starting state until the test creates the release file, so that the
    // test can act in a phase that otherwise passes quickly. After 30 seconds it goes on by
    // itself.
    if (has_argument(argc, argv, "--hold")) {
        eventually([] { return access((probe_root() + "/release").c_str(), F_OK) == 0; }, 30000);
    }
    probe_report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);
    // The limit makes a probe that nobody stops end by itself after a minute.
    eventually([] { return probe_stop.load(); }, 60000);
    // With --no-stopped-report the function simply returns, and recording the stop is left to the
    // dispatcher.
    if (!has_argument(argc, argv, "--no-stopped-report")) probe_report(SERVICE_STOPPED, 0, 0, 0);
}

// What the started program finds before the dispatcher does anything.
void record_launch_facts() {
    std::string facts;
    struct stat null_st, st;
    stat("/dev/null", &null_st);
    int on_null = 0;
    for (int fd = 0; fd <= 2; fd++) {
        // Descriptors are recognised by device number, not by path. A closed one makes fstat fail
        // and is not counted, so 3 means that all of them lead to /dev/null.
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev) on_null++;
    }
    facts += "stdio_on_null=" + std::to_string(on_null) + "\n";
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(d)) {
            // Leaves out the entries . and .. as well as the descriptor that this listing itself
            // holds open.
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
            fds += std::string(fds.empty() ? "" : ",") + e->d_name;
        }
        closedir(d);
    }
    facts += "fds=" + fds + "\n";
    sigset_t blocked;
    // With a null set the call changes nothing and only reads the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    int blocked_count = 0;
    // Covers the signals 1 to 31; the comparison keeps an error result of -1 out of the sum.
    for (int sig = 1; sig < 32; sig++) blocked_count += sigismember(&blocked, sig) == 1;
    facts += "blocked=" + std::to_string(blocked_count) + "\n";
    struct sigaction usr1;
    sigaction(SIGUSR1, nullptr, &usr1);
    facts += std::string("usr1_default=") + (usr1.sa_handler == SIG_DFL ? "1" : "0") + "\n";
    // The test compares both with its own ids to see that the service has left its session and is
    // not its child.
    facts += "sid=" + std::to_string(getsid(0)) + "\nppid=" + std::to_string(getppid()) + "\n";
    char cwd[PATH_MAX];
    facts += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    facts += "pid=" + std::to_string(getpid()) + "\n";
    write_file(probe_root() + "/probe.facts", facts);
    // Opened for appending, so that each launch adds a line and the number of lines tells how many
    // processes were started.
    int fd = open((probe_root() + "/probe.pids").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string line = std::to_string(getpid()) + "\n";
    if (fd >= 0) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        close(fd);
    }
}

// ---- the tests --------------------------------------------------------------

std::string own_program() { return real_path("/proc/self/exe"); }

// Gives a registration that the layer accepts as long as name and binary are acceptable, so a test
// that spoils one field knows what caused the refusal. Texts too long for their field are cut by
// snprintf.
ServiceRegistration registration(const char* name, const std::string& binary) {
    ServiceRegistration r;
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", name);
    snprintf(r.display_name, sizeof r.display_name, "%s display", name);
    snprintf(r.binary_path, sizeof r.binary_path, "%s", binary.c_str());
    r.service_type = SERVICE_WIN32_OWN_PROCESS;
    r.start_type = SERVICE_AUTO_START;
    r.error_control = SERVICE_ERROR_NORMAL;
    snprintf(r.dependencies, sizeof r.dependencies, "Tcpip");
    snprintf(r.account, sizeof r.account, "LocalSystem");
    return r;
}

// Gives each test an open manager and owns the service handles that pass through keep().
class ServiceLayer : public ServiceFolderTest {
protected:
    ScManager* manager = nullptr;
    std::vector<ScService*> handles;

    void SetUp() override {
        ServiceFolderTest::SetUp();
        manager = scm_open_manager();
        ASSERT_NE(manager, nullptr) << strerror(errno);
    }
    void TearDown() override {
        // Service handles are closed before their manager, and both before the base class looks
        // for processes left behind and removes the folder.
        for (ScService* s : handles) scm_close_service(s);
        scm_close_manager(manager);
        ServiceFolderTest::TearDown();
    }
    // Returns its argument, null included, so it can wrap a call whose result is checked
    // afterwards. What it has stored is closed in TearDown, and a test must not close it as well.
    ScService* keep(ScService* s) {
        if (s) handles.push_back(s);
        return s;
    }
    // The returned handle belongs to the fixture. It is null when the layer refuses the
    // registration, with the reason in errno.
    ScService* install(const char* name, const std::string& binary, uint32_t access = SERVICE_ALL_ACCESS) {
        ServiceRegistration r = registration(name, binary);
        return keep(scm_create_service(manager, &r, access));
    }
    ServiceStatus status_of(ScService* s) {
        ServiceStatus st;
        // A failed query is recorded but does not end the test, so the caller gets zeros if the
        // call left the structure untouched.
        memset(&st, 0, sizeof st);
        EXPECT_TRUE(scm_query_status(s, &st)) << strerror(errno);
        return st;
    }
    // Polls through status_of(), so a query that fails during the wait counts as a test failure
    // and not merely as "not yet".
    bool reaches(ScService* s, int32_t state, int timeout_ms = 10000) {
        return eventually([&] { return status_of(s).current_state == state; }, timeout_ms);
    }
    // Starts the probe with these start parameters and waits until it runs.
    ScService* start_probe(std::vector<std::string> args, int32_t expect_state = SERVICE_RUNNING) {
        // Installs as well as starts, so the probe must not be registered yet. A test that calls
        // this repeatedly has to delete the service in between.
        ScService* s = install(kProbe, own_program());
        if (!s) return nullptr;
        std::vector<char*> argv;
        // The pointers lead into args, which is a copy owned by this function and outlives the
        // start call.
        for (std::string& a : args) argv.push_back(&a[0]);
        EXPECT_TRUE(scm_start_service(s, (int)argv.size(), argv.data())) << strerror(errno);
        // The service's own first report, not the one the starter records.
        EXPECT_TRUE(eventually([&] {
            ServiceStatus st = status_of(s);
            return st.current_state == expect_state && (expect_state != SERVICE_START_PENDING || st.check_point == 1);
        }, 10000)) << "state " << status_of(s).current_state;
        return s;
    }
};

TEST_F(ServiceLayer, RegistrationIsRecordedOnceAndRemoved) {
    ScService* created = install(kProbe, "/usr/local/bin/probe");
    ASSERT_NE(created, nullptr) << strerror(errno);

    ScService* opened = keep(scm_open_service(manager, kProbe, SERVICE_QUERY_STATUS));
    ASSERT_NE(opened, nullptr) << strerror(errno);
    EXPECT_STREQ(opened->registration.display_name, "ProbeService display");
    EXPECT_STREQ(opened->registration.binary_path, "/usr/local/bin/probe");
    EXPECT_EQ(opened->registration.start_type, SERVICE_AUTO_START);
    EXPECT_STREQ(opened->registration.dependencies, "Tcpip");
    EXPECT_STREQ(opened->registration.account, "LocalSystem");

    ServiceRegistration again = registration(kProbe, "/other/path");
    // Cleared before a call that should be refused, so that a value left over from earlier cannot
    // pass for the expected one.
    errno = 0;
    EXPECT_EQ(scm_create_service(manager, &again, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // The first registration is untouched.
    EXPECT_EQ(file_value(read_file(file("service", kProbe)), "binary_path"), "/usr/local/bin/probe");

    ASSERT_TRUE(scm_delete_service(created)) << strerror(errno);
    errno = 0;
    EXPECT_EQ(scm_open_service(manager, kProbe, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The handle outlives its registration, and a second delete through it must report that there
    // is nothing to delete.
    EXPECT_FALSE(scm_delete_service(created));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ServiceLayer, RefusesNamesAndTextsThatWouldEscapeOrBreakTheFiles) {
    const char* bad_names[] = {"", ".hidden", "../escape", "a/b", "with space", "semi;colon"};
    // One character over the limit, passed straight to the open call because registration() would
    // cut it to the size of its field.
    std::string too_long(SERVICE_NAME_MAX + 1, 'n');
    errno = 0;
    EXPECT_EQ(scm_open_service(manager, too_long.c_str(), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (const char* name : bad_names) {
        errno = 0;
        EXPECT_EQ(scm_open_service(manager, name, SERVICE_ALL_ACCESS), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        // Begins with a valid registration and replaces only the name, so nothing else can be the
        // cause of EINVAL.
        ServiceRegistration r = registration("x", "/bin/true");
        snprintf(r.name, sizeof r.name, "%s", name);
        errno = 0;
        EXPECT_EQ(scm_create_service(manager, &r, SERVICE_ALL_ACCESS), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    // A registration is stored as key=value lines. The path "/x\nname=y" would be read back as two
    // of them, the second a forged name, so line ends must be refused.
    struct {
        const char* what;
        void (*spoil)(ServiceRegistration*);
    } bad_texts[] = {
        {"relative path", [](ServiceRegistration* r) { snprintf(r->binary_path, sizeof r->binary_path, "bin/x"); }},
        {"line end in path", [](ServiceRegistration* r) { snprintf(r->binary_path, sizeof r->binary_path, "/x\nname=y"); }},
        {"line end in display name", [](ServiceRegistration* r) { snprintf(r->display_name, sizeof r->display_name, "a\rb"); }},
    };
    for (auto& c : bad_texts) {
        ServiceRegistration r = registration(kProbe, "/bin/true");
        c.spoil(&r);
        errno = 0;
        EXPECT_EQ(scm_create_service(manager, &r, SERVICE_ALL_ACCESS), nullptr) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    // The refusals must come before anything is written: no registration file may exist.
    EXPECT_NE(access(file("service", kProbe).c_str(), F_OK), 0);
}

TEST_F(ServiceLayer, ManagerNeedsAUsableFolder) {
    // A missing folder is made (one level); a file in its place, or a missing
    // parent, is refused with the reason.
    struct Case {
        std::string root;
        int error;
    } cases[] = {
        {dir + "/fresh", 0},
        {dir + "/plain-file", ENOTDIR},
        {dir + "/no-parent/svc", ENOENT},
    };
    write_file(dir + "/plain-file", "x");
    for (const Case& c : cases) {
        // The manager finds its folder through this variable when it is opened, so each case can
        // point to another one while the fixture's own manager stays open.
        setenv("KESTRANE_SERVICE_ROOT", c.root.c_str(), 1);
        errno = 0;
        ScManager* m = scm_open_manager();
        if (c.error == 0) {
            EXPECT_NE(m, nullptr) << c.root << ": " << strerror(errno);
            struct stat st;
            EXPECT_TRUE(stat(c.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.root;
        } else {
            EXPECT_EQ(m, nullptr) << c.root;
            EXPECT_EQ(errno, c.error) << c.root;
        }
        scm_close_manager(m);
    }
    setenv("KESTRANE_SERVICE_ROOT", root.c_str(), 1);
}

TEST_F(ServiceLayer, HandleAllowsOnlyWhatItWasOpenedFor) {
    ASSERT_NE(install(kProbe, own_program()), nullptr);
    // The rights belong to the handle, not to the service: install() holds a handle with full
    // access to the same service at this moment.
    ScService* query_only = keep(scm_open_service(manager, kProbe, SERVICE_QUERY_STATUS));
    ASSERT_NE(query_only, nullptr);
    ServiceStatus st;
    EXPECT_TRUE(scm_query_status(query_only, &st));
    char arg0[] = "probe";
    char* argv[] = {arg0};
    errno = 0;
    EXPECT_FALSE(scm_start_service(query_only, 1, argv));
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_FALSE(scm_control_service(query_only, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_FALSE(scm_delete_service(query_only));
    EXPECT_EQ(errno, EACCES);
    // A refused call must have no side effects: nothing was started and the registration is still
    // there.
    EXPECT_TRUE(processes_for_root(root).empty());
    EXPECT_EQ(access(file("service", kProbe).c_str(), F_OK), 0);

    // The reverse case: the right to start does not bring the right to query.
    ScService* no_query = keep(scm_open_service(manager, kProbe, SERVICE_START));
    errno = 0;
    EXPECT_FALSE(scm_query_status(no_query, &st));
    EXPECT_EQ(errno, EACCES);
}

TEST_F(ServiceLayer, StatusOfAServiceWithoutItsProcessReadsStopped) {
    ScService* s = install(kProbe, own_program());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status_of(s).current_state, SERVICE_STOPPED);  // never started

    // A child that has ended and been waited for gives a process id that no longer belongs to a
    // process.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    // Builds a complete status file by hand, so that a row can claim any state for any process,
    // whether or not it is true.
    auto status_text = [](int state, int pid) {
        return "service_type=16\nstate=" + std::to_string(state) +
               "\ncontrols_accepted=1\nwin32_exit_code=0\nservice_specific_exit_code=0\ncheck_point=0\n"
               "wait_hint=0\npid=" + std::to_string(pid) + "\n";
    };
    // This test's own process is alive; it holds the lock only where said.
    struct Case {
        // A live process id alone proves nothing, since the number may belong to another program,
        // and a held lock alone proves nothing either. The rows show that a recorded running state
        // counts only with both: own pid and lock free reads stopped, own pid and lock held reads
        // running.
        const char* what;
        std::string text;
        bool hold_lock;
        int32_t state;  // 0: the query fails with EBADMSG
    } cases[] = {
        {"process gone", status_text(SERVICE_RUNNING, ended), false, SERVICE_STOPPED},
        {"process gone, lock held", status_text(SERVICE_RUNNING, ended), true, SERVICE_STOPPED},
        {"process of another program, lock free", status_text(SERVICE_RUNNING, getpid()), false, SERVICE_STOPPED},
        {"process alive, lock held", status_text(SERVICE_RUNNING, getpid()), true, SERVICE_RUNNING},
        {"stop pending", status_text(SERVICE_STOP_PENDING, getpid()), true, SERVICE_STOP_PENDING},
        {"no such state", status_text(9, getpid()), true, 0},
        {"not a status", "hello\n", true, 0},
    };
    for (const Case& c : cases) {
        write_file(file("status", kProbe), c.text);
        int lock = open(file("lock", kProbe).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(lock, 0);
        if (c.hold_lock) {
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        ServiceStatus st;
        errno = 0;
        bool ok = scm_query_status(s, &st);
        if (c.state == 0) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(errno, EBADMSG) << c.what;
        } else {
            ASSERT_TRUE(ok) << c.what << ": " << strerror(errno);
            EXPECT_EQ(st.current_state, c.state) << c.what;
            // A stopped service has no process, so the id that is still in the file must not be
            // passed on.
            EXPECT_EQ(st.process_id, c.state == SERVICE_STOPPED ? 0 : getpid()) << c.what;
        }
        if (c.state == SERVICE_STOPPED) {
            // Nothing to deliver a control to.
            errno = 0;
            EXPECT_FALSE(scm_control_service(s, SERVICE_CONTROL_INTERROGATE, &st)) << c.what;
            EXPECT_EQ(errno, ESRCH) << c.what;
        }
        // Closing the descriptor also releases the flock, so the next row starts with a free lock.
        close(lock);
    }
    // Recorded as running, but without a control socket: not reachable.
    write_file(file("status", kProbe), status_text(SERVICE_RUNNING, getpid()));
    // Live process and held lock again, as in the row that read running, so that the missing
    // socket is the only possible reason for ESRCH.
    int lock = open(file("lock", kProbe).c_str(), O_RDWR);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ServiceStatus st;
    errno = 0;
    EXPECT_FALSE(scm_control_service(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(errno, ESRCH);
    close(lock);
}

TEST_F(ServiceLayer, StartedServiceIsDetachedAndGetsItsParametersIntact) {
    // What the starter has must not reach the service: an ignored signal, a
    // blocked one, an open descriptor without close-on-exec.
    struct sigaction ignore, old_usr1;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &old_usr1);
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // A forked child inherits the mask of the thread that forks, so the signal is blocked in the
    // thread that makes the start call below.
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
    int stray = open("/dev/null", O_RDONLY);  // inherited by a plain fork and exec

    // The empty argument, the blanks and the line end would be lost or split if parameters were
    // handed over as lines or as words.
    std::vector<std::string> args = {"probe", "-p", "2222", "two words", "", "line\nend", "-w", "/tmp/x y"};
    ScService* s = start_probe(args);

    // The starter's own settings are restored before the null check, so that a failed start does
    // not pass an ignored or blocked signal on to later tests.
    close(stray);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    ASSERT_NE(s, nullptr);

    std::string joined;
    for (const std::string& a : args) joined += a + '\0';
    EXPECT_EQ(read_file(root + "/probe.args"), joined);

    std::string facts = read_file(root + "/probe.facts");
    EXPECT_EQ(file_value(facts, "stdio_on_null"), "3");
    EXPECT_EQ(file_value(facts, "fds"), "0,1,2,3");  // 3: the lock it holds
    EXPECT_EQ(file_value(facts, "blocked"), "0");
    EXPECT_EQ(file_value(facts, "usr1_default"), "1");
    EXPECT_EQ(file_value(facts, "cwd"), root);
    EXPECT_NE(file_value(facts, "sid"), std::to_string(getsid(0)));
    EXPECT_NE(file_value(facts, "ppid"), std::to_string(getpid()));
    ServiceStatus st = status_of(s);
    // The process named in the status is the very one that wrote the facts, not some helper used
    // in between to detach it.
    EXPECT_EQ(std::to_string(st.process_id), file_value(facts, "pid"));
    // The start parameters are handed over once and not left lying about.
    EXPECT_NE(access(file("start", kProbe).c_str(), F_OK), 0);

    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_STOP, &st)) << strerror(errno);
    EXPECT_TRUE(reaches(s, SERVICE_STOPPED));
}

TEST_F(ServiceLayer, StartOfAMissingExecutableFailsAndLeavesNothingHeld) {
    ScService* s = install(kProbe, dir + "/no-such-program");
    ASSERT_NE(s, nullptr);
    char arg0[] = "probe";
    char* argv[] = {arg0};
    for (int round = 0; round < 2; round++) {  // the second finds the lock free again
        errno = 0;
        EXPECT_FALSE(scm_start_service(s, 1, argv)) << "round " << round;
        // That the program cannot be run must reach the caller as the result of the start call,
        // not only show later as a service that stopped.
        EXPECT_EQ(errno, ENOENT) << "round " << round;
        EXPECT_EQ(status_of(s).current_state, SERVICE_STOPPED);
        EXPECT_NE(access(file("start", kProbe).c_str(), F_OK), 0);
    }
    EXPECT_TRUE(processes_for_root(root).empty());
}

TEST_F(ServiceLayer, ControlsReachTheHandlerAndAnswerWithItsStatus) {
    ScService* s = start_probe({"probe"});
    ASSERT_NE(s, nullptr);
    ServiceStatus st = status_of(s);
    pid_t pid = st.process_id;
    ASSERT_TRUE(process_exists(pid));
    EXPECT_EQ(st.controls_accepted, SERVICE_ACCEPT_STOP);

    // probe_main() reported running with check point 0 and the handler adds one to it, so only an
    // answer made after the handler ran can show 1.
    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_INTERROGATE, &st)) << strerror(errno);
    EXPECT_EQ(st.current_state, SERVICE_RUNNING);
    EXPECT_EQ(st.check_point, 1);  // the handler's answer, not a copy of the file from before
    EXPECT_EQ(st.process_id, pid);

    errno = 0;
    // The probe's handler would treat 77 like an interrogate, so EINVAL shows that the layer turns
    // the code away itself.
    EXPECT_FALSE(scm_control_service(s, 77, &st));
    EXPECT_EQ(errno, EINVAL);

    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_STOP, &st)) << strerror(errno);
    EXPECT_EQ(st.current_state, SERVICE_STOP_PENDING);
    EXPECT_TRUE(reaches(s, SERVICE_STOPPED));
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 5000));
    // The control socket goes with the service, so a later control finds nothing to connect to.
    EXPECT_NE(access(file("control", kProbe).c_str(), F_OK), 0);
    errno = 0;
    EXPECT_FALSE(scm_control_service(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ServiceLayer, StopIsRefusedWhileStartingAndSignalsWaitForIt) {
    ScService* s = start_probe({"probe", "--hold"}, SERVICE_START_PENDING);
    ASSERT_NE(s, nullptr);
    ServiceStatus st = status_of(s);
    EXPECT_EQ(st.check_point, 1);
    EXPECT_EQ(st.wait_hint, 3000);
    EXPECT_EQ(st.controls_accepted, 0);
    pid_t pid = st.process_id;

    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_INTERROGATE, &st)) << strerror(errno);
    EXPECT_EQ(st.current_state, SERVICE_START_PENDING);
    // The 1 from probe_main() plus the handler's step: an interrogate gets through even while the
    // service accepts no controls.
    EXPECT_EQ(st.check_point, 2);
    errno = 0;
    // The held probe reported 0 as its accepted controls, so the stop is refused with EBUSY and
    // the handler must not see it.
    EXPECT_FALSE(scm_control_service(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(errno, EBUSY);

    // A SIGTERM at this point neither kills the service nor is lost: it
    // stops the service once it runs.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Gives the signal time to take effect; only then do the next two checks mean that it was held
    // back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(status_of(s).current_state, SERVICE_START_PENDING);
    // Lets the probe go on to running. No stop control follows, so only the SIGTERM sent before
    // can bring it to stopped.
    write_file(root + "/release", "");
    EXPECT_TRUE(reaches(s, SERVICE_STOPPED));
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 5000));
}

TEST_F(ServiceLayer, TermAndIntSignalsStopARunningService) {
    for (int sig : {SIGTERM, SIGINT}) {
        ScService* s = start_probe({"probe"});
        ASSERT_NE(s, nullptr);
        pid_t pid = status_of(s).process_id;
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_TRUE(reaches(s, SERVICE_STOPPED)) << strsignal(sig);
        EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 5000)) << strsignal(sig);
        // start_probe() installs the service anew in each round, which would fail if this
        // registration were still there.
        ASSERT_TRUE(scm_delete_service(s));
    }
}

TEST_F(ServiceLayer, ServiceMainEndingWithoutReportIsRecordedStopped) {
    ScService* s = start_probe({"probe", "--no-stopped-report"});
    ASSERT_NE(s, nullptr);
    pid_t pid = status_of(s).process_id;
    ServiceStatus st;
    // The handler still reports stop pending here; what is missing is the final report from
    // probe_main().
    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 10000));
    // Written by the dispatcher, not deduced from the missing process.
    EXPECT_EQ(status_value("state", kProbe), "1");
}

TEST_F(ServiceLayer, OnlyOneServiceRunsAtATime) {
    ASSERT_NE(install(kProbe, own_program()), nullptr);
    const int kStarters = 4;
    std::atomic<int> successes{0}, already{0};
    std::vector<std::thread> starters;
    std::atomic<bool> go{false};
    for (int i = 0; i < kStarters; i++) {
        starters.emplace_back([&] {
            // Each thread opens handles of its own, and does so before it waits for go, so that
            // the start calls fall as close together as possible. errno is separate for each
            // thread, so the reasons do not mix.
            ScManager* m = scm_open_manager();
            ScService* s = m ? scm_open_service(m, kProbe, SERVICE_ALL_ACCESS) : nullptr;
            while (!go) std::this_thread::yield();
            char arg0[] = "probe";
            char* argv[] = {arg0};
            if (s && scm_start_service(s, 1, argv)) {
                successes++;
            } else if (errno == EALREADY) {
                already++;
            }
            scm_close_service(s);
            scm_close_manager(m);
        });
    }
    go = true;
    for (std::thread& t : starters) t.join();
    // With four starters this means one success and three refusals with EALREADY. A failure for
    // another reason would leave the sum short of four.
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(already.load(), kStarters - 1);

    ScService* s = keep(scm_open_service(manager, kProbe, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(reaches(s, SERVICE_RUNNING));
    char arg0[] = "probe";
    char* argv[] = {arg0};
    errno = 0;
    EXPECT_FALSE(scm_start_service(s, 1, argv));
    EXPECT_EQ(errno, EALREADY);
    std::string pids = read_file(root + "/probe.pids");
    // One line means one launch: the losers were refused before a second copy of the program got
    // as far as main().
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;

    // Right after it has stopped, it can be started again.
    ServiceStatus st;
    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(reaches(s, SERVICE_STOPPED));
    // Started as soon as the state reads stopped, without waiting for the old process to
    // disappear, so the layer must have given up the lock by then.
    ASSERT_TRUE(scm_start_service(s, 1, argv)) << strerror(errno);
    ASSERT_TRUE(reaches(s, SERVICE_RUNNING));
    ASSERT_TRUE(scm_control_service(s, SERVICE_CONTROL_STOP, &st));
    // The last stop is awaited so that TearDown does not find the probe still running.
    EXPECT_TRUE(reaches(s, SERVICE_STOPPED));
}

}  // namespace

// Started by the layer, this program is the probe service; otherwise it runs
// the tests.
int main(int argc, char** argv) {
    // Tested before gtest sees the arguments, because in a launched process they are the service's
    // start parameters and not test options.
    if (getenv("KESTRANE_SERVICE_LAUNCH")) {
        record_launch_facts();
        static const ServiceTableEntry table[] = {{kProbe, probe_main}};
        // Returns only when the service has ended or could not be connected. The 3 sets a failed
        // dispatcher apart from a normal end.
        return scm_start_dispatcher(table, 1) ? 0 : 3;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
