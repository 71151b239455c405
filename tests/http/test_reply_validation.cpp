// Reply validation through http_execute: the replies a web server of the
// benchmark gives are accepted, every broken one fails with its error line,
// and the reading is paced to the user's line speed.
#include "http_test_support.h"

namespace {

using namespace httptest;

const std::string kPath = "file_set/dir00002/class1_3";
const int kSize = 5000;
// Built during static initialisation from kPath, so it has to stay below it: objects of one source
// file are constructed in the order they are declared.
const std::string kFile = make_file(kPath, kSize);

// One operation against a server that answers the request with `answer`
// and then closes the connection.
struct Outcome {
    // 1 for an accepted reply, -1 for a refused one.
    int result;
    std::string log;
    int32_t total_bytes;
    int32_t last_ad;
};

// The case tables fill this by position and leave out trailing members, so the order of the
// members and their defaults matter to each table entry.
struct Exchange {
    std::string answer;
    // The tables use 0 for a plain file, 1 and 4 for a page wrapped around the file, 2 for a POST
    // and 3 for a GET with cookies. run_exchange derives the method and the URL form from it.
    int dynamic = 0;
    int user_id = 0;
    // The size the client is told to expect. It is independent of the answer, which lets a case
    // send a file of another size.
    int expect_size = kSize;
    int http_version = 11;
};

Outcome run_exchange(const Exchange& x, void (*setup)(ClientState*) = nullptr) {
    // The handler runs while http_execute waits for the reply. It borrows x, which outlives the
    // server because the server is local to this call. With no request received it leaves without
    // answering.
    TlsServer server([&x](TlsServer& s, TlsConn& conn, int) {
        if (s.take_request(conn).empty()) return;
        conn.write(x.answer);
    });
    TestState state;
    // The ad ranges must be in the client state before the request runs, since the reply is
    // checked against them while it is read.
    if (setup) setup(state.cs);
    LogCapture log;
    http_info* http = http_method("srv");
    // Kind 2 is sent with method 3, the POST, and is the one kind given form data below.
    int method = x.dynamic == 2 ? 3 : 1;
    prepare(http, state.cs, kPath, x.expect_size, x.dynamic, x.user_id);
    std::string url = server.url(x.dynamic ? "dyn?" + kPath : kPath);
    Outcome o;
    o.result = http_execute(http, method, url.c_str(), x.dynamic == 2 ? "a=b&client=10005" : "", 0, 0, -1, 1,
                            x.http_version);
    o.log = log.text();
    // The counters are copied out here because they belong to http, which is freed before the
    // return.
    o.total_bytes = http->input->total_bytes;
    o.last_ad = state.cs->last_ad;
    // No keep-alive was asked for, so no further request may be left on the connection, whether
    // the reply passed or failed.
    EXPECT_EQ(http->connect, 0);
    http_free(http);
    return o;
}

void three_ranges(ClientState* cs) {
    // The ranges leave gaps on purpose: 9 lies before the first, 20 inside it, 34 on its upper end
    // and 300 beyond the last, and the cases use each of these.
    const int32_t low[3] = {10, 100, 200};
    const int32_t high[3] = {34, 134, 234};
    for (int a = 0; a < 3; ++a) {
        cs->load.expired_low[a] = low[a];
        cs->load.expired_high[a] = high[a];
    }
}

// Returns a complete header line with its line end, so it can be joined to other headers or placed
// directly before the blank line.
std::string found(const std::string& value) { return "Set-Cookie: found_cookie=" + value + "\r\n"; }

struct GoodCase {
    const char* what;
    Exchange x;
    int32_t last_ad_after;  // -1: unchanged
};

TEST(ReplyValidation, RepliesOfTheBenchmarkServerPass) {
    const std::string wrapped = wrap_page(kPath, kFile);
    std::string big_file = make_file(kPath, 10000);
    // For the ranges of three_ranges, the upper end 34 passes with Expired=1 and with Expired=0,
    // whereas the failing cases below show 20 refused with Expired=0 and 9 refused with Expired=1.
    const GoodCase cases[] = {
        {"static file with Content-Length", {reply(kFile)}, -1},
        {"static file ended by the close", {reply(kFile, "", false)}, -1},
        {"HTTP/1.0 status line, LF-only header lines",
         {"HTTP/1.0 200 OK\nContent-Length: " + std::to_string(kSize) + "\n\n" + kFile}, -1},
        {"header names in another case", {"HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n" + kFile}, -1},
        {"10,000-byte file", {reply(big_file), 0, 0, 10000}, -1},
        {"wrapped dynamic page", {reply(wrapped), 1}, -1},
        {"wrapped page without Content-Length", {reply(wrapped, "", false), 4}, -1},
        {"POST page: the query line is not checked",
         {reply(wrap_page(kPath, kFile, "client=10005"), "Set-Cookie: my_cookie=10005\r\n"), 2, 10005}, -1},
        {"cookie GET", {reply(kFile, found("Ad_id=7&Ad_weight=3&Expired=0")), 3, 10005}, 7},
        {"Ad_id 360 and Ad_weight 75 are in range", {reply(kFile, found("Ad_id=360&Ad_weight=75&Expired=0")), 3, 10005},
         360},
        {"an expired ad at the end of its range", {reply(kFile, found("Ad_id=34&Ad_weight=1&Expired=1")), 3, 10005}, 34},
        {"an unexpired ad at the end of its range", {reply(kFile, found("Ad_id=34&Ad_weight=1&Expired=0")), 3, 10005},
         34},
        {"an ad beyond every range is not checked", {reply(kFile, found("Ad_id=300&Ad_weight=1&Expired=1")), 3, 10005},
         300},
        {"100 Continue, then the reply: the headers of both count",
         {"HTTP/1.1 100 Continue\r\n" + found("Ad_id=9&Ad_weight=2&Expired=0") + "\r\n" + reply(kFile), 3, 10005}, 9},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Ranges are installed only for the cases that expect a stored ad; the others run with the
        // client state as TestState leaves it.
        Outcome o = run_exchange(c.x, c.last_ad_after >= 0 ? three_ranges : nullptr);
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(o.total_bytes, (int32_t)c.x.answer.size());  // every byte read is counted
        if (c.last_ad_after >= 0) {
            EXPECT_EQ(o.last_ad, c.last_ad_after);
        }
    }
}

struct BadCase {
    const char* what;
    Exchange x;
    // Searched for as a part of the log. The two status entries stop at the quote because the URL
    // that follows contains the server's port, which is not known when the table is written.
    std::string error_line;
};

TEST(ReplyValidation, BrokenRepliesFailWithTheirErrorLine) {
    std::string wrong_byte = kFile;
    // Check points count from the byte after the size line: offset 0 must hold the path's first
    // character and offset 4,096 its second. With 5,000 bytes and a short size line the second
    // point is inside the file.
    size_t after_size_line = kFile.find('\n') + 1;
    wrong_byte[after_size_line + 4096] = 'Z';  // should be the path's second character, 'i'
    // One character over the longest name that is read. The expected error line quotes this text
    // without its newline, hence the substr in the table.
    const std::string long_name = "5000 " + std::string(100, 'n') + "\n";
    const BadCase cases[] = {
        {"status 404", {reply(kFile, "", true, "HTTP/1.1 404 Not Found")}, "HTTPGetReply: Status 404 for URL '"},
        {"status 304", {reply("", "", true, "HTTP/1.1 304 Not Modified")}, "HTTPGetReply: Status 304 for URL '"},
        {"no status line", {"garbage\r\n\r\n"}, "HTTPGetReply: null status line (0)\n"},
        {"nothing at all", {""}, "HTTPGetReply: null status line (0)\n"},
        {"version text over 11 characters", {reply(kFile, "", true, "HTTP/1.1000000000 200 OK")},
         "HTTPGetReply: bad status line: 'HTTP/1.1000000000 200 OK'\n"},
        {"end of stream in the headers", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n"},
         "HTTPGetReply: EOF before EOH (0)\n"},
        {"my_cookie of another user", {reply(kFile, "Set-Cookie: my_cookie=5\r\n"), 2, 10005},
         "HTTPGetReply: Bad my_cookie value:5, expected=10005\n"},
        {"POST reply without my_cookie", {reply(kFile), 2, 10005},
         "HTTPGetReply: Post failed to return my_cookie header\n"},
        {"cookie GET reply without found_cookie", {reply(kFile), 3, 10005},
         "HTTPGetReply: Get for URL_DYNAMIC_COOKIE failed to return found_cookie header\n"},
        {"unreadable found_cookie", {reply(kFile, found("nothing")), 3, 10005},
         "HTTPGetReply: Bad  Set_cookie: found_cookie=nothing\n"},
        {"Ad_id 361", {reply(kFile, found("Ad_id=361&Ad_weight=1&Expired=0")), 3, 10005},
         "HTTPGetReply: Ad_id in found_cookie not in range: got 361 expected between 0..360\n"},
        {"Ad_id -1", {reply(kFile, found("Ad_id=-1&Ad_weight=1&Expired=0")), 3, 10005},
         "HTTPGetReply: Ad_id in found_cookie not in range: got -1 expected between 0..360\n"},
        {"Ad_weight 76", {reply(kFile, found("Ad_id=20&Ad_weight=76&Expired=1")), 3, 10005},
         "HTTPGetReply: Ad_weight in found_cookie not in range: got 76 expected 75 or under\n"},
        {"an expired ad before its range", {reply(kFile, found("Ad_id=9&Ad_weight=1&Expired=1")), 3, 10005},
         "HTTPGetReply: Invalid Expired Ad for 9 in 10 : 34\n"},
        {"an ad inside a range not marked expired", {reply(kFile, found("Ad_id=20&Ad_weight=1&Expired=0")), 3, 10005},
         "HTTPGetReply: Expected Expired Ad for 20 in 10 : 34\n"},
        {"no body", {reply("")}, "HTTPGetReply: URL contains no data (0)\n"},
        {"unreadable size line", {reply("nonsense\n" + kFile)}, "HTTPGetReply: bad size line: 'nonsense'\n"},
        {"returned name over 99 characters", {reply(long_name)},
         "HTTPGetReply: bad size line: '" + long_name.substr(0, long_name.size() - 1) + "'\n"},
        {"another size", {reply(make_file(kPath, 6000))},
         "HTTPGetReply: bad file size: expected=5000, returned=6000\n"},
        {"another file", {reply(make_file("file_set/dir00002/class1_4", kSize))},
         "HTTPGetReply: bad url name: requested=file_set/dir00002/class1_3, returned=file_set/dir00002/class1_4\n"},
        {"a wrong byte at offset 4,096", {reply(wrong_byte)}, "HTTPGetReply: mismatch 'i' (105) != 'Z' (90)\n"},
        {"a body cut short", {reply(kFile.substr(0, kFile.size() - 100), "", false)},
         "HTTPGetReply: got 4900, expected 5000\n"},
        {"a query line without the path", {reply(wrap_page(kPath, kFile, "file_set/other")), 1},
         "HTTPGetReply: bad QUERY: '<p>QUERY_STRING=file_set/other'\n"},
    };
    // Each case gets the ad ranges, though only the cookie GET cases carry an ad to compare with
    // them.
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run_exchange(c.x, three_ranges);
        EXPECT_EQ(o.result, -1);
        EXPECT_NE(o.log.find(c.error_line), std::string::npos) << o.log;
    }
}

TEST(ReplyPacing, ASlowLineSpeedOwesTheTimeTheBytesNeed) {
    TlsServer server(answer_all([](const std::string&, int) { return reply(kFile); }));
    TestState state;
    http_info* http = http_method("srv");
    std::string url = server.url(kPath);
    // At this speed the reply of a little over 5,000 bytes needs a little over 500 ms of line
    // time, far more than a loopback exchange normally takes.
    const double speed = 10.0;  // bytes per millisecond (80 kbit/s)
    double t0 = clock_now_ms();
    prepare(http, state.cs, kPath, kSize, 0, 0, speed);
    // Set after prepare, so that the pacing clock starts at the t0 used in the bounds below.
    http->input->rated_time = t0;
    ASSERT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 10), 1);
    double t1 = clock_now_ms();
    const double owed = http->input->total_bytes / speed;
    EXPECT_EQ(http->input->total_bytes, (int32_t)reply(kFile).size());
    // Every block came early, so the debt is the line time of all bytes less
    // the time that passed until the last block arrived.
    EXPECT_LE(http->input->sleep_time, owed + 1e-6);
    // The last block arrived no later than t1, so at most t1 - t0 can have been taken off the
    // debt. The small constant absorbs rounding.
    EXPECT_GE(http->input->sleep_time, owed - (t1 - t0) - 1e-6);
    // Holds as long as the exchange is quicker than the line time of about half a second.
    EXPECT_GT(http->input->sleep_time, 0.0);

    // A line faster than the loopback owes nothing.
    prepare(http, state.cs, kPath, kSize, 0, 0, 1e12);
    ASSERT_EQ(http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 10), 1);
    // At 1e12 bytes per millisecond the reply needs about 5e-9 ms, less than any real exchange.
    // The exact zero also shows that the debt of the first request is not carried into the second.
    EXPECT_EQ(http->input->sleep_time, 0.0);
    http_free(http);
}

}  // namespace
