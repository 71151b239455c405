// Dynamic replies of the reference web server: the HTML wrapper with its
// QUERY_STRING line, the wrapped file and its 23-byte trailer, POST with the
// client's form data and my_cookie, and the found_cookie of cookie GETs with
// expired flags that agree with the client's expired ranges.
#include "webserver_harness.h"

using namespace ws_test;

namespace {

struct ScriptCase {
    const char* name;
    std::string target;
};

// All five forms go over one TLS connection, so each reply also has to leave that connection
// usable: the next send is an ASSERT and would stop the test.
TEST(WebserverDynamic, ScriptFormsAreWrappedPages) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    // This is file_set/dir00012/class1_4, whose 5,120 bytes are written out in the body check
    // below, so the two have to change together.
    const std::string path = file_path(12, 1, 4);
    const ScriptCase cases[] = {
        {"script without ?", "/cgi-bin/dyn?/" + path},
        {"script ending in ?", "/isapi/dyn.dll?/" + path},
        {"script with a query", "/dyn?x/" + path},
        {"script with a longer query", "/dyn?user=1&x=2/" + path},
        {"CGI script", "/cgi-bin/cgi?/" + path},
    };
    for (const ScriptCase& s : cases) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(c.send(get_request(s.target, "HTTP/1.1", "Pragma: no-cache\r\nCache-Control: no-cache\r\n")));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.end, READ_DATA);
        EXPECT_EQ(header(r, "Content-Type"), "text/html");
        // body_problem returns "" for a good body and otherwise says what is wrong, so comparing
        // with "" puts the reason in the failure text. The true asks for the wrapper around the
        // file.
        EXPECT_EQ(body_problem(r.body, path, 5120, true), "");
        EXPECT_TRUE(header_values(r, "Set-Cookie").empty());
    }
}

TEST(WebserverDynamic, WrapperLinesEndInLfAndTheTrailerIs23Bytes) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    // A class-2 file: the signature runs on into the trailer's region.
    for (int file : {0, 3, 8}) {
        const std::string path = file_path(2, 2, file);
        ASSERT_TRUE(c.send(get_request("/dyn?/" + path)));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(body_problem(r.body, path, file_size(2, file), true), "");
        size_t pre = r.body.find("<pre>\n");
        ASSERT_NE(pre, std::string::npos);
        // The 6 is the length of the opening pre tag plus its newline, so the wrapper runs from
        // the start of the body up to the first byte of the file.
        std::string wrapper = r.body.substr(0, pre + 6);
        EXPECT_EQ(wrapper.find('\r'), std::string::npos);
        EXPECT_EQ(wrapper.find("\n\n"), std::string::npos);
        // wrapper + file + trailer is the whole Content-Length
        EXPECT_EQ(r.length, (long long)(wrapper.size() + file_size(2, file) + 23));
    }
}

TEST(WebserverDynamic, QueryTextIsShownEscaped) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const std::string path = file_path(1, 0, 1);
    ASSERT_TRUE(c.send(get_request("/dyn?<b>\"x\"/" + path)));
    HttpReply r = read_reply(c);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_problem(r.body, path, file_size(0, 1), true), "");
    // Only the angle brackets and quotes change; the slash and the path stay as sent. The closing
    // newline pins the end of the line, so extra text after the path would fail too.
    EXPECT_NE(r.body.find("<p>QUERY_STRING = &lt;b&gt;&quot;x&quot;/" + path + "\n"), std::string::npos);
    EXPECT_EQ(r.body.find("<b>"), std::string::npos);
}

// cookie_user and the client in the form can differ, which is how a case shows the one the server
// follows: cookie 10007 with form client 10002 has to give 10007.
struct PostCase {
    const char* name;
    std::string target;
    std::string form;
    int cookie_user;     // 0: no Cookie header
    long long expected;  // my_cookie value
};

TEST(WebserverDynamic, PostIsAnsweredWithTheFileAndMyCookie) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const PostCase cases[] = {
        {"cookie and form agree", "/cgi/post", post_form(12, 1, 4, 10011), 10011, 10011},
        {"urlroot with the query text", "/cgi/post", post_form(12, 1, 4, 10005, "x=1"), 10005, 10005},
        {"the cookie decides", "/cgi/post", post_form(12, 1, 4, 10002), 10007, 10007},
        {"no cookie: the form's client", "/cgi/post", post_form(12, 1, 4, 10003), 0, 10003},
    };
    const std::string path = file_path(12, 1, 4);
    for (const PostCase& p : cases) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(c.send(post_request(p.target, p.form, p.cookie_user)));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(my_cookie(r), p.expected);
        EXPECT_FALSE(found_cookie(r).present);
        EXPECT_EQ(body_problem(r.body, path, 5120, true, false), "");
    }
    // Every class, HTTP/1.0 with keep-alive as the client sends it.
    for (int cls = 0; cls < 4; ++cls) {
        const std::string p = file_path(77, cls, 2);
        // Each class uses its own client, 10020 to 10023, so a my_cookie left over from the reply
        // before would not match.
        ASSERT_TRUE(c.send(post_request("/cgi/post", post_form(77, cls, 2, 10020 + cls), 10020 + cls)));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200) << cls;
        EXPECT_EQ(my_cookie(r), 10020 + cls);
        EXPECT_EQ(body_problem(r.body, p, file_size(cls, 2), true, false), "") << cls;
    }
}

// The first form has no num, the second names class 7 where the classes run from 0 to 3, and the
// third is empty. All three go over one connection, so a 404 must not end it.
TEST(WebserverDynamic, PostWithoutAFileIs404) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    for (const std::string& form : {std::string("urlroot=/file_set/&dir=00012&class=1&client=10011"),
                                    std::string("dir=00012&class=7&num=4"), std::string("")}) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(c.send(post_request("/cgi/post", form, 10011)));
        HttpReply r = read_reply(c);
        EXPECT_EQ(r.status, 404);
    }
}

// a and b are the first ads of two windows of 25, so 10 and 100 mean ads 10 to 34 and 100 to 124.
struct ExpiredCase {
    int a, b;
    bool flag_is_membership;  // the client's rule and "inside a range" agree
};

class WebserverFoundCookie : public ::testing::TestWithParam<ExpiredCase> {};

// Many cookie GETs: every found_cookie is one the client accepts with the
// same expired list, and both flag values occur.
TEST_P(WebserverFoundCookie, AdsAgreeWithTheExpiredRanges) {
    const ExpiredCase e = GetParam();
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--expired", std::to_string(e.a) + "," + std::to_string(e.b)}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const Ranges ranges = expired_ranges(e.a, e.b);
    const std::string path = file_path(5, 0, 4);
    int expired_seen[2] = {0, 0};
    for (int i = 0; i < 300; ++i) {
        // Users 10000 to 10299 go with the numbers 0 to 299, so no two requests carry the same
        // cookie. With 300 rounds the % 360 does not wrap.
        ASSERT_TRUE(c.send(get_request("/cookie?/" + path, "HTTP/1.1", cookie_header(10000 + i, i % 360))));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(body_problem(r.body, path, file_size(0, 4), true), "");
        FoundCookie f = found_cookie(r);
        ASSERT_TRUE(f.present);
        ASSERT_GE(f.ad, 0);
        ASSERT_LE(f.ad, 359);
        ASSERT_GE(f.weight, 0);
        ASSERT_LE(f.weight, 75);
        // This has to stop the test rather than just record a failure, because f.expired is used
        // below as an index into the two-element expired_seen.
        ASSERT_TRUE(f.expired == 0 || f.expired == 1) << f.expired;
        ASSERT_TRUE(expired_flag_ok(ranges, f.ad, f.expired)) << "Ad_id=" << f.ad << " Expired=" << f.expired;
        bool inside = false;
        // Three ranges are looked at for two windows, since one may wrap: a window from 340 covers
        // 340 to 359 and then 0 to 4.
        for (int k = 0; k < 3; ++k) inside = inside || (f.ad >= ranges.low[k] && f.ad <= ranges.high[k]);
        // The client's own rule was asserted above for all cases; plain membership is asked for
        // only where the two agree, which leaves out the list 100,10.
        if (e.flag_is_membership) {
            EXPECT_EQ(f.expired, inside ? 1 : 0) << "Ad_id=" << f.ad;
        }
        expired_seen[f.expired]++;
        // -1 stands for no my_cookie at all, which is what a cookie GET should give.
        EXPECT_EQ(my_cookie(r), -1);
    }
    // Without these two checks, a server that sent one flag value throughout, with ads to match,
    // would pass.
    EXPECT_GT(expired_seen[0], 0);
    EXPECT_GT(expired_seen[1], 0);
}

INSTANTIATE_TEST_SUITE_P(ExpiredLists, WebserverFoundCookie,
                         ::testing::Values(ExpiredCase{10, 100, true},    // two windows
                                           ExpiredCase{10, 340, true},    // the second wraps past 359
                                           ExpiredCase{0, 335, true},     // ends on 359 exactly
                                           ExpiredCase{200, 210, true},   // overlapping windows
                                           // Second window below the first: the client judges
                                           // ads 10 .. 34 by the first window, so they must
                                           // come as not expired.
                                           ExpiredCase{100, 10, false}));

// The server gets no --expired option here. The windows are written out as numbers so that the
// membership check does not lean on expired_ranges; the client's rule is then asked separately.
TEST(WebserverDynamic, DefaultExpiredListIs10And100) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const Ranges ranges = expired_ranges(10, 100);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(c.send(get_request("/cookie?/" + file_path(1, 0, 0), "HTTP/1.1", cookie_header(10001, 3))));
        HttpReply r = read_reply(c);
        FoundCookie f = found_cookie(r);
        ASSERT_TRUE(f.present);
        bool inside = (f.ad >= 10 && f.ad <= 34) || (f.ad >= 100 && f.ad <= 124);
        EXPECT_EQ(f.expired, inside ? 1 : 0) << f.ad;
        EXPECT_TRUE(expired_flag_ok(ranges, f.ad, f.expired));
    }
}

}  // namespace
