// Faults of the reference web server: each one happens when a request asks
// for it and not otherwise; command-line rules pick every Nth applicable
// request, a rate, or all of them; markers are recognised where the client's
// URLs and form data can carry them.
#include "webserver_harness.h"

#include <functional>

using namespace ws_test;

namespace {

// request_of builds a request of each kind and clean_problem knows what a good reply to it looks
// like. Being unscoped, a Kind prints as its number in failure messages.
enum Kind { STATIC, DYNAMIC, POST, COOKIE };

// The checks below write out numbers that follow from this file: the sizes 5,120, 5,121 and 5,220,
// the neighbour class1_5 and the offset 4096. Choosing another file means changing those too.
const int kDir = 12, kCls = 1, kFile = 4;   // file_set/dir00012/class1_4, 5,120 bytes
// The user goes into both the form and the cookie of a POST, so my_cookie has one right answer
// whichever of them the server takes.
const int kUser = 10011;

std::string the_path() { return file_path(kDir, kCls, kFile); }

// The request of a kind, with `root` in front of its URL path.
std::string request_of(Kind kind, const std::string& root, const std::string& version = "HTTP/1.1") {
    const std::string path = the_path();
    const std::string nocache = "Pragma: no-cache\r\nCache-Control: no-cache\r\n";
    switch (kind) {
    case STATIC: return get_request(root + "/" + path, version);
    case DYNAMIC: return get_request(root + "/cgi/dyn?/" + path, version, nocache);
    case POST: return post_request(root + "/cgi/post", post_form(kDir, kCls, kFile, kUser), kUser, version);
    case COOKIE: return get_request(root + "/cgi/cookie?/" + path, version, nocache + cookie_header(kUser, 20));
    }
    return "";
}

// What is wrong with a reply that should be clean; "" when nothing.
std::string clean_problem(Kind kind, const HttpReply& r) {
    if (!r.ok) return "no reply";
    // A 100 before the 200 counts as a second status, so callers that expect a continue take it
    // out before calling.
    if (r.statuses.size() != 1) return "more than one status line";
    if (r.status != 200) return "status " + std::to_string(r.status);
    if (r.end != READ_DATA) return "body not ended by Content-Length";
    if (header(r, "Connection") == "close") return "Connection: close";
    // The wrapper is expected for all kinds but STATIC. The last argument is false for POST alone,
    // whose file is named in the form rather than in a query.
    std::string b = body_problem(r.body, the_path(), file_size(kCls, kFile), kind != STATIC, kind != POST);
    if (!b.empty()) return b;
    if (kind == POST && my_cookie(r) != kUser) return "my_cookie " + std::to_string(my_cookie(r));
    if (kind == COOKIE) {
        FoundCookie f = found_cookie(r);
        if (!f.present) return "no found_cookie";
        if (f.ad < 0 || f.ad > 359 || f.weight < 0 || f.weight > 75) return "found_cookie out of range";
        // This fits only servers started without --expired, whose windows begin at 10 and 100.
        if (!expired_flag_ok(expired_ranges(10, 100), f.ad, f.expired)) return "found_cookie expired flag";
    }
    return "";
}

bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The check gets the clean reply too, for comparison, and the connection, because some faults show
// only in whether the server closed it after the reply.
typedef std::function<std::string(Kind, const HttpReply& clean, const HttpReply& faulty, Connection&)> FaultCheck;

// name is the word put after /fault= and also the name of the test, so it has to be one the server
// knows and hold only letters, digits and underscores.
struct FaultCase {
    const char* name;
    Kind kind;
    FaultCheck seen;   // "" when the fault shows as it should
};

const FaultCase kFaults[] = {
    {"size_line", STATIC, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         return starts(body_problem(f.body, the_path(), 5120, false), "size line: size 5121") ? "" : "size line unchanged";
     }},
    {"path", DYNAMIC, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         return body_problem(f.body, the_path(), 5120, true) == "size line: path file_set/dir00012/class1_5"
                    ? "" : "path unchanged";
     }},
    {"signature", STATIC, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         // The length is checked first so that a cut or longer body cannot pass for a damaged
         // signature.
         if (f.length != 5120 || (long long)f.body.size() != 5120) return "length changed";
         return body_problem(f.body, the_path(), 5120, false) == "signature: offset 4096" ? "" : "signature intact";
     }},
    {"short", POST, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         // Content-Length and body agree on the smaller size, which sets this apart from reset,
         // where the body stops before the promised length.
         if (f.end != READ_DATA || (long long)f.body.size() != f.length) return "Content-Length does not fit";
         // A POST reply has the wrapper and trailer on top of the file, so a total under 5,120
         // means that more bytes are missing than those two add.
         if (f.length >= 5120) return "not shorter";
         return starts(body_problem(f.body, the_path(), 5120, true, false), "length:") ? "" : "length not wrong";
     }},
    {"long", STATIC, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         // A static body has no wrapper, so the total is exact: 5120 + 100 = 5220.
         if (f.end != READ_DATA || f.length != 5220) return "not 100 bytes longer";
         return starts(body_problem(f.body, the_path(), 5120, false), "length:") ? "" : "length not wrong";
     }},
    {"no_my_cookie", POST, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         if (my_cookie(f) != -1) return "my_cookie present";
         return body_problem(f.body, the_path(), 5120, true, false);
     }},
    {"bad_my_cookie", POST, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         long long v = my_cookie(f);
         // -1 means the cookie is absent, which is the no_my_cookie fault; here a wrong value has
         // to be present.
         return (v != -1 && v != kUser) ? "" : "my_cookie right or absent";
     }},
    {"no_found_cookie", COOKIE, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         if (found_cookie(f).present) return "found_cookie present";
         return body_problem(f.body, the_path(), 5120, true);
     }},
    {"ad_id_range", COOKIE, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         FoundCookie c = found_cookie(f);
         // Valid ads end at 359, but the value has to be above 360 to count here, so 360 itself
         // does not.
         return (c.present && c.ad > 360) ? "" : "Ad_id in range";
     }},
    {"ad_weight_range", COOKIE, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         FoundCookie c = found_cookie(f);
         return (c.present && c.weight > 75 && c.ad >= 0 && c.ad <= 359) ? "" : "Ad_weight in range";
     }},
    {"expired_flag", COOKIE, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         FoundCookie c = found_cookie(f);
         if (!c.present || c.ad < 0 || c.ad > 359 || c.weight > 75) return "cookie not otherwise valid";
         // A bad ad or weight has been ruled out above, so a rejection by the client's rule now
         // comes from the flag itself.
         return expired_flag_ok(expired_ranges(10, 100), c.ad, c.expired) ? "expired flag acceptable" : "";
     }},
    {"conn_close", DYNAMIC, [](Kind, const HttpReply&, const HttpReply& f, Connection& conn) -> std::string {
         if (header(f, "Connection") != "close") return "no Connection: close";
         if (!body_problem(f.body, the_path(), 5120, true).empty()) return "body broken";
         // The header is only a promise, so the connection is asked too, once the body has been
         // read whole.
         return conn.closed_by_server() ? "" : "connection not closed";
     }},
    {"close_early", STATIC, [](Kind, const HttpReply&, const HttpReply& f, Connection& conn) -> std::string {
         if (f.ok || !f.statuses.empty()) return "a status line came";
         if (!conn.pending.empty()) return "bytes came";
         return f.end == READ_CLOSED ? "" : "not a plain close";
     }},
    {"continue", COOKIE, [](Kind k, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         if (f.statuses != std::vector<int>{100, 200}) return "no 100 before the 200";
         HttpReply copy = f;
         // With the 100 taken out, the copy has to pass as a wholly clean reply.
         copy.statuses = {200};
         return clean_problem(k, copy);
     }},
    {"not_found", DYNAMIC, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         return f.status == 404 ? "" : "status " + std::to_string(f.status);
     }},
    {"no_length", STATIC, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         if (f.has_length) return "Content-Length present";
         if (f.end != READ_CLOSED) return "body not ended by a close";
         return body_problem(f.body, the_path(), 5120, false);
     }},
    {"trickle", STATIC, [](Kind, const HttpReply& c, const HttpReply& f, Connection&) -> std::string {
         // 5,120 bytes and the head, 512 bytes every 100 ms: ten pauses at least.
         if (!body_problem(f.body, the_path(), 5120, false).empty()) return "body broken";
         // Ten pauses of 100 ms make about 1,000 ms; 900 leaves some slack for timing.
         if (f.elapsed_ms < 900) return "fast: " + std::to_string(f.elapsed_ms) + " ms";
         // Pieces can arrive joined together, so half of the ten is enough.
         if (f.reads < 5) return "in few pieces";
         // The clean reply came from the same server with the same --trickle setting, so this
         // shows that the setting alone slows nothing.
         return c.elapsed_ms < 900 ? "" : "clean reply slow too";
     }},
    {"reset", POST, [](Kind, const HttpReply&, const HttpReply& f, Connection&) -> std::string {
         if (!f.has_length || (long long)f.body.size() >= f.length) return "whole body came";
         // What did arrive must be sound: the only complaint allowed is the length.
         if (!starts(body_problem(f.body, the_path(), 5120, true, false), "length:")) return "body broken";
         return f.end == READ_ERROR ? "" : "not a reset";
     }},
};

class WebserverFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WebserverFault, HappensWhenAskedAndNotOtherwise) {
    const FaultCase& fc = GetParam();
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--trickle", "512,100"}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    // Clean first: also makes the connection a kept one.
    ASSERT_TRUE(c.send(request_of(fc.kind, "")));
    // The close_early case relies on this first exchange, as that fault spares the first request
    // of a connection.
    HttpReply clean = read_reply(c);
    ASSERT_EQ(clean_problem(fc.kind, clean), "");
    ASSERT_TRUE(c.send(request_of(fc.kind, std::string("/fault=") + fc.name)));
    HttpReply faulty = read_reply(c);
    EXPECT_EQ(fc.seen(fc.kind, clean, faulty, c), "");
    // A fault is one reply's: when the connection survives it, the next
    // request is clean again.
    if (faulty.ok && faulty.end == READ_DATA && header(faulty, "Connection") != "close") {
        // The conn_close, close_early, no_length and reset cases end the connection and skip this.
        ASSERT_TRUE(c.send(request_of(fc.kind, "")));
        EXPECT_EQ(clean_problem(fc.kind, read_reply(c)), "");
    }
    ProcResult done = srv.stop();
    // The count is read from the output of the stopped server. One means that the clean requests
    // before and after were not counted as faults.
    EXPECT_EQ(counter(done.out, "faults"), 1);
}

// GoogleTest finds this by the type of its argument and prints the name; otherwise it would dump
// the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Faults, WebserverFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The same marker is sent twice on each connection: the first request is answered clean, the
// second gets a plain close. The second round shows that the sparing belongs to the connection and
// not to the server's first request.
TEST(WebserverFaults, CloseEarlySparesTheFirstRequestOfAConnection) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    // A new connection is answered, so a client that retries on a new
    // connection gets through.
    for (int i = 0; i < 2; ++i) {
        Connection c;
        ASSERT_TRUE(c.open_tls(srv.port));
        ASSERT_TRUE(c.send(request_of(STATIC, "/fault=close_early")));
        EXPECT_EQ(clean_problem(STATIC, read_reply(c)), "");
        ASSERT_TRUE(c.send(request_of(STATIC, "/fault=close_early")));
        HttpReply r = read_reply(c);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.end, READ_CLOSED);
    }
}

TEST(WebserverFaults, CookieFaultsLeaveOtherKindsAlone) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    // POST-only and cookie-GET-only faults asked for on requests they do
    // not apply to.
    const struct {
        Kind kind;
        const char* marker;
    } cases[] = {
        {STATIC, "/fault=no_my_cookie,bad_my_cookie,no_found_cookie,ad_id_range,ad_weight_range,expired_flag"},
        {DYNAMIC, "/fault=no_my_cookie,bad_my_cookie,no_found_cookie,ad_id_range,ad_weight_range,expired_flag"},
        {POST, "/fault=no_found_cookie,ad_id_range,ad_weight_range,expired_flag"},
        {COOKIE, "/fault=no_my_cookie,bad_my_cookie"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request_of(k.kind, k.marker)));
        EXPECT_EQ(clean_problem(k.kind, read_reply(c)), "") << k.kind;
    }
    ProcResult done = srv.stop();
    // Zero shows that the server does not count a fault it was asked for but did not apply.
    EXPECT_EQ(counter(done.out, "faults"), 0);
}

struct MarkerCase {
    const char* name;
    std::string request;
    Kind kind;
    bool faulty;   // the short fault applies
};

TEST(WebserverFaults, MarkersAreFoundWhereTheClientsUrlsCarryThem) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    const std::string path = the_path();
    // The last three must stay clean. default=short contains fault=short, so a plain substring
    // search would misfire; shorter begins with short, so the name has to match whole; and the
    // case of the letters counts.
    const MarkerCase cases[] = {
        {"URL root", get_request("/fault=short/" + path), STATIC, true},
        {"deep URL root", get_request("/bench/fault=short/" + path), STATIC, true},
        {"script path", get_request("/fault=short/cgi/dyn?/" + path), DYNAMIC, true},
        {"script query", get_request("/cgi/dyn?fault=short&/" + path), DYNAMIC, true},
        {"list of faults", get_request("/fault=continue,short/" + path), STATIC, true},
        {"POST target", post_request("/fault=short/cgi/post", post_form(kDir, kCls, kFile, kUser), kUser), POST, true},
        {"POST urlroot", post_request("/cgi/post", post_form(kDir, kCls, kFile, kUser, "fault=short"), kUser), POST,
         true},
        {"part of a word", get_request("/default=short/" + path), STATIC, false},
        {"unknown fault", get_request("/fault=shorter/" + path), STATIC, false},
        {"upper case", get_request("/FAULT=short/" + path), STATIC, false},
    };
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    for (const MarkerCase& m : cases) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(c.send(m.request));
        HttpReply r = read_reply(c);
        ASSERT_TRUE(r.ok);
        // Left in, the second status would make clean_problem return early and hide the length
        // complaint of the short fault.
        if (r.statuses.size() == 2) r.statuses.erase(r.statuses.begin());   // the continue of the list case
        std::string problem = clean_problem(m.kind, r);
        if (m.faulty) EXPECT_TRUE(starts(problem, "length:")) << problem;
        else EXPECT_EQ(problem, "");
    }
}

// signature applies to all 12 replies and no_my_cookie only to the 6 POSTs, so each rule has to
// keep its own count.
TEST(WebserverFaults, EveryNthCountsOnlyApplicableRequests) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--fault", "signature:every=3", "--fault", "no_my_cookie:every=2"}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    std::vector<int> broken_signatures, missing_cookies;
    int posts = 0, files = 0;
    for (int i = 1; i <= 12; ++i) {
        Kind kind = i % 2 == 0 ? POST : STATIC;
        ASSERT_TRUE(c.send(request_of(kind, "")));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        ++files;
        if (kind == POST) {
            ++posts;
            if (my_cookie(r) == -1) missing_cookies.push_back(posts);
        }
        std::string b = body_problem(r.body, the_path(), 5120, kind == POST, false);
        if (starts(b, "signature")) broken_signatures.push_back(files);
        else EXPECT_EQ(b, "") << i;
    }
    EXPECT_EQ(broken_signatures, (std::vector<int>{3, 6, 9, 12}));
    // POSTs 2, 4 and 6 are requests 4, 8 and 12 of the loop.
    EXPECT_EQ(missing_cookies, (std::vector<int>{2, 4, 6}));
    ProcResult done = srv.stop();
    // Four broken signatures and three missing cookies make 7; request 12 has both faults and
    // counts twice.
    EXPECT_EQ(counter(done.out, "faults"), 7);
}

// The two bounds are equal when the outcome is certain and wide apart when it is left to chance.
struct RateCase {
    const char* spec;
    int requests;
    int min_hits, max_hits;
};

TEST(WebserverFaults, RatesAndPlainRules) {
    const RateCase cases[] = {
        {"not_found:rate=0", 30, 0, 0},
        {"not_found:rate=1", 30, 30, 30},
        {"not_found", 30, 30, 30},
        {"not_found:rate=0.5", 60, 10, 50},
    };
    for (const RateCase& rc : cases) {
        SCOPED_TRACE(rc.spec);
        // Each rule gets a new server, so no rule or count carries over to the next case.
        ServerProcess srv;
        ASSERT_TRUE(srv.start({"--fault", rc.spec}));
        Connection c;
        ASSERT_TRUE(c.open_tls(srv.port));
        int hits = 0;
        for (int i = 0; i < rc.requests; ++i) {
            ASSERT_TRUE(c.send(request_of(DYNAMIC, "")));
            HttpReply r = read_reply(c);
            if (r.status == 404) ++hits;
            else EXPECT_EQ(clean_problem(DYNAMIC, r), "");
        }
        // For rate=0.5 the mean is 30 of 60 with a standard deviation of about 3.9, so 10 to 50 is
        // more than five deviations either way and a failure by chance is very unlikely.
        EXPECT_GE(hits, rc.min_hits);
        EXPECT_LE(hits, rc.max_hits);
        // The index page is no file reply: never faulted.
        ASSERT_TRUE(c.send(get_request("/")));
        EXPECT_EQ(read_reply(c).status, 200);
    }
}

TEST(WebserverFaults, ResetAndNoLengthOnThePlainPort) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({}, true));
    {
        // Both faults end their connection, so each has a block with a connection of its own.
        Connection p;
        ASSERT_TRUE(p.open_plain(srv.http_port));
        // Unlike close_early, the two faults here apply to the first request of a connection.
        ASSERT_TRUE(p.send(request_of(STATIC, "/fault=reset")));
        HttpReply r = read_reply(p);
        EXPECT_EQ(r.end, READ_ERROR);
        EXPECT_LT((long long)r.body.size(), r.length);
    }
    {
        Connection p;
        ASSERT_TRUE(p.open_plain(srv.http_port));
        ASSERT_TRUE(p.send(request_of(STATIC, "/fault=no_length")));
        HttpReply r = read_reply(p);
        EXPECT_FALSE(r.has_length);
        EXPECT_EQ(r.end, READ_CLOSED);
        EXPECT_EQ(body_problem(r.body, the_path(), 5120, false), "");
    }
}

}  // namespace
