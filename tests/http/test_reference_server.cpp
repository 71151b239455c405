// The HTTP client against the reference web server of the benchmark: every
// request kind as its access log records it, every fault it injects, keep-
// alive over both HTTP versions, and FETCHURL on its plain port.
#include "http_test_support.h"

#include <sstream>

#include "../webserver/webserver_harness.h"
#include "client_state.h"
#include "diagnostics.h"

#ifdef KESTRANE_WEBSERVER_PATH

namespace {

using namespace httptest;

// One record of the server's access log.
struct Logged {
    // The server's number for the connection; equal numbers show that two requests shared one.
    int conn;
    std::string bytes;
};

// A record is a header line followed by as many raw bytes as the header says. Going by that count,
// not by line ends, keeps requests intact that contain line breaks themselves: a POST record runs
// through its header lines, the empty line and the body.
std::vector<Logged> parse_access_log(const std::string& text) {
    std::vector<Logged> out;
    size_t at = 0;
    while ((at = text.find("=== request ", at)) != std::string::npos) {
        size_t eol = text.find('\n', at);
        // The log is read while the server may be writing to it. A header without its line end, or
        // a request shorter than its count, ends the parse; the complete records before it are
        // returned and a later read finds the rest.
        if (eol == std::string::npos) break;
        unsigned long long n = 0, conn = 0, bytes = 0;
        int tls = 0;
        if (sscanf(text.c_str() + at, "=== request %llu conn %llu tls %d bytes %llu", &n, &conn, &tls, &bytes) != 4) {
            break;
        }
        if (eol + 1 + bytes > text.size()) break;
        out.push_back({(int)conn, text.substr(eol + 1, (size_t)bytes)});
        // The search goes on behind the request's bytes, so text inside a request cannot be taken
        // for a header.
        at = eol + 1 + (size_t)bytes;
    }
    return out;
}

// One server process and one access log serve all tests of the suite. A test that checks the log
// therefore notes how many records it holds beforehand and looks only at those that follow.
class ReferenceServer : public ::testing::Test {
protected:
    static std::string dir;
    static ChildProcess server;
    static int port;
    static int http_port;

    static void SetUpTestSuite() {
        ensure_client_ssl();
        dir = make_temp_dir("http-ref");
        // Port 0 lets the system choose free ports, so runs side by side do not collide; the
        // numbers chosen are read from the server's output below.
        server = start_program({KESTRANE_WEBSERVER_PATH, "--port", "0", "--http-port", "0", "--dirs", "20",
                                "--expired", "10,100", "--key-bits", "1024", "--threads", "2", "--trickle",
                                "500,20", "--access-log", dir + "/access.log"});
        // Waits up to 200 times 50 ms, ten seconds in all, and reads the output from its start on
        // each pass. Running out of time is not reported here: the ports stay 0 and SetUp fails
        // each test.
        for (int i = 0; i < 200 && http_port == 0; ++i) {
            usleep(50 * 1000);
            std::istringstream out(read_file(server.out_path));
            std::string line;
            while (std::getline(out, line)) {
                int p = 0;
                // Both ports are announced with "listening on"; only the "(http)" mark tells the
                // plain port from the TLS one, so it is looked for first.
                if (line.find("(http)") != std::string::npos) {
                    if (sscanf(line.c_str(), "listening on %d", &p) == 1) http_port = p;
                } else if (sscanf(line.c_str(), "listening on %d", &p) == 1) {
                    port = p;
                }
            }
        }
    }
    static void TearDownTestSuite() {
        // The server is stopped and waited for before its directory goes, since its access log
        // lies there.
        kill_program(server, SIGTERM);
        wait_program(server, 10000);
        remove_tree(dir);
    }
    void SetUp() override { ASSERT_TRUE(port > 0 && http_port > 0) << "the reference server did not start"; }

    // target must begin with a slash; kPath has none, so callers put one in front.
    static std::string url(const std::string& target) { return "https://127.0.0.1:" + std::to_string(port) + target; }
    static std::vector<Logged> logged() { return parse_access_log(read_file(dir + "/access.log")); }

    // Waits until the access log holds at least n records.
    static std::vector<Logged> logged_at_least(size_t n) {
        // A record may appear only after the client has its reply, hence up to 200 tries 10 ms
        // apart. On a time-out it returns what is there, and the callers' check of the exact size
        // reports the shortfall.
        std::vector<Logged> l;
        for (int i = 0; i < 200; ++i) {
            l = logged();
            if (l.size() >= n) break;
            usleep(10 * 1000);
        }
        return l;
    }
};

std::string ReferenceServer::dir;
ChildProcess ReferenceServer::server;
// 0 means not known yet, both to the start-up loop and to SetUp.
int ReferenceServer::port = 0;
int ReferenceServer::http_port = 0;

// The expired ranges that the server's "--expired 10,100" stands for, as
// the client's workload holds them.
void expired_10_100(ClientState* cs) {
    // The option names two starts and the client holds three ranges, so the last one is given
    // twice. Each runs from its start to 24 above it: 10 to 34, 100 to 124.
    const int32_t low[3] = {10, 100, 100};
    const int32_t high[3] = {34, 124, 124};
    for (int a = 0; a < 3; ++a) {
        cs->load.expired_low[a] = low[a];
        cs->load.expired_high[a] = high[a];
    }
}

// Without a leading slash, the form in which the client compares the file name in a reply, as the
// "bad url name" line further down shows.
const std::string kPath = "file_set/dir00001/class1_3";  // 4,096 bytes
const int kSize = 4096;

// One request and the exact bytes the server must have received for it. method is 1 for GET and 3
// for POST; target is what goes into the URL, while the file expected in the reply is always
// kPath.
struct Kind {
    const char* what;
    int method;
    int dynamic;
    int user_id;
    const char* target;
    const char* post_body;
    int version;
    int keepalive;
    const char* expected;
};

TEST_F(ReferenceServer, EveryRequestKindIsAcceptedAndLoggedAsSent) {
    // The rows with version 11 expect HTTP/1.0 in the request line as well; keepalive is 0 in all
    // of them. The Content-Length of 54 is the length of the POST body shown, which follows the
    // empty line with nothing after it.
    const Kind kinds[] = {
        {"static GET", 1, 0, 0, "/file_set/dir00001/class1_3", "", 10, 0,
         "GET /file_set/dir00001/class1_3 HTTP/1.0\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
        {"dynamic GET", 1, 1, 0, "/isapi/get.dll?file_set/dir00001/class1_3", "", 11, 0,
         "GET /isapi/get.dll?file_set/dir00001/class1_3 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Accept: */*\r\nHost: srv\r\n\r\n"},
        {"CGI GET", 1, 4, 0, "/cgi-bin/get.cgi?file_set/dir00001/class1_3", "", 11, 0,
         "GET /cgi-bin/get.cgi?file_set/dir00001/class1_3 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Accept: */*\r\nHost: srv\r\n\r\n"},
        {"cookie GET", 1, 3, 10003, "/isapi/cookie.dll?file_set/dir00001/class1_3", "", 10, 0,
         "GET /isapi/cookie.dll?file_set/dir00001/class1_3 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Cookie: my_cookie=user_id=10003&last_ad=3\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
        {"POST", 3, 2, 10003, "/cgi-bin/post.cgi", "urlroot=/file_set&dir=00001&class=1&num=3&client=10003", 11, 0,
         "POST /cgi-bin/post.cgi HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Cookie: my_cookie=user_id=10003&last_ad=3\r\nContent-type: application/x-www-form-urlencoded\r\n"
         "Accept: */*\r\nHost: srv\r\nContent-Length: 54\r\n\r\n"
         "urlroot=/file_set&dir=00001&class=1&num=3&client=10003"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        TestState state;
        expired_10_100(state.cs);
        LogCapture log;
        size_t before = logged().size();
        http_info* http = http_method("srv");
        prepare(http, state.cs, kPath, kSize, k.dynamic, k.user_id);
        std::string u = url(k.target);
        EXPECT_EQ(http_execute(http, k.method, u.c_str(), k.post_body, k.keepalive, 0, -1, 1, k.version), 1)
            << log.text();
        std::vector<Logged> l = logged_at_least(before + 1);
        // Exactly one new record: a request sent twice would show here, and back() below is sure
        // to be this request.
        ASSERT_EQ(l.size(), before + 1);
        EXPECT_EQ(l.back().bytes, k.expected);
        http_free(http);
    }
}

struct FaultCase {
    const char* fault;
    int method;
    int dynamic;
    int user_id;
    // The marker sits in the URL, or for a POST in the body, while prepare is given the plain
    // kPath. The client thus checks a spoilt reply against the file it really wanted.
    const char* target;      // the fault marker is part of it
    const char* post_body;
    int result;
    // Part of the line the client must log, or null when the request must succeed. Some texts stop
    // early, as at "got ", where the rest varies.
    const char* error_line;  // for a failure
};

TEST_F(ReferenceServer, InjectedFaultsAreFoundOrToleratedAsTheyShouldBe) {
    // The range faults lie one step outside what is allowed, so they test the limit itself: ad id
    // 361 against 0..360, weight 76 against 75, size 4,097 against 4,096.
    const FaultCase cases[] = {
        {"size_line", 1, 0, 0, "/fault=size_line/file_set/dir00001/class1_3", "", -1,
         "HTTPGetReply: bad file size: expected=4096, returned=4097\n"},
        {"path", 1, 0, 0, "/fault=path/file_set/dir00001/class1_3", "", -1,
         "HTTPGetReply: bad url name: requested=file_set/dir00001/class1_3, returned=file_set/dir00001/class1_4\n"},
        {"signature", 1, 0, 0, "/fault=signature/file_set/dir00001/class1_3", "", -1, "HTTPGetReply: mismatch 'f' (102) != "},
        {"short", 1, 0, 0, "/fault=short/file_set/dir00001/class1_3", "", -1, "HTTPGetReply: got "},
        {"long", 1, 0, 0, "/fault=long/file_set/dir00001/class1_3", "", -1, "HTTPGetReply: got 4196, expected 4096\n"},
        {"not_found", 1, 0, 0, "/fault=not_found/file_set/dir00001/class1_3", "", -1, "HTTPGetReply: Status 404 for URL '"},
        {"reset", 1, 0, 0, "/fault=reset/file_set/dir00001/class1_3", "", -1, "HTTPGetReply: got "},
        {"no_my_cookie", 3, 2, 10003, "/cgi-bin/post.cgi",
         "urlroot=/file_set&dir=00001&class=1&num=3&client=10003&fault=no_my_cookie", -1,
         "HTTPGetReply: Post failed to return my_cookie header\n"},
        {"bad_my_cookie", 3, 2, 10003, "/cgi-bin/post.cgi",
         "urlroot=/file_set&dir=00001&class=1&num=3&client=10003&fault=bad_my_cookie", -1,
         "HTTPGetReply: Bad my_cookie value:10004, expected=10003\n"},
        {"no_found_cookie", 1, 3, 10003, "/isapi/cookie.dll?fault=no_found_cookie/file_set/dir00001/class1_3", "", -1,
         "HTTPGetReply: Get for URL_DYNAMIC_COOKIE failed to return found_cookie header\n"},
        {"ad_id_range", 1, 3, 10003, "/isapi/cookie.dll?fault=ad_id_range/file_set/dir00001/class1_3", "", -1,
         "HTTPGetReply: Ad_id in found_cookie not in range: got 361 expected between 0..360\n"},
        {"ad_weight_range", 1, 3, 10003, "/isapi/cookie.dll?fault=ad_weight_range/file_set/dir00001/class1_3", "", -1,
         "HTTPGetReply: Ad_weight in found_cookie not in range: got 76 expected 75 or under\n"},
        {"expired_flag", 1, 3, 10003, "/isapi/cookie.dll?fault=expired_flag/file_set/dir00001/class1_3", "", -1,
         "Expired Ad for "},
        // Faults a correct client rides out.
        {"continue", 1, 0, 0, "/fault=continue/file_set/dir00001/class1_3", "", 1, nullptr},
        {"no_length", 1, 0, 0, "/fault=no_length/file_set/dir00001/class1_3", "", 1, nullptr},
        {"conn_close", 1, 0, 0, "/fault=conn_close/file_set/dir00001/class1_3", "", 1, nullptr},
        {"trickle", 1, 0, 0, "/fault=trickle/file_set/dir00001/class1_3", "", 1, nullptr},
        {"cookie GET, no fault", 1, 3, 10003, "/isapi/cookie.dll?file_set/dir00001/class1_3", "", 1, nullptr},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        TestState state;
        // Client and server must hold the same expired ranges: one case wants an expired ad
        // noticed, and the cookie GET without a fault must pass.
        expired_10_100(state.cs);
        LogCapture log;
        http_info* http = http_method("srv");
        prepare(http, state.cs, kPath, kSize, c.dynamic, c.user_id);
        std::string u = url(c.target);
        EXPECT_EQ(http_execute(http, c.method, u.c_str(), c.post_body, 0, 0, -1, 1, 11), c.result) << log.text();
        if (c.error_line) {
            EXPECT_TRUE(log.has(c.error_line)) << log.text();
        } else {
            // A result of 1 is not enough for a tolerated fault; the reply check must not have
            // complained on the way either.
            EXPECT_FALSE(log.has("HTTPGetReply:")) << log.text();
        }
        http_free(http);
    }
}

TEST_F(ReferenceServer, KeepAliveOverBothVersionsWithTheSessionPolicy) {
    for (int version : {10, 11}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TestState state;
        http_info* http = http_method("srv");
        std::string u = url("/" + kPath);
        size_t before = logged().size();
        // With a keep-alive count of 3 the three requests use up one connection, the last of them
        // ending it.
        for (int i = 0; i < 3; ++i) {
            prepare(http, state.cs, kPath, kSize);
            ASSERT_EQ(http_execute(http, 1, u.c_str(), "", 3, 0, -1, 1, version), 1);
        }
        EXPECT_EQ(http->renegotiate, 2);
        for (int i = 0; i < 2; ++i) {
            prepare(http, state.cs, kPath, kSize);
            ASSERT_EQ(http_execute(http, 1, u.c_str(), "", 0, 0, -1, 1, version), 1);
            // The first connection after the used-up one makes a full handshake, and the next
            // resumes the session from it.
            EXPECT_EQ(http->last_handshake_resumed, i == 0 ? 0 : 1) << "connection " << i + 2;
        }
        std::vector<Logged> l = logged_at_least(before + 5);
        ASSERT_EQ(l.size(), before + 5);
        // Three requests on one connection, then one connection each.
        EXPECT_EQ(l[before].conn, l[before + 1].conn);
        EXPECT_EQ(l[before].conn, l[before + 2].conn);
        EXPECT_NE(l[before + 3].conn, l[before].conn);
        EXPECT_NE(l[before + 4].conn, l[before + 3].conn);
        // One SSL object serves all connections: one handshake for the three kept requests and one
        // for each of the two single ones make three.
        EXPECT_EQ(http->ssl_news, 1);
        EXPECT_EQ(http->handshakes, 3);
        http_free(http);
    }
}

TEST_F(ReferenceServer, AKeptConnectionClosedBeforeTheAnswerIsReopenedAndTheRequestRepeated) {
    TestState state;
    // Captures with LOG_HTTP, as the test looks for the client's message about opening a new
    // connection.
    LogCapture log(LOG_HTTP);
    http_info* http = http_method("srv");
    std::string first = url("/" + kPath);
    // The faulty target asks for the same file, so the repeated request can be checked against
    // kPath like the first.
    std::string second = url("/fault=close_early/" + kPath);
    size_t before = logged().size();
    prepare(http, state.cs, kPath, kSize);
    ASSERT_EQ(http_execute(http, 1, first.c_str(), "", 3, 0, -1, 1, 11), 1);
    prepare(http, state.cs, kPath, kSize);
    // The marker applies to a request on a kept connection only, so the
    // repetition on the new connection is answered.
    EXPECT_EQ(http_execute(http, 1, second.c_str(), "", 3, 0, -1, 1, 11), 1) << log.text();
    EXPECT_TRUE(log.has("HTTPGetReply: server closed Keep-Alive connection, opening a new one.\n"));
    std::vector<Logged> l = logged_at_least(before + 3);
    // Three records for two operations: the first request, the second on the kept connection,
    // which the server logs though it does not answer, and its repetition on a new one.
    ASSERT_EQ(l.size(), before + 3);
    // The repetition must match the unanswered request byte for byte and differ only in its
    // connection.
    EXPECT_EQ(l[before + 1].bytes, l[before + 2].bytes);
    EXPECT_NE(l[before + 1].conn, l[before + 2].conn);
    // The early close did not use the connection up: the session is resumed.
    EXPECT_EQ(http->last_handshake_resumed, 1);
    http_free(http);
}

// A server whose keep-alive time-out is shorter than the pause between two
// requests closes the kept connection with its close alert.  The next
// request goes out once, on a new connection that resumes the session, as
// the server's own handshake counters say.
TEST_F(ReferenceServer, AKeptConnectionTheServerClosedWhenIdleIsFollowedByAResumedOne) {
    // A server of its own, because the suite's server has no such short idle time-out and its
    // counters would include the other tests' handshakes.
    std::string idle_dir = make_temp_dir("http-ref-idle");
    ws_test::ServerProcess idle;
    ASSERT_TRUE(idle.start({"--dirs", "20", "--idle-timeout", "1", "--access-log", idle_dir + "/access.log"}))
        << idle.output();
    TestState state;
    LogCapture log(LOG_HTTP);
    http_info* http = http_method("srv");
    std::string u = "https://127.0.0.1:" + std::to_string(idle.port) + "/" + kPath;
    prepare(http, state.cs, kPath, kSize);
    ASSERT_EQ(http_execute(http, 1, u.c_str(), "", 3, 0, -1, 1, 10), 1);
    ASSERT_EQ(http->connect, 2);
    // The server's sweep closes the connection after a second of idleness,
    // at most a second later; the kept socket then shows the end of the
    // stream.
    pollfd closed{http->sockfd, POLLRDHUP, 0};
    // POLLRDHUP waits for the server's end to be closed; POLLIN could already fire on the close
    // alert. poll takes nothing from the socket, so the client still finds the alert and the end
    // of the stream by itself.
    ASSERT_EQ(poll(&closed, 1, 10000), 1);
    prepare(http, state.cs, kPath, kSize);
    EXPECT_EQ(http_execute(http, 1, u.c_str(), "", 3, 0, -1, 1, 10), 1) << log.text();
    // The close is noticed while connecting, before the request is written. In the test above it
    // shows only when the reply fails to come, after the request has gone out.
    EXPECT_TRUE(log.has("HTTPDoConnect(): server closed socket?\n")) << log.text();
    EXPECT_FALSE(log.has("early data")) << log.text();
    http_free(http);
    // The server has ended when its log is read, so the records are complete and need no waiting
    // loop.
    const std::string out = idle.stop().out;  // the final counters
    std::vector<Logged> l = parse_access_log(read_file(idle_dir + "/access.log"));
    ASSERT_EQ(l.size(), 2u);  // the second request sent once
    EXPECT_NE(l[0].conn, l[1].conn);
    // The resumed handshake counts among the two: one full for the first connection, one resumed
    // for the second.
    EXPECT_EQ(ws_test::counter(out, "handshakes"), 2) << out;
    EXPECT_EQ(ws_test::counter(out, "resumed"), 1) << out;
    remove_tree(idle_dir);
}

// On success the result is 1 and the reply a fixed text; on an HTTP error it is 2 and the reply
// begins with the server's own status line. Directory 99999 does not exist, as the server was
// started with 20.
TEST_F(ReferenceServer, FetchUrlOnThePlainPort) {
    char reply[1024];
    std::string base = "http://127.0.0.1:" + std::to_string(http_port) + "/";
    EXPECT_EQ(MC_FetchUrl((base + kPath).c_str(), reply, sizeof reply), 1);
    EXPECT_STREQ(reply, "200 Okay");
    EXPECT_EQ(MC_FetchUrl((base + "file_set/dir99999/class1_3").c_str(), reply, sizeof reply), 2);
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.0 404", 0), 0u) << reply;
}

}  // namespace

#else

// Keeps the suite visible as skipped in a build without the server, instead of silently missing.
TEST(ReferenceServer, NotBuilt) { GTEST_SKIP() << "the reference web server is not part of this build"; }

#endif
