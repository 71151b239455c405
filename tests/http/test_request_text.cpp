// The request text of every request kind, as the server receives it through
// one http_execute, and the requests that are refused instead of sent.
#include "http_test_support.h"

namespace {

using namespace httptest;

const std::string kPath = "file_set/dir00001/class0_1";
const int kSize = 2000;

struct TextCase {
    const char* what;
    // 1 is GET and 3 is POST; 0 is accepted too and goes out as GET.
    int method;
    int dynamic;
    int user_id;
    int version;
    // The number of requests wanted on the connection, 0 for none. Together with version it
    // decides the version sent and whether a Connection line is added.
    int keepalive;
    // Placed in the client state before the request. It shows up in the Cookie line of the kinds
    // that have a user.
    int32_t last_ad_before;
    const char* post_body;
    const char* host_header;  // none: the URL's host is sent
    const char* url_path;     // after the URL's host and port
    // Compared as a whole, so the order of the header lines and each line end are fixed by it.
    const char* expected;
};

// The length is part of the test: "name=abc" is 8 characters, "&" 1 and "client=1234" 11, which
// gives the Content-Length of 20 in the POST cases.
const char* const kPost20 = "name=abc&client=1234";

// The cookie cases pin the range of last_ad that is sent unchanged: 0 and 359 pass, while their
// outer neighbours -1 and 360 are replaced, by 7 for user 10007. Neighbouring entries mostly
// differ in one input, so a failure points at the rule concerned.
const TextCase kCases[] = {
    {"static GET, HTTP/1.0, no keep-alive: four lines", 1, 0, 0, 10, 0, -1, "", "srv", "file_set/dir00001/class0_1",
     "GET /file_set/dir00001/class0_1 HTTP/1.0\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"HTTP/1.1 with keep-alive: no Connection line", 1, 0, 0, 11, 4, -1, "", "srv", "file_set/dir00001/class0_1",
     "GET /file_set/dir00001/class0_1 HTTP/1.1\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"HTTP/1.1 without keep-alive sends HTTP/1.0", 1, 0, 0, 11, 0, -1, "", "srv", "file_set/dir00001/class0_1",
     "GET /file_set/dir00001/class0_1 HTTP/1.0\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"HTTP/1.0 with keep-alive asks for it", 1, 0, 0, 10, 4, -1, "", "srv", "file_set/dir00001/class0_1",
     "GET /file_set/dir00001/class0_1 HTTP/1.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"method 0 is sent as GET", 0, 0, 0, 10, 0, -1, "", "srv", "file_set/dir00001/class0_1",
     "GET /file_set/dir00001/class0_1 HTTP/1.0\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"dynamic GET", 1, 1, 0, 10, 0, -1, "", "srv", "isapi/get.dll?file_set/dir00001/class0_1",
     "GET /isapi/get.dll?file_set/dir00001/class0_1 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Accept: */*\r\nHost: srv\r\n\r\n"},
    {"CGI GET", 1, 4, 0, 10, 0, -1, "", "srv", "cgi-bin/get.cgi?file_set/dir00001/class0_1",
     "GET /cgi-bin/get.cgi?file_set/dir00001/class0_1 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Accept: */*\r\nHost: srv\r\n\r\n"},
    {"cookie GET repairs last_ad -1", 1, 3, 10007, 10, 0, -1, "", "srv", "cookie?file_set/dir00001/class0_1",
     "GET /cookie?file_set/dir00001/class0_1 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10007&last_ad=7\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"cookie GET repairs last_ad 360", 1, 3, 10007, 10, 0, 360, "", "srv", "cookie?file_set/dir00001/class0_1",
     "GET /cookie?file_set/dir00001/class0_1 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10007&last_ad=7\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"cookie GET keeps last_ad 0", 1, 3, 10007, 10, 0, 0, "", "srv", "cookie?file_set/dir00001/class0_1",
     "GET /cookie?file_set/dir00001/class0_1 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10007&last_ad=0\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"cookie GET keeps last_ad 359", 1, 3, 10007, 10, 0, 359, "", "srv", "cookie?file_set/dir00001/class0_1",
     "GET /cookie?file_set/dir00001/class0_1 HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10007&last_ad=359\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"POST with form data", 3, 2, 10005, 10, 0, 5, kPost20, "srv", "cgi/post",
     "POST /cgi/post HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10005&last_ad=5\r\nContent-type: application/x-www-form-urlencoded\r\n"
     "Accept: */*\r\nHost: srv\r\nContent-Length: 20\r\n\r\nname=abc&client=1234"},
    {"POST over HTTP/1.1 keep-alive", 3, 2, 10005, 11, 2, 5, kPost20, "srv", "cgi/post",
     "POST /cgi/post HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10005&last_ad=5\r\nContent-type: application/x-www-form-urlencoded\r\n"
     "Accept: */*\r\nHost: srv\r\nContent-Length: 20\r\n\r\nname=abc&client=1234"},
    {"POST without form data is sent like a GET", 3, 2, 10005, 10, 0, 5, "", "srv", "cgi/post",
     "POST /cgi/post HTTP/1.0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
     "Cookie: my_cookie=user_id=10005&last_ad=5\r\nAccept: */*\r\nHost: srv\r\n\r\n"},
    {"without a host header the URL's host, without its port", 1, 0, 0, 10, 0, -1, "", nullptr,
     "file_set/dir00001/class0_1",
     "GET /file_set/dir00001/class0_1 HTTP/1.0\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n"},
};

// The reply each case's request needs to pass validation.
std::string answer_for(const TextCase& c) {
    std::string headers;
    // A POST reply is refused unless it returns the user's own id in my_cookie.
    if (c.user_id) headers += "Set-Cookie: my_cookie=" + std::to_string(c.user_id) + "\r\n";
    // A GET with cookies is refused without found_cookie. The id 12 differs from each
    // last_ad_before in the table, so finding it afterwards proves it was stored.
    if (c.dynamic == 3) headers += "Set-Cookie: found_cookie=Ad_id=12&Ad_weight=5&Expired=0\r\n";
    // HTTP/1.0 connections end after one reply unless the server agrees to keep them, so the reply
    // has to grant what the request asked for.
    if (c.version == 10 && c.keepalive) headers += "Connection: Keep-Alive\r\n";
    // The plain file serves the dynamic kinds as well; the test expects it to pass without a page
    // wrapped around it.
    return reply(make_file(kPath, kSize), headers);
}

TEST(RequestText, EachKindAsTheServerReceivesIt) {
    for (const TextCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case has its own server, so the list of received requests starts empty. The handler
        // borrows c, which lives in the static table.
        TlsServer server(answer_all([&c](const std::string&, int) { return answer_for(c); }));
        TestState state;
        // Must precede http_execute, which writes the value into the Cookie line and may overwrite
        // it from the reply.
        state.cs->last_ad = c.last_ad_before;
        http_info* http = http_method(c.host_header);
        ASSERT_NE(http, nullptr);
        prepare(http, state.cs, kPath, kSize, c.dynamic, c.user_id);
        std::string url = server.url(c.url_path);
        int r = http_execute(http, c.method, url.c_str(), c.post_body, c.keepalive, 0, -1, 1, c.version);
        EXPECT_EQ(r, 1);
        std::vector<std::string> seen = server.seen_requests();
        // Stops the test here on a mismatch, because the next check reads seen[0].
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.expected);
        if (c.dynamic == 3) {
            EXPECT_EQ(state.cs->last_ad, 12);  // stored from the reply's found_cookie
        } else if (c.user_id) {
            // These are the POST cases: their reply carries my_cookie but no ad, so the stored ad
            // must survive.
            EXPECT_EQ(state.cs->last_ad, c.last_ad_before);
        }
        http_free(http);
    }
}

TEST(RequestText, KeepAliveCountdownAndSessionRenewalMark) {
    TlsServer server(answer_all([](const std::string&, int) { return reply(make_file(kPath, kSize)); }));
    TestState state;
    http_info* http = http_method("srv");
    std::string url = server.url(kPath);
    // Three requests on one connection made with keep-alive 3.
    const int connect_after[] = {2, 1, 0};
    // The mark appears only when the countdown reaches 0: after the requests connect reads 2, 1, 0
    // and renegotiate 0, 0, 2.
    const int renegotiate_after[] = {0, 0, 2};
    for (int i = 0; i < 3; ++i) {
        prepare(http, state.cs, kPath, kSize);
        // Keep-alive 3 is passed each time, yet it must not restart the countdown while the
        // connection still has requests left.
        EXPECT_EQ(http_execute(http, 1, url.c_str(), "", 3, 0, -1, 1, 11), 1);
        EXPECT_EQ(http->connect, connect_after[i]) << "request " << i + 1;
        EXPECT_EQ(http->renegotiate, renegotiate_after[i]) << "request " << i + 1;
    }
    // Read before the next request, which finds the countdown used up and so cannot share this
    // connection.
    EXPECT_EQ(server.seen_accepted(), 1);
    // Without keep-alive the countdown stays at 0 and nothing is marked.
    prepare(http, state.cs, kPath, kSize);
    EXPECT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 11), 1);
    EXPECT_EQ(http->connect, 0);
    // The 2 left by the third request has to be cleared again, not merely left unset.
    EXPECT_EQ(http->renegotiate, 0);
    http_free(http);
}

TEST(RequestText, OversizedRequestsAreRefusedWithAnErrorLine) {
    TlsServer server(answer_all([](const std::string&, int) { return reply(make_file(kPath, kSize)); }));
    TestState state;

    // A Host header that makes the text longer than 1,023 characters.
    {
        LogCapture log;
        // The fixed parts take 65 characters: 42 for the request line, 13 for Accept, 8 around the
        // host and 2 for the blank line. With the 1,000 of the host the text has 1,065.
        std::string long_host(1000, 'h');
        http_info* http = http_method(long_host.c_str());
        prepare(http, state.cs, kPath, kSize);
        std::string url = server.url(kPath);
        EXPECT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 10), -1);
        EXPECT_TRUE(log.has("HTSendRequest: request text for URL '" + url + "' longer than 1023 characters\n"))
            << log.text();
        http_free(http);
    }
    // A URL with fewer than three '/': no path to send.
    {
        LogCapture log;
        http_info* http = http_method("srv");
        prepare(http, state.cs, kPath, kSize);
        std::string url = "https://127.0.0.1:" + std::to_string(server.port);
        EXPECT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 10), -1);
        EXPECT_TRUE(log.has("HTSendRequest: no path in URL '" + url + "'\n")) << log.text();
        http_free(http);
    }
    // Both blocks use the same server, so this one check shows that neither refusal let any part
    // of a request through as a request.
    EXPECT_TRUE(server.seen_requests().empty());
}

TEST(RequestText, AHostNameOverTheFieldIsRefused) {
    TestState state;
    LogCapture log;
    http_info* http = http_method("srv");
    prepare(http, state.cs, kPath, kSize);
    // 300 characters against a limit of 255. No server is started, since the length is to be
    // refused before the name is used.
    std::string url = "https://" + std::string(300, 'a') + ":443/" + kPath;
    EXPECT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 10), -1);
    EXPECT_TRUE(log.has("HTDoConnect: host name too long (300 characters, at most 255)\n")) << log.text();
    // A count still at 0 shows that the refusal came before the step that raises it.
    EXPECT_EQ(http->ssl_news, 0);
    http_free(http);
}

}  // namespace
