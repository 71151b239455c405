// FETCHURL as the manager sees it, against small plain HTTP servers of the
// test, and PING and FETCHURL over the control connection of the program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "abstract.h"
#include "client.h"
#include "client_process.h"
#include "client_state.h"
#include "control_fixture.h"
#include "net.h"
#include "parse.h"
#include "util.h"

namespace {

// Answers each connection with `answer` after reading its request (up to the
// empty line); `silent` reads the request and answers nothing until the
// client goes away.
struct PlainServer {
    std::string answer;
    bool silent = false;
    int listen_fd = -1;
    int port = 0;
    // Written by the destructor and read by the serving thread, hence atomic; the other state
    // shared while that thread runs, requests, is guarded by the mutex.
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<std::string> requests;
    std::thread thread;

    // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
    // socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    explicit PlainServer(std::string a, bool quiet = false) : answer(std::move(a)), silent(quiet) {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, (sockaddr*)&addr, sizeof addr);
        listen(listen_fd, 8);
        socklen_t len = sizeof addr;
        getsockname(listen_fd, (sockaddr*)&addr, &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // The order matters: serve() must have ended before its listening socket is closed, or it
    // could poll a descriptor number that is closed or reused. The join lasts until the connection
    // in hand, if there is one, is finished.
    ~PlainServer() {
        running = false;
        thread.join();
        close(listen_fd);
    }
    void serve() {
        while (running) {
            pollfd p = {listen_fd, POLLIN, 0};
            // The short time-out lets the loop look at running again about every 50 ms when no
            // client comes.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request = recv_until(fd, "\r\n\r\n", 5000);
            {
                // Stored before the answer goes out, so a test that has received its reply finds
                // the request in seen().
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
            }
            if (silent) {
                // Keeps the connection open, since closing it would end the client's wait with an
                // end of stream.
                wait_closed(fd, 10000);
            } else {
                // With an empty answer nothing is sent and the client sees only the close.
                send_all(fd, answer);
            }
            close(fd);
        }
    }
    // Returns a copy made under the lock, so the caller can inspect it while the thread goes on
    // serving.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // Adds the slash before the path, so callers pass it without one.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

using httptest::Control;

const std::string kPath = "file_set/dir00001/class0_1";

struct FetchCase {
    const char* what;
    std::string answer;
    std::string reply;
};

TEST(FetchUrl, StatusOfTheServersAnswer) {
    // A 200 becomes a plain "200 OK", another status line is passed on ending in \r\n even if the
    // server ended it with a bare \n, and anything else becomes a 500. In the long case "HTTP/1.0
    // 404 " has 13 characters, so 1010 of the 3000 x remain: 1023 characters before the \r\n.
    const FetchCase cases[] = {
        {"200 over HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", "200 OK\r\n"},
        {"200 over HTTP/1.1", "HTTP/1.1 200 OK\r\n\r\n", "200 OK\r\n"},
        {"a missing file", "HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {"another status", "HTTP/1.1 301 Moved Permanently\nLocation: /x\n\n", "HTTP/1.1 301 Moved Permanently\r\n"},
        {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", "500 No recognizable HTTP reply from web server.\r\n"},
        {"nothing before the close", "", "500 No recognizable HTTP reply from web server.\r\n"},
        // A status line beyond the reply text is cut to its 1,024 bytes.
        {"a very long status line", "HTTP/1.0 404 " + std::string(3000, 'x') + "\r\n\r\n",
         "HTTP/1.0 404 " + std::string(1023 - 13, 'x') + "\r\n"},
    };
    Control c;
    for (const FetchCase& k : cases) {
        SCOPED_TRACE(k.what);
        // A new server for each case, so seen() holds this case's request alone.
        PlainServer server(k.answer);
        EXPECT_EQ(c.command("FETCHURL " + server.url(kPath)), k.reply);
        std::vector<std::string> seen = server.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], "GET /" + kPath + " HTTP/1.0\r\nAccept: */*\r\n\r\n");
    }
}

TEST(FetchUrl, FailuresBeforeAnyAnswer) {
    Control c;
    // 0x6f is 111, ECONNREFUSED on Linux.
    EXPECT_EQ(c.command("FETCHURL http://127.0.0.1:" + std::to_string(free_port()) + "/x"),
              "500 Unable to connect to web server: Connection refused (0x6f)\r\n");
    std::string r = c.command("FETCHURL http://no-such-host.invalid:8080/x");
    // Just the start is compared, because the text after the colon comes from the resolver and may
    // vary.
    EXPECT_EQ(r.rfind("500 Unable to resolve host name 'no-such-host.invalid':", 0), 0u) << r;
    EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
    EXPECT_EQ(c.command("FETCHURL"), "400 USAGE: FETCHURL url\r\n");

    // A path that does not fit the request is refused before connecting.
    PlainServer server("HTTP/1.0 200 OK\r\n\r\n");
    r = c.command("FETCHURL " + server.url(std::string(300, 'p')));
    EXPECT_EQ(r.rfind("500 URL path too long for the request", 0), 0u) << r;
    EXPECT_TRUE(server.seen().empty());
}

TEST(FetchUrl, AShutdownRequestEndsTheWaitForASilentServer) {
    Control c;
    PlainServer server("", true);
    // The command below blocks this thread, so the stop event has to be set from another one.
    std::thread stopper([&c] {
        sleep_ms(200);
        event_set(c.stop);
    });
    double t0 = clock_now_ms();
    EXPECT_EQ(c.command("FETCHURL " + server.url(kPath)), "500 No recognizable HTTP reply from web server.\r\n");
    stopper.join();
    // The limit lies well below the 10000 the silent server waits before closing by itself, so
    // that close cannot be what ended the command in time.
    EXPECT_LT(clock_now_ms() - t0, 5000.0);
}

// ---- over the control connection of the program ---------------------------

TEST(DiagnosticsOverControl, PingAndFetchUrlAnswerTheManager) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client)) << client.result.err;
    int fd = connect_client(client);
    ASSERT_GE(fd, 0);
    PlainServer ok("HTTP/1.0 200 OK\r\n\r\n");
    PlainServer missing("HTTP/1.0 404 Not Found\r\n\r\n");

    EXPECT_EQ(send_command(fd, "PING 127.0.0.1"), "200 OK\r\n");
    EXPECT_EQ(send_command(fd, "PING no-such-host.invalid", "\r\n"), "404 Unable to resolve address: host not found\r\n");
    EXPECT_EQ(send_command(fd, "FETCHURL " + ok.url(kPath)), "200 OK\r\n");
    EXPECT_EQ(send_command(fd, "FETCHURL " + missing.url(kPath), "\r\n"), "HTTP/1.0 404 Not Found\r\n");
    // The connection still serves commands afterwards.
    EXPECT_EQ(send_command(fd, "RUN 60"), "200 OK\r\n");
    close(fd);
    EXPECT_EQ(stop_client(client), 0);
}

}  // namespace
