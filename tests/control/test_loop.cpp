// The control loop as a whole: shutdown by TERMINATE and by a break, the
// idle rule, the listening address, a listening socket handed over on
// descriptor 0, and a manager going away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client_process.h"
#include "net.h"

namespace {

const std::string OK = "200 OK\r\n";

// The messages appear in the log in this order.
void expect_in_order(const std::string& log, const std::vector<std::string>& messages) {
    // The search position only moves forward: each message is looked for behind the end of the one
    // before. Other log lines may lie between them, and a message listed twice has to occur twice.
    size_t at = 0;
    for (const std::string& m : messages) {
        size_t found = log.find(m, at);
        EXPECT_NE(found, std::string::npos) << "missing (in this order): " << m << "\nlog:\n" << log;
        // Going on would add the message length to npos, which wraps: after a missing message of
        // 10 characters the next search would start at 9, near the top of the log, and report
        // misleading results.
        if (found == std::string::npos) return;
        at = found + m.size();
    }
}

// The steady clock is not moved by changes of the system time, so the bounds checked below hold on
// a machine whose clock is being adjusted.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The second connection asks for the shutdown while the first stays open and idle, so the client
// has to close both by itself before it exits.
TEST(Loop, TerminateWhileAnotherConnectionIsOpen) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client, {"-D", "16"})) << client.result.err;
    int other = connect_client(client);
    int fd = connect_client(client);
    ASSERT_GE(other, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(other, "CLIENT busy\r\n"));
    // Waiting for this reply proves that the first connection has been accepted and served before
    // TERMINATE goes out on the other one.
    EXPECT_EQ(recv_until(other, OK), OK);

    ASSERT_TRUE(send_all(fd, "TERMINATE\r\n"));
    std::string rest;
    EXPECT_TRUE(wait_closed(fd, 10000, &rest));
    // The whole text received up to the close is compared, so the reply must arrive before the
    // connection ends and nothing may follow it.
    EXPECT_EQ(rest, OK);
    EXPECT_TRUE(wait_closed(other, 10000));
    close(fd);
    close(other);
    ASSERT_TRUE(wait_client_exit(client));
    EXPECT_EQ(client.result.status, 0) << client.result.err;
    EXPECT_FALSE(client_listening(client)) << "no longer accepting";
    // The log is read after the process has ended, so it is complete. The closing message stands
    // twice, once for each connection, and without a socket number, which leaves open which of
    // them is closed first.
    expect_in_order(client_log(client), {
                                            "Terminate command received.  Will try to shut down\n",
                                            "Recieved a request to terminate the client\n",
                                            "Really closing control socket",
                                            "Really closing control socket",
                                            "All my affairs are in order.  Farewell cruel world...\n",
                                        });
}

// The test keeps its own end open until the client has stopped, so the close it then sees must
// come from the client's side.
TEST(Loop, BreakEndsTheClientWithStatusZero) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client, {"-D", "16"})) << client.result.err;
    int fd = connect_client(client);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stop_client(client), 0) << client.result.err;
    EXPECT_TRUE(wait_closed(fd, 5000));
    close(fd);
    expect_in_order(client_log(client), {
                                            "Control socket 0 wants close, lock=0x0, active=0\n",
                                            "Really closing control socket 0\n",
                                            "Control Socket 0: close\n",
                                            "All my affairs are in order.  Farewell cruel world...\n",
                                        });
}

TEST(Loop, IdleTimeoutEndsTheClient) {
    ClientProcess client;
    // Taken before the start, so the measured time covers the startup and the idle second. A
    // client that waits the full second cannot fall below 1.0, and the upper bound leaves a loaded
    // machine about five seconds more.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_client(client, {"-t", "1", "-D", "16"})) << client.result.err;
    ASSERT_TRUE(wait_client_exit(client, 10000));
    double took = seconds_since(started);
    EXPECT_EQ(client.result.status, 0) << client.result.err;
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 6.0);
    expect_in_order(client_log(client), {
                                            "We've been idle a while, terminating\n",
                                            "Recieved a request to terminate the client\n",
                                            "All my affairs are in order.  Farewell cruel world...\n",
                                        });
}

TEST(Loop, OpenSilentConnectionKeepsTheClientAlive) {
    ClientProcess client;
    // The idle time counts from the start: two seconds leave a loaded
    // machine room to connect before it has passed.
    ASSERT_TRUE(start_client(client, {"-t", "2", "-D", "16"})) << client.result.err;
    int fd = connect_client(client);
    ASSERT_GE(fd, 0);
    // Three silent seconds exceed the limit of two, so a client that disregarded the open
    // connection would have ended before the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(client_running(client)) << "ended while a connection was open";
    // Once the manager has gone, the idle time counts again.
    auto closed = std::chrono::steady_clock::now();
    close(fd);
    ASSERT_TRUE(wait_client_exit(client, 10000));
    // Three seconds have already passed since the start. A client still counting from there would
    // end at once after the close, while one that counts anew stays for about two seconds; the
    // bound of one second tells them apart.
    EXPECT_GE(seconds_since(closed), 1.0);
    EXPECT_EQ(client.result.status, 0);
    EXPECT_NE(client.result.err.find("ControlAction(): remote close on control socket 0\n"), std::string::npos)
        << client.result.err;
    expect_in_order(client_log(client), {
                                            "ControlAction(): remote close on control socket 0\n",
                                            "Control Socket 0: close\n",
                                            "We've been idle a while, terminating\n",
                                        });
}

TEST(Loop, ControlAddress) {
    {
        // A text the address parser rejects cannot be bound.
        ClientProcess client;
        int port = free_port();
        client.work_dir = make_temp_dir("addr");
        // This client is expected to give up by itself, so it is run to its end, with ten seconds
        // as the limit, instead of being started as a server.
        ProcResult r = run_program({KESTRANE_CLIENT_PATH, "-Z", "-p", std::to_string(port), "-w", client.work_dir,
                                    "-C", "999.1.1.1"},
                                   {}, 10000);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Can't bind to port " + std::to_string(port) + "\n"), std::string::npos) << r.err;
    }
    {
        // A loopback address is listened on.
        ClientProcess client;
        ASSERT_TRUE(start_client(client, {"-C", "127.0.0.1"})) << client.result.err;
        int fd = connect_client(client);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "RESET\r\n"));
        EXPECT_EQ(recv_until(fd, OK), OK);
        close(fd);
        EXPECT_EQ(stop_client(client), 0);
    }
}

TEST(Loop, ListeningSocketOnDescriptorZero) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so bind lets the system choose a free one, and getsockname below reads
    // back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the fork, so a connection made before the child is ready waits in
    // the backlog instead of being refused.
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::string dir = make_temp_dir("inetd");

    pid_t pid = fork();
    if (pid == 0) {
        // The signal mask is inherited through fork and exec; it is emptied so that signals
        // blocked in the test process do not stay blocked in the client.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The copy on descriptor 0 stays open across exec. The command line names no port, as the
        // socket already carries it.
        dup2(listener, 0);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::string work = dir + "/work";
        execl(KESTRANE_CLIENT_PATH, KESTRANE_CLIENT_PATH, "-Z", "-i", "-t", "20", "-w", work.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit ends the child without running the test process's
        // exit handlers, and status 127 fails the check at the end.
        _exit(127);
    }
    // With the parent's copy closed, the child alone keeps the socket listening; if it dies,
    // connecting fails instead of waiting in a backlog nobody serves.
    close(listener);
    ASSERT_GT(pid, 0);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(recv_until(fd, "\n"), "100 Kestrane99_SSL-v1.0.alt.WIN32\n");
    ASSERT_TRUE(send_all(fd, "TERMINATE\r\n"));
    EXPECT_EQ(recv_until(fd, OK), OK);
    close(fd);
    int status = -1;
    // Polls for about ten seconds (1000 times 10 ms). The last round kills and reaps the child, so
    // none is left behind, and its status then shows a signal instead of an exit.
    for (int i = 0; i < 1000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 999) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "did not end after TERMINATE";
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    remove_tree(dir);
}

TEST(Loop, ManyConnectionsAtOnce) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client)) << client.result.err;
    const int count = 100;  // far more than a fixed wait set of 33 handles
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        int fd = connect_client(client);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // All commands are sent before any reply is read, so the connections have work pending side by
    // side.
    for (int i = 0; i < count; i++) ASSERT_TRUE(send_all(fds[i], "CLIENT c" + std::to_string(i) + "\r\n"));
    for (int i = 0; i < count; i++) EXPECT_EQ(recv_until(fds[i], OK), OK) << i;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(send_all(fds[i], "QUERY\r\n"));
        std::string q = recv_until(fds[i], OK);
        // The name must be the one set on this very connection, for example c42 on number 42,
        // which shows that the state is kept apart.
        EXPECT_EQ(q.substr(0, q.find("\r\n") + 2), "Client Name:     c" + std::to_string(i) + "\r\n");
    }
    for (int fd : fds) close(fd);
    EXPECT_EQ(stop_client(client), 0);
}

// CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. Two characters further on begins field 3, where the
    // loop starts.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    // Both times are in clock ticks: at 100 ticks a second, 25 user and 5 system ticks give 0.3.
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

TEST(Loop, OutOfDescriptorsDropsConnectionsAndGoesOn) {
    ClientProcess client;
    client.work_dir = make_temp_dir("fds");
    // The shell lowers its descriptor limit and then becomes the client through exec, so the limit
    // carries over and the child's pid is the client's own, as the CPU measurement below needs.
    ASSERT_TRUE(start_on_free_port(&client.child, &client.port, [&](int port) {
        return std::vector<std::string>{"/bin/sh", "-c", "ulimit -n 24; exec \"$0\" \"$@\"", KESTRANE_CLIENT_PATH,
                                        "-Z", "-p", std::to_string(port), "-w", client.work_dir};
    }, {}, "", 10000, &client.result)) << client.result.err;

    // More connections than the 24 descriptors allowed, so some cannot be served.
    const int count = 40;
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        // Connecting can succeed from the backlog alone, before the client accepts; only the
        // greeting tells whether a connection is served.
        int fd = connect_loopback(client.port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // Each connection is either served or dropped; none is left waiting.
    std::vector<int> served;
    int dropped = 0;
    for (int fd : fds) {
        std::string greeting = recv_until(fd, "\n", 3000);
        if (greeting == "100 Kestrane99_SSL-v1.0.alt.WIN32\n") {
            served.push_back(fd);
        } else {
            EXPECT_EQ(greeting, "");
            // An empty greeting could also mean that the wait ran out, so the close itself is
            // checked.
            EXPECT_TRUE(wait_closed(fd, 100)) << "neither served nor dropped";
            close(fd);
            dropped++;
        }
    }
    EXPECT_GE(served.size(), 1u);
    EXPECT_GE(dropped, 1);
    EXPECT_EQ((int)served.size() + dropped, count);

    // Nothing is left ready for ever: the loop sleeps.
    double before = cpu_seconds(client.child.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A connection left in the backlog would keep the listening socket readable and wake the loop
    // without pause, using up to a full CPU second here; 0.3 leaves room for ordinary wakeups.
    double used = cpu_seconds(client.child.pid) - before;
    EXPECT_LT(used, 0.3) << "the loop keeps running while nothing happens";

    // Served connections work; once they are gone, new ones are served.
    ASSERT_TRUE(send_all(served[0], "RESET\r\n"));
    EXPECT_EQ(recv_until(served[0], OK), OK);
    for (int fd : served) close(fd);
    // Gives the client time to notice the closes and free their descriptors before the next
    // connection needs one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int fd = connect_client(client);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_TRUE(client_running(client));
    EXPECT_EQ(stop_client(client), 0);
}

}  // namespace
