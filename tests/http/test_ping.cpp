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

namespace {

// The control thread's side of one command line: the reply as the
// connection's output holds it, and what was logged meanwhile.
struct Control {
    ClientConfig config{};
    ClientState* cs = nullptr;
    Event* stop = event_create(true, false);
    FILE* log = tmpfile();

    Control() {
        static bool registered = false;
        if (!registered) {
            register_parse_handlers();
            registered = true;
        }
        cs = client_state_create(&config, -1);
        thread_context()->stop_event = stop;
        thread_context()->log_file = log;
        thread_context()->reply_sink = &cs->output;
    }
    ~Control() {
        thread_context()->reply_sink = nullptr;
        thread_context()->log_file = nullptr;
        thread_context()->stop_event = nullptr;
        client_state_destroy(cs);
        event_destroy(stop);
        fclose(log);
    }
    std::string command(const std::string& line) {
        cs->output.len = 0;
        cs->output.start = 0;
        CommandTokens* tokens = nullptr;
        if (tokenize_command((line + "\r\n").c_str(), &tokens) > 0) {
            dispatch_command(tokens, cs);
            free_command_tokens(tokens);
        }
        return std::string(cs->output.data + cs->output.start, cs->output.len);
    }
    std::string logged() {
        fflush(log);
        std::string out;
        rewind(log);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, log)) > 0) out.append(buf, n);
        return out;
    }
};

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(Ping, AnsweringHostUnresolvableNameAndBadArguments) {
    Control c;
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"PING 127.0.0.1", "200 OK\r\n"},
        {"ping localhost", "200 OK\r\n"},
        {"PING no-such-host.invalid", "404 Unable to resolve address: host not found\r\n"},
        {"PING \"\"", "400 Host name or IP address not set.\r\n"},
        {"PING", "400 USAGE: PING host\r\n"},
        {"PING a b", "400 USAGE: PING host\r\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.command(k.line), k.reply) << k.line;
    EXPECT_EQ(count_of(c.logged(), "(trying again)"), 0u) << c.logged();
}

TEST(Ping, NoAttemptOnceTheShutdownIsRequested) {
    Control c;
    shutdown_requested = 1;
    std::string r = c.command("PING 127.0.0.1");
    shutdown_requested = 0;
    EXPECT_EQ(r, "500 Kestrane98 client is shutting down; no ping sent.\r\n");
}

// ---- a silent address: a veth peer in a namespace that ignores echoes ----

bool sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

class SilentHost : public ::testing::Test {
protected:
    static std::string ns;
    static std::string address;
    static std::string skip_reason;

    static void SetUpTestSuite() {
        int tag = (int)(getpid() % 250) + 1;
        ns = "kt-ping-" + std::to_string(getpid());
        std::string host_if = "ktp" + std::to_string(getpid()) + "h";
        std::string peer_if = "ktp" + std::to_string(getpid()) + "p";
        std::string net = "10.213." + std::to_string(tag) + ".";
        address = net + "2";
        if (!sh("ip netns add " + ns)) {
            skip_reason = "network namespaces cannot be made here";
            return;
        }
        bool ok = sh("ip link add " + host_if + " type veth peer name " + peer_if) &&
                  sh("ip link set " + peer_if + " netns " + ns) &&
                  sh("ip addr add " + net + "1/30 dev " + host_if) && sh("ip link set " + host_if + " up") &&
                  sh("ip netns exec " + ns + " ip addr add " + address + "/30 dev " + peer_if) &&
                  sh("ip netns exec " + ns + " ip link set " + peer_if + " up") &&
                  sh("ip netns exec " + ns + " sh -c 'echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all'");
        if (!ok) {
            sh("ip link del " + host_if);
            skip_reason = "a veth pair into the namespace cannot be set up here";
        }
    }
    static void TearDownTestSuite() {
        if (!ns.empty()) sh("ip netns del " + ns);  // takes the veth pair with it
    }
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }
};

std::string SilentHost::ns;
std::string SilentHost::address;
std::string SilentHost::skip_reason;

TEST_F(SilentHost, TimesOutAfterFiveAttempts) {
    Control c;
    double t0 = clock_now_ms();
    EXPECT_EQ(c.command("PING " + address), "408 Timed out waiting for reply.\r\n");
    double elapsed = clock_now_ms() - t0;
    EXPECT_EQ(count_of(c.logged(), "MC_Ping(): 408 Timed out waiting for reply. (trying again)\n"), 5u) << c.logged();
    EXPECT_GE(elapsed, 5 * 3000.0 - 100.0);
}

TEST_F(SilentHost, AStopRequestEndsTheWaits) {
    Control c;
    event_set(c.stop);  // the program shutdown event, without the flag
    double t0 = clock_now_ms();
    EXPECT_EQ(c.command("PING " + address), "500 Kestrane98 client received shutdown request.\n\r\n");
    EXPECT_LT(clock_now_ms() - t0, 2000.0);
    EXPECT_EQ(count_of(c.logged(), "(trying again)"), 0u);
}

// ---- an unprivileged process ----------------------------------------------

// Runs MC_Ping("127.0.0.1") in a child in a network namespace of its own,
// with the given range of groups allowed the ICMP datagram socket, as user
// and group 65534.  Returns "<result>|<reply>", or "SKIP ..." when the
// child's set-up is not possible here.
std::string ping_unprivileged(const char* group_range) {
    int fds[2];
    if (pipe(fds) != 0) return "SKIP no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto answer = [&](const std::string& s) {
            ssize_t n = write(fds[1], s.data(), s.size());
            (void)n;
            _exit(0);
        };
        if (unshare(CLONE_NEWNET) != 0) answer("SKIP unshare(CLONE_NEWNET): " + std::string(strerror(errno)));
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) answer("SKIP no loopback");
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) answer("SKIP loopback not up");
        close(s);
        int f = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
        if (f < 0 || write(f, group_range, strlen(group_range)) < 0) answer("SKIP ping_group_range not writable");
        close(f);
        if (setgid(65534) != 0 || setuid(65534) != 0) answer("SKIP cannot drop privileges");
        char reply[1024] = "";
        int r = MC_Ping("127.0.0.1", reply, sizeof reply);
        answer(std::to_string(r) + "|" + reply);
    }
    close(fds[1]);
    std::string out;
    char buf[1024];
    pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (out.empty()) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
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
