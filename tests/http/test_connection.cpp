// Connections of a load generator through http_execute: keep-alive over
// both HTTP versions, the probe of a kept connection, the repeated request,
// the SSL session policy, stopping, and the clean-up in the shutdown state.
#include "http_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "net.h"

namespace {

using namespace httptest;

const std::string kPath = "file_set/dir00003/class2_5";
const int kSize = 3000;
const std::string kFile = make_file(kPath, kSize);

// One operation as a load generator runs it.
int run(http_info* http, ClientState* cs, const std::string& url, int keepalive, int version = 11) {
    prepare(http, cs, kPath, kSize);
    return http_execute(http, 1, url.c_str(), "", keepalive, 0, -1, 1, version);
}

// A server that answers every request with the file.
Script serve_file() {
    return answer_all([](const std::string&, int) { return reply(kFile); });
}

// A fresh object that has done one operation against the server; nullptr
// (and the object released) when that operation failed.
http_info* after_one_operation(TlsServer& server, TestState& state, int keepalive) {
    http_info* http = http_method("srv");
    if (run(http, state.cs, server.url(kPath), keepalive) != 1) {
        http_free(http);
        return nullptr;
    }
    return http;
}

TEST(KeepAlive, Http11ConnectionCarriesItsRequestsThenANewSessionFollows) {
    TlsServer server(serve_file());
    TestState state;
    http_info* http = http_method("srv");
    std::string url = server.url(kPath);

    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(http, state.cs, url, 3), 1) << "request " << i + 1;
    EXPECT_EQ(server.seen_accepted(), 1);
    EXPECT_EQ(http->renegotiate, 2);
    EXPECT_EQ(http->handshakes, 1);

    // The used-up connection is followed by one with a new session; the
    // connection after that resumes it.
    ASSERT_EQ(run(http, state.cs, url, 0), 1);
    EXPECT_EQ(http->renegotiate, 0);
    EXPECT_EQ(http->last_handshake_resumed, 0);
    ASSERT_EQ(run(http, state.cs, url, 0), 1);
    EXPECT_EQ(http->last_handshake_resumed, 1);

    EXPECT_EQ(server.seen_accepted(), 3);
    EXPECT_EQ(server.seen_resumed(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(http->ssl_news, 1);
    EXPECT_EQ(http->handshakes, 3);
    EXPECT_EQ(server.seen_requests().size(), 5u);
    http_free(http);
}

struct Http10Case {
    const char* what;
    bool server_confirms;
    int connections_for_two_requests;
};

TEST(KeepAlive, Http10ConnectionIsKeptOnlyWhenTheServerConfirms) {
    const Http10Case cases[] = {
        {"Connection: Keep-Alive in the reply", true, 1},
        {"no confirmation: closed after each reply", false, 2},
    };
    for (const Http10Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(answer_all([&c](const std::string&, int) {
            return reply(kFile, c.server_confirms ? "Connection: Keep-Alive\r\n" : "");
        }));
        TestState state;
        LogCapture log(LOG_HTTP);
        http_info* http = http_method("srv");
        std::string url = server.url(kPath);
        ASSERT_EQ(run(http, state.cs, url, 5, 10), 1);
        EXPECT_EQ(http->connect, c.server_confirms ? 4 : 0);
        ASSERT_EQ(run(http, state.cs, url, 5, 10), 1);
        EXPECT_EQ(server.seen_accepted(), c.connections_for_two_requests);
        EXPECT_EQ(log.has("HTTPGetReply: Close HTTP/1.0 KA as per response\n"), !c.server_confirms);
        // A keep-alive connection that ended early does not renew the session.
        EXPECT_EQ(http->renegotiate, 0);
        if (!c.server_confirms) {
            EXPECT_EQ(server.seen_resumed(), (std::vector<bool>{false, true}));
        }
        http_free(http);
    }
}

TEST(KeepAlive, ConnectionCloseInTheReplyEndsTheConnection) {
    TlsServer server(answer_all([](const std::string&, int) { return reply(kFile, "Connection: close\r\n"); }));
    TestState state;
    http_info* http = http_method("srv");
    std::string url = server.url(kPath);
    ASSERT_EQ(run(http, state.cs, url, 4), 1);
    EXPECT_EQ(http->connect, 0);
    ASSERT_EQ(run(http, state.cs, url, 4), 1);
    EXPECT_EQ(server.seen_accepted(), 2);
    EXPECT_EQ(server.seen_resumed(), (std::vector<bool>{false, true}));
    http_free(http);
}

TEST(KeepAlive, ProbeFindsAConnectionTheServerClosedBetweenOperations) {
    // The first connection answers one request and is then closed by the
    // server; later ones behave.  Closed with a plain TCP close, the probe
    // finds the end of the stream.  Closed with the close alert first, as a
    // server whose keep-alive time-out is shorter than the pause between
    // two requests does, the probe finds the alert and the end of the
    // stream behind it.  Either way the next operation succeeds on a new
    // connection, its request sent once.  After the close alert that
    // connection resumes the session: nothing of the alert was taken from
    // the stream, so no broken record made the session unusable.  (After a
    // plain close the server itself has dropped the session.)
    const struct {
        const char* what;
        TlsConn::Close how;
        bool resumes;
    } closes[] = {
        {"plain close", TlsConn::PLAIN_CLOSE, false},
        {"close alert", TlsConn::CLOSE_NOTIFY, true},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.what);
        TlsServer server([&c](TlsServer& s, TlsConn& conn, int index) {
            for (;;) {
                if (s.take_request(conn).empty()) return;
                if (!conn.write(reply(kFile))) return;
                if (index == 0) {
                    conn.close_mode = c.how;
                    return;
                }
            }
        });
        TestState state;
        LogCapture log(LOG_HTTP);
        http_info* http = http_method("srv");
        std::string url = server.url(kPath);
        ASSERT_EQ(run(http, state.cs, url, 3), 1);
        EXPECT_EQ(http->connect, 2);
        ASSERT_TRUE(server.wait_closed(1));
        EXPECT_EQ(run(http, state.cs, url, 3), 1) << log.text();
        EXPECT_TRUE(log.has("HTTPDoConnect(): server closed socket?\n")) << log.text();
        EXPECT_FALSE(log.has("early data")) << log.text();
        EXPECT_EQ(server.seen_accepted(), 2);
        EXPECT_EQ(server.seen_requests().size(), 2u);  // nothing sent twice
        EXPECT_EQ(server.seen_resumed(), (std::vector<bool>{false, c.resumes}));
        EXPECT_EQ(http->connect, 2);
        http_free(http);
    }
}

TEST(KeepAlive, RequestIsRepeatedWhenTheServerClosesWithoutAnswering) {
    // The server drops the first connection after reading its request: with
    // a plain close (end of stream) or with a reset (ECONNRESET).
    struct Case {
        const char* what;
        TlsConn::Close how;
        const char* null_status_line;
    } drops[] = {
        {"plain close", TlsConn::PLAIN_CLOSE, "HTTPGetReply: null status line (0)\n"},
        {"reset", TlsConn::RESET, "HTTPGetReply: null status line (104)\n"},
    };
    for (const Case& d : drops) {
        for (int keepalive : {3, 0}) {
            SCOPED_TRACE(std::string(d.what) + ", keepalive " + std::to_string(keepalive));
            TlsServer server([&d](TlsServer& s, TlsConn& conn, int index) {
                if (index == 0) {
                    s.take_request(conn);
                    conn.close_mode = d.how;
                    return;
                }
                serve_file()(s, conn, index);
            });
            TestState state;
            LogCapture log(LOG_HTTP);
            http_info* http = http_method("srv");
            std::string url = server.url(kPath);
            int r = run(http, state.cs, url, keepalive);
            std::vector<std::string> seen = server.seen_requests();
            if (keepalive) {
                EXPECT_EQ(r, 1) << log.text();
                EXPECT_TRUE(log.has("HTTPGetReply: server closed Keep-Alive connection, opening a new one.\n"));
                ASSERT_EQ(seen.size(), 2u);
                EXPECT_EQ(seen[0], seen[1]);
            } else {
                // Without keep-alive a missing status line is a failure.
                EXPECT_EQ(r, -1);
                EXPECT_TRUE(log.has(d.null_status_line)) << log.text();
                EXPECT_EQ(seen.size(), 1u);
            }
            http_free(http);
        }
    }
}

TEST(SslFailures, AFailedReadOrWriteNamesItsCallAndEndsTheConnection) {
    // Bytes that are no SSL record where the reply should be: both tries of
    // the read fail.
    {
        TlsServer server([](TlsServer& s, TlsConn& conn, int) {
            s.take_request(conn);
            const char junk[] = "HTTP/1.1 200 OK\r\n\r\n";
            ASSERT_GT(::write(conn.fd, junk, sizeof junk - 1), 0);
            conn.close_mode = TlsConn::PLAIN_CLOSE;
        });
        TestState state;
        LogCapture log;
        http_info* http = http_method("srv");
        EXPECT_EQ(run(http, state.cs, server.url(kPath), 0), -1);
        EXPECT_TRUE(log.has("read_from_ssl: SSL_ERROR_SSL: status = -1, error = 1, error:")) << log.text();
        EXPECT_TRUE(log.has("HTTPGetReply: null status line (")) << log.text();
        http_free(http);
    }
    // A kept connection that the server has reset: the probe reads the
    // reset as early data and reuses the connection, and the request's
    // write fails.  The connection is not used again.
    {
        TlsServer server([](TlsServer& s, TlsConn& conn, int index) {
            if (s.take_request(conn).empty()) return;
            conn.write(reply(kFile));
            if (index == 0) conn.close_mode = TlsConn::RESET;
            else serve_file()(s, conn, index);
        });
        TestState state;
        LogCapture log(LOG_HTTP);
        http_info* http = http_method("srv");
        std::string url = server.url(kPath);
        ASSERT_EQ(run(http, state.cs, url, 3), 1);
        ASSERT_TRUE(server.wait_closed(1));
        // The reset has arrived once the kept socket turns readable (the
        // poll consumes nothing).
        pollfd arrived{http->sockfd, POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 10000), 1);
        EXPECT_EQ(run(http, state.cs, url, 3), -1);
        EXPECT_TRUE(log.has("HTTPDoConnect(): error: early data on connection\n")) << log.text();
        EXPECT_TRUE(log.has("HTSendRequest: SSL_ERROR_SYSCALL: status = -1, error = 5, ")) << log.text();
        EXPECT_EQ(http->connect, 0);
        EXPECT_EQ(run(http, state.cs, url, 3), 1);  // on a new connection
        EXPECT_EQ(server.seen_accepted(), 2);
        http_free(http);
    }
}

TEST(SessionPolicy, ThreeConnectionsWithoutKeepAliveShareOneSslObject) {
    TlsServer server(serve_file());
    TestState state;
    http_info* http = http_method("srv");
    std::string url = server.url(kPath);
    EXPECT_EQ(http->ctx_initd, 1);
    EXPECT_EQ(http->session_cntrl, 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(run(http, state.cs, url, 0), 1);
        EXPECT_EQ(http->ctx_initd, 1 + i);
        EXPECT_EQ(http->session_cntrl, i);
        EXPECT_EQ(http->last_handshake_resumed, i > 1 ? 1 : 0) << "connection " << i;
        EXPECT_EQ(http->renegotiate, 0);
    }
    EXPECT_EQ(http->ssl_news, 1);
    EXPECT_EQ(http->handshakes, 3);
    EXPECT_EQ(server.seen_resumed(), (std::vector<bool>{false, true, true}));
    http_free(http);
}

// The same policy against an independent SSL 3.0 server: openssl s_server
// serving the file from a folder (it closes after every reply).
TEST(SessionPolicy, ResumesWithOpensslServer) {
    std::string dir = make_temp_dir("http-sserver");
    std::string error;
    ASSERT_TRUE(make_test_certificate(dir, &error)) << error;
    ASSERT_EQ(system(("mkdir -p '" + dir + "/file_set/dir00003'").c_str()), 0);
    write_file(dir + "/" + kPath, kFile);
    Ssl3Server sserver = start_ssl3_server(dir);
    ASSERT_NE(sserver.port, 0);
    ensure_client_ssl();
    TestState state;
    http_info* http = http_method("srv");
    std::string url = "https://127.0.0.1:" + std::to_string(sserver.port) + "/" + kPath;
    std::vector<int> resumed;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(http, state.cs, url, 0, 10), 1);
        resumed.push_back(http->last_handshake_resumed);
    }
    EXPECT_EQ(resumed, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(http->ssl_news, 1);
    EXPECT_EQ(http->handshakes, 3);
    http_free(http);
    stop_ssl3_server(&sserver);
    remove_tree(dir);
}

// A port that refuses connections.
int refused_port() { return free_port(); }

TEST(Stopping, RefusedConnectionsGiveUpAfterTheBoundedAttempts) {
    TestState state;
    LogCapture log;
    http_info* http = http_method("srv");
    std::string url = "https://127.0.0.1:" + std::to_string(refused_port()) + "/" + kPath;
    double t0 = clock_now_ms();
    EXPECT_EQ(run(http, state.cs, url, 0), -1);
    double elapsed = clock_now_ms() - t0;
    EXPECT_EQ(log.count("HTDoConnect: Can't connect (111)\n"), 10u) << log.text();
    EXPECT_TRUE(log.has("after 10 attempts without a reply\n"));
    EXPECT_GE(elapsed, 9 * 100.0 - 20.0);  // a pause after each failed attempt
    EXPECT_EQ(http->connect, 0);
    EXPECT_EQ(http->ssl_news, 0);
    http_free(http);
}

// The two ways a connection waits for its server: non-blocking sockets
// polled beside the stop event (no watch), or sockets that block in their
// calls, held in a watch that the stop ends as stop_generators does.
const bool kWaitings[] = {false, true};

const char* waiting_name(bool watched) { return watched ? "blocking sockets in a watch" : "non-blocking sockets"; }

// Signals the state's stop event after ms milliseconds (0: at once, before
// the constructor returns), then ends what the watch holds, if one is given.
struct DelayedStop {
    std::thread thread;
    static void stop(Event* e, SocketWatch* watch) {
        event_set(e);
        socket_watch_end(watch);
    }
    DelayedStop(Event* e, int ms, SocketWatch* watch) {
        if (ms == 0) {
            stop(e, watch);
            return;
        }
        thread = std::thread([e, ms, watch] {
            sleep_ms(ms);
            stop(e, watch);
        });
    }
    ~DelayedStop() {
        if (thread.joinable()) thread.join();
    }
};

// A connection record that waits in one of the two ways, released at the
// end of its scope.
struct WaitingConnection {
    SocketWatch watch{};
    http_info* http;
    explicit WaitingConnection(bool watched) : http(http_method("srv")) {
        if (watched) http->watch = &watch;
    }
    ~WaitingConnection() { http_free(http); }
};

// The test file's URL on a loopback port.
std::string loopback_url(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/" + kPath; }

// One operation that a stop ends after stop_ms (as DelayedStop; with
// ends_socket false the stop's shutdown of a watched socket came too early
// and ended nothing); how long it took, in ms.
double run_until_stopped(http_info* http, TestState& state, const std::string& url, int keepalive, int stop_ms,
                         bool ends_socket = true) {
    double t0 = clock_now_ms();
    {
        DelayedStop stop(state.cs->stop_event, stop_ms, ends_socket ? http->watch : nullptr);
        EXPECT_EQ(run(http, state.cs, url, keepalive), -1);
    }
    return clock_now_ms() - t0;
}

TEST(Stopping, AGeneratorToldToStopWhileRefusedReturnsPromptly) {
    for (bool watched : kWaitings) {
        SCOPED_TRACE(waiting_name(watched));
        TestState state;
        LogCapture log;
        WaitingConnection connection(watched);
        http_info* http = connection.http;
        std::string url = loopback_url(refused_port());
        double elapsed = run_until_stopped(http, state, url, 0, 150);
        EXPECT_LT(elapsed, 2000.0);
        EXPECT_FALSE(log.has("attempts without a reply")) << log.text();
    }
}

// A stop that comes while the generator waits for the reply, or before the
// operation begins (on a new connection, and on a kept one): the operation
// ends at once and quietly.  The server reads the request and answers
// nothing until the client goes away; with keep-alive it answers the first
// request of its connection.
TEST(Stopping, AGeneratorWaitingForASilentServerStopsQuietly) {
    struct Case {
        const char* name;
        int stop_ms;    // 0: before the operation
        int keepalive;  // the stopped operation's connection was kept from one before
    };
    const Case cases[] = {
        {"while waiting for the reply", 300, 0},
        {"before a new connection", 0, 0},
        {"before a request on a kept connection", 0, 3},
    };
    for (bool watched : kWaitings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(waiting_name(watched)) + ", stop " + c.name);
            const bool answers_first = c.keepalive != 0;
            TlsServer server([answers_first](TlsServer& s, TlsConn& conn, int) {
                s.take_request(conn);
                if (answers_first) {
                    if (!conn.write(reply(kFile))) return;
                    s.take_request(conn);
                }
                conn.wait_client_close();
            });
            TestState state;
            WaitingConnection connection(watched);
            http_info* http = connection.http;
            std::string url = server.url(kPath);
            if (c.keepalive) {
                ASSERT_EQ(run(http, state.cs, url, c.keepalive), 1);
            }
            LogCapture log;
            double elapsed = run_until_stopped(http, state, url, c.keepalive, c.stop_ms);
            EXPECT_LT(elapsed, 3000.0);
            // A stopped read fails quietly; a connection the stop shut down
            // gets no close alert, which could only fail.
            EXPECT_FALSE(log.has("HTTPGetReply:")) << log.text();
            EXPECT_FALSE(log.has("HTTPCleanup:")) << log.text();
            EXPECT_EQ(log.text(), "");
        }
    }
}

// A loopback socket that listens and never accepts; -1 when it cannot be
// made.  *address is where it listens.
int never_accepting_listener(int backlog, sockaddr_in* address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr*)&a, &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *address = a;
    return fd;
}

TEST(Stopping, AHandshakeThatNeverCompletesIsStoppable) {
    // The TCP connection is made from the backlog, the server hello never
    // comes.
    sockaddr_in a{};
    int fd = never_accepting_listener(4, &a);
    ASSERT_GE(fd, 0);
    ensure_client_ssl();
    for (bool watched : kWaitings) {
        SCOPED_TRACE(waiting_name(watched));
        TestState state;
        LogCapture log;
        WaitingConnection connection(watched);
        http_info* http = connection.http;
        std::string url = loopback_url(ntohs(a.sin_port));
        double elapsed = run_until_stopped(http, state, url, 0, 300);
        EXPECT_LT(elapsed, 3000.0);
        EXPECT_EQ(http->handshakes, 1);
        EXPECT_EQ(http->failure, HT_FAIL_HANDSHAKE);
        EXPECT_EQ(log.text(), "");
    }
    close(fd);
}

TEST(Stopping, AConnectStillUnderWayIsWaitedForAndStoppable) {
    // The listener's queue filled by connections of the test's own: the
    // kernel drops the client's SYN, so the connection is still being made
    // when connect returns (or, blocking, while it waits), and stays so.
    sockaddr_in a{};
    int fd = never_accepting_listener(0, &a);
    ASSERT_GE(fd, 0);
    std::vector<int> fillers;
    for (;;) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, (sockaddr*)&a, sizeof a);
        pollfd p = {f, POLLOUT, 0};
        bool made = poll(&p, 1, 200) == 1;
        fillers.push_back(f);
        if (!made || fillers.size() >= 8) break;
    }
    ASSERT_LT(fillers.size(), 8u) << "the listen queue did not fill";

    // A watched socket's connect is waited for beside the stop event too: a
    // stop whose shutdown came before the connect began (the third case)
    // still ends it.
    const std::pair<bool, bool> cases[] = {{false, false}, {true, true}, {true, false}};
    for (auto [watched, ends_socket] : cases) {
        SCOPED_TRACE(std::string(waiting_name(watched)) + (ends_socket ? "" : ", the shutdown too early"));
        TestState state;
        LogCapture log(LOG_HTTP);
        WaitingConnection connection(watched);
        http_info* http = connection.http;
        std::string url = loopback_url(ntohs(a.sin_port));
        double elapsed = run_until_stopped(http, state, url, 0, 300, ends_socket);
        EXPECT_GE(elapsed, 300.0 - 20.0) << "the connect under way was not waited for";
        EXPECT_LT(elapsed, 3000.0);
        EXPECT_TRUE(log.has("HTDoConnect: connection attempt ended by a stop request\n")) << log.text();
        EXPECT_FALSE(log.has("Can't connect")) << log.text();
        EXPECT_EQ(http->connections_opened, 0u);
    }
    for (int f : fillers) close(f);
    close(fd);
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The clean-up cases: a server that answers with the file and a connection
// record, in this order of construction.
struct Cleanup : ::testing::Test {
    TlsServer server{serve_file()};
    TestState state;
    http_info* after_one(int keepalive) { return after_one_operation(server, state, keepalive); }
};

TEST_F(Cleanup, KeptConnectionStaysOpenOutsideTheShutdownState) {
    http_info* http = after_one(3);
    ASSERT_NE(http, nullptr);
    int fd = http->sockfd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HTTPCleanup(http), 1);
    EXPECT_EQ(http->connect, 2);
    EXPECT_TRUE(fd_open(fd));
    http_free(http);
}

// A kept connection whose operation ended well although a stop shut its
// socket down (the reply had arrived whole before) is not kept: kept, its
// close alert would fail later, with an error line, on the dead socket.
TEST_F(Cleanup, AKeptConnectionTheStopShutDownIsNotKept) {
    http_info* http = after_one(3);
    ASSERT_NE(http, nullptr);
    ASSERT_GT(http->connect, 0);
    SocketWatch watch{};
    http->watch = &watch;
    LogCapture log;
    socket_watch_hold(&watch, http->sockfd);  // as the operation held it
    socket_watch_end(&watch);
    HTTPCleanup(http);
    EXPECT_EQ(http->connect, 0);
    http_free(http);
    EXPECT_EQ(log.text(), "");
}

TEST_F(Cleanup, ShutdownStateClosesTheSocketOnceAndOnlyOnce) {
    http_info* http = after_one(3);
    ASSERT_NE(http, nullptr);
    int fd = http->sockfd;
    ASSERT_GE(fd, 0);

    state.cs->run_state = CS_SHUTDOWN;
    EXPECT_EQ(HTTPCleanup(http), 1);  // kept, but its socket is closed now
    EXPECT_EQ(http->connect, 2);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(server.wait_closed(1));

    // The number is free again and will be reused; releasing the object must
    // not close whatever carries it now.
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reused, 0);
    http_free(http);
    EXPECT_TRUE(fd_open(reused));
    close(reused);
}

TEST_F(Cleanup, ShutdownStateClosesAConnectionThatWasNotKept) {
    http_info* http = after_one(0);
    ASSERT_NE(http, nullptr);
    int fd = http->sockfd;
    ASSERT_TRUE(fd_open(fd));  // held by the SSL object until the next connection
    state.cs->run_state = CS_SHUTDOWN;
    LogCapture log(LOG_HTTP);
    EXPECT_EQ(HTTPCleanup(http), 0);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(log.has("HTTPCleanup: STATE=6, Connect=0\n")) << log.text();
    EXPECT_TRUE(log.has("HTTPClose: fd=" + std::to_string(fd) + "\n")) << log.text();
    http_free(http);
}

TEST(ConnectionOptions, AbortiveCloseSetsALingerOfZeroOnlyWhenAsked) {
    TlsServer server(serve_file());
    TestState state;
    for (int abortive : {0, 1}) {
        http_info* http = http_method("srv");
        prepare(http, state.cs, kPath, kSize);
        std::string url = server.url(kPath);
        ASSERT_EQ(http_execute(http, 1, url.c_str(), "", 0, abortive, -1, 1, 11), 1);
        linger l{};
        socklen_t len = sizeof l;
        ASSERT_EQ(getsockopt(http->sockfd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
        EXPECT_EQ(l.l_onoff, abortive) << "abortive_close " << abortive;
        EXPECT_EQ(l.l_linger, 0);
        int nodelay = 0;
        len = sizeof nodelay;
        ASSERT_EQ(getsockopt(http->sockfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_EQ(nodelay, 1);
        http_free(http);
    }
}

TEST(ConnectionOptions, PortOfTheUrlOr443) {
    ensure_client_ssl();
    TestState state;
    struct Case {
        const char* url;
        const char* host;
        int port;
    } cases[] = {
        {"https://127.0.0.1/x", "127.0.0.1", 443},
        {"https://127.0.0.1:0/x", "127.0.0.1", 443},
        {"https://127.0.0.1:abc/x", "127.0.0.1", 443},
        {"https://127.0.0.1:8443/x", "127.0.0.1", 8443},
        {"https://127.0.0.1:8443/other/path", "127.0.0.1", 8443},
        {"https://127.0.0.1:8443#frag/x", "127.0.0.1", 8443},
        {"https://127.0.0.1:8443", "127.0.0.1", 8443},
        // Beginning like the URL before them, with more host or port text.
        {"https://127.0.0.1:84430/x", "127.0.0.1", 84430},
        {"https://127.0.0.1:8443/x", "127.0.0.1", 8443},
        {"https://127.0.0.10:8443/x", "127.0.0.10", 8443},
        {"https://127.0.0.1:844/x", "127.0.0.1", 844},
        {"https://127.0.0.1:8443/x", "127.0.0.1", 8443},
        {"http://127.0.0.1:8443/x", "127.0.0.1", 8443},
    };
    // Told to stop at once: the attempt ends before anything is exchanged,
    // whatever listens on those ports.  Each URL on a new object, then all
    // of them in turn on one object, as a generator makes them.
    event_set(state.cs->stop_event);
    http_info* shared = http_method("srv");
    for (bool one_object : {false, true}) {
        for (const Case& c : cases) {
            LogCapture log(LOG_HTTP);
            http_info* http = one_object ? shared : http_method("srv");
            http->request->url = c.url;
            http->request->run = &state.cs->http_view;
            HTDoConnect(http);
            const std::string host_port = std::string(c.url).substr(std::string(c.url).find("//") + 2);
            EXPECT_TRUE(log.has("HTDoConnect: host_port = " + host_port.substr(0, host_port.find_first_of("/#")) +
                                "\n"))
                << c.url << (one_object ? " (one object)" : "") << "\n" << log.text();
            EXPECT_TRUE(log.has(std::string("HTDoConnect: host = ") + c.host + " port = " + std::to_string(c.port) +
                                "\n"))
                << c.url << (one_object ? " (one object)" : "") << "\n" << log.text();
            http->connect = 0;
            if (!one_object) http_free(http);
        }
    }
    http_free(shared);
}

// One generator's URLs that alternate between two servers: each request
// reaches the server its URL names.
TEST(ConnectionOptions, EachUrlReachesItsOwnServer) {
    TlsServer first(serve_file());
    TlsServer second(serve_file());
    TestState state;
    http_info* http = http_method("srv");
    const std::string to_first = first.url(kPath), to_second = second.url(kPath);
    const std::string sequence[] = {to_first, to_first, to_second, to_first, to_second, to_second};
    int expected_first = 0, expected_second = 0;
    for (const std::string& url : sequence) {
        prepare(http, state.cs, kPath, kSize);
        ASSERT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 11), 1) << url;
        (url == to_first ? expected_first : expected_second) += 1;
        EXPECT_EQ((int)first.seen_requests().size(), expected_first) << url;
        EXPECT_EQ((int)second.seen_requests().size(), expected_second) << url;
    }
    http_free(http);
}

TEST(HttpObject, FreeingAnUnusedObjectTouchesNoSocket) {
    ensure_client_ssl();
    // A zero-filled record would name descriptor 0 as its socket.
    if (!fd_open(0)) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    http_info* http = http_method(nullptr);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->connect, 0);
    EXPECT_EQ(http->ctx_initd, 1);
    EXPECT_EQ(http->ctx, ssl_client_ctx);
    EXPECT_EQ(http->ssl, nullptr);
    EXPECT_EQ(http->sockfd, -1);
    http_free(http);
    EXPECT_TRUE(fd_open(0));
    http_free(nullptr);
}

}  // namespace
