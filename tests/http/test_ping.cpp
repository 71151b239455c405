// PING as the manager sees it: the reply line of the command for a host
// that answers, one that does not resolve, a silent one (an address in a
// network namespace of the test's own), a stop request, and the ICMP socket
// of an unprivileged process.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "abstract.h"
#include "client.h"
#include "client_state.h"
#include "diagnostics.h"
#include "parse.h"
#include "util.h"
#include "control_fixture.h"

namespace {

using httptest::Control;

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Runs fn in a forked child and returns the text it hands back ("" when the
// child did not answer within timeout_ms).  A raw ICMP socket sees every
// echo reply of its network namespace, so pings whose log is checked run in
// a namespace of their own, away from the pings of tests running alongside.
std::string in_child(const std::function<std::string()>& fn, int timeout_ms = 30000) {
    int fds[2];
    if (pipe(fds) != 0) return "SKIP no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = fn();
        ssize_t n = write(fds[1], out.data(), out.size());
        (void)n;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    kill(pid, SIGKILL);  // no effect once it has ended
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// In the child: a network namespace of its own with its loopback up.  ""
// when done, else the reason to skip.
std::string own_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET): " + std::string(strerror(errno));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return "SKIP no loopback";
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return "SKIP loopback not up";
    close(s);
    return "";
}

bool write_proc(const char* path, const char* value) {
    int f = open(path, O_WRONLY);
    if (f < 0) return false;
    bool ok = write(f, value, strlen(value)) == (ssize_t)strlen(value);
    close(f);
    return ok;
}

// "<reply>\x01<log>" of one command line, run in the child.
std::string command_and_log(const std::string& line, bool stop_first = false) {
    Control c;
    if (stop_first) event_set(c.stop);  // the program shutdown event, without the flag
    std::string reply = c.command(line);
    return reply + "\x01" + c.logged();
}

struct ChildAnswer {
    std::string reply;
    std::string log;
};

ChildAnswer split(const std::string& out) {
    size_t at = out.find('\x01');
    if (at == std::string::npos) return {out, ""};
    return {out.substr(0, at), out.substr(at + 1)};
}

TEST(Ping, AnsweringHostUnresolvableNameAndBadArguments) {
    struct Case {
        const char* line;
        const char* reply;
        bool isolated;  // sends echo requests: run in a namespace of its own
    } cases[] = {
        {"PING 127.0.0.1", "200 OK\r\n", true},
        {"ping localhost", "200 OK\r\n", true},
        // Name resolution needs the machine's resolver: no echo is sent.
        {"PING no-such-host.invalid", "404 Unable to resolve address: host not found\r\n", false},
        {"PING \"\"", "400 Host name or IP address not set.\r\n", false},
        {"PING", "400 USAGE: PING host\r\n", false},
        {"PING a b", "400 USAGE: PING host\r\n", false},
    };
    for (const auto& k : cases) {
        std::string out = in_child([&k] {
            if (k.isolated) {
                std::string skip = own_namespace();
                if (!skip.empty()) return skip;
            }
            return command_and_log(k.line);
        });
        if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
        ChildAnswer a = split(out);
        EXPECT_EQ(a.reply, k.reply) << k.line;
        // Our own echo request never costs an attempt.
        EXPECT_EQ(count_of(a.log, "(trying again)"), 0u) << k.line << "\n" << a.log;
    }
}

TEST(Ping, NoAttemptOnceTheShutdownIsRequested) {
    Control c;
    shutdown_requested = 1;
    std::string r = c.command("PING 127.0.0.1");
    shutdown_requested = 0;
    EXPECT_EQ(r, "500 Kestrane98 client is shutting down; no ping sent.\r\n");
}

// ---- a silent address: a veth peer in a namespace that ignores echoes ----
//
// Two namespaces of the test's own, joined by a veth pair: the pinging one
// and the silent one.  The ping runs in a child that enters the first.

bool sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

class SilentHost : public ::testing::Test {
protected:
    static std::string pinger;
    static std::string silent;
    static std::string address;
    static std::string skip_reason;

    static void SetUpTestSuite() {
        std::string id = std::to_string(getpid());
        pinger = "kt-ping-" + id + "-a";
        silent = "kt-ping-" + id + "-b";
        std::string a_if = "ktp" + id + "a";
        std::string b_if = "ktp" + id + "b";
        address = "10.213.0.2";
        if (!sh("ip netns add " + pinger) || !sh("ip netns add " + silent)) {
            skip_reason = "network namespaces cannot be made here";
            return;
        }
        const std::string in_a = "ip netns exec " + pinger + " ";
        const std::string in_b = "ip netns exec " + silent + " ";
        bool ok = sh(in_a + "ip link add " + a_if + " type veth peer name " + b_if) &&
                  sh(in_a + "ip link set " + b_if + " netns " + silent) &&
                  sh(in_a + "ip addr add 10.213.0.1/30 dev " + a_if) && sh(in_a + "ip link set " + a_if + " up") &&
                  sh(in_a + "ip link set lo up") && sh(in_b + "ip addr add " + address + "/30 dev " + b_if) &&
                  sh(in_b + "ip link set " + b_if + " up") &&
                  sh(in_b + "sh -c 'echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all'");
        if (!ok) skip_reason = "a veth pair between namespaces cannot be set up here";
    }
    static void TearDownTestSuite() {
        // Deleting the namespaces takes the veth pair with them.
        if (!pinger.empty()) sh("ip netns del " + pinger);
        if (!silent.empty()) sh("ip netns del " + silent);
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    // The command line run in a child inside the pinging namespace.
    static ChildAnswer ping_from_namespace(const std::string& line, bool stop_first) {
        std::string out = in_child(
            [&] {
                int fd = open(("/run/netns/" + pinger).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return std::string("SKIP cannot enter the namespace");
                close(fd);
                return command_and_log(line, stop_first);
            },
            60000);
        return split(out);
    }
};

std::string SilentHost::pinger;
std::string SilentHost::silent;
std::string SilentHost::address;
std::string SilentHost::skip_reason;

TEST_F(SilentHost, TimesOutAfterFiveAttempts) {
    double t0 = clock_now_ms();
    ChildAnswer a = ping_from_namespace("PING " + address, false);
    double elapsed = clock_now_ms() - t0;
    if (a.reply.rfind("SKIP", 0) == 0) GTEST_SKIP() << a.reply;
    EXPECT_EQ(a.reply, "408 Timed out waiting for reply.\r\n");
    EXPECT_EQ(count_of(a.log, "MC_Ping(): 408 Timed out waiting for reply. (trying again)\n"), 5u) << a.log;
    EXPECT_EQ(count_of(a.log, "(trying again)"), 5u) << a.log;
    EXPECT_GE(elapsed, 5 * 3000.0 - 100.0);
}

TEST_F(SilentHost, AStopRequestEndsTheWaits) {
    double t0 = clock_now_ms();
    ChildAnswer a = ping_from_namespace("PING " + address, true);
    if (a.reply.rfind("SKIP", 0) == 0) GTEST_SKIP() << a.reply;
    EXPECT_EQ(a.reply, "500 Kestrane98 client received shutdown request.\n\r\n");
    EXPECT_LT(clock_now_ms() - t0, 2000.0);
    EXPECT_EQ(count_of(a.log, "(trying again)"), 0u) << a.log;
}

// ---- an unprivileged process ----------------------------------------------

// MC_Ping("127.0.0.1") in a namespace of its own, with the given range of
// groups allowed the ICMP datagram socket, as user and group 65534.
// "<result>|<reply>", or "SKIP ...".
std::string ping_unprivileged(const char* group_range) {
    return in_child([group_range] {
        std::string skip = own_namespace();
        if (!skip.empty()) return skip;
        if (!write_proc("/proc/sys/net/ipv4/ping_group_range", group_range)) {
            return std::string("SKIP ping_group_range not writable");
        }
        if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("SKIP cannot drop privileges");
        char reply[1024] = "";
        int r = MC_Ping("127.0.0.1", reply, sizeof reply);
        return std::to_string(r) + "|" + reply;
    });
}

TEST(PingUnprivileged, UsesTheIcmpDatagramSocketWhereAllowed) {
    std::string out = ping_unprivileged("0 2147483647");
    if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, "1|");
}

TEST(PingUnprivileged, WithoutAnyIcmpSocketTheSocketCreationFails) {
    std::string out = ping_unprivileged("1 0");
    if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, "2|500 Unable to create socket: Operation not permitted (0x1)");
}

}  // namespace
