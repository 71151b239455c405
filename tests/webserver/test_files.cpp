// Static files of the reference web server over SSL 3.0: the size line, the
// 4,096-byte signature and the lengths for every class, the names it refuses,
// HEAD, the index page, broken requests, pipelining and the plain HTTP port.
#include "webserver_harness.h"

using namespace ws_test;

namespace {

// Runs the built server as a separate process and checks its replies from the client side. Each
// test starts its own ServerProcess, opens connections to it, sends raw request text and reads the
// replies back in the order of the requests. A Connection keeps bytes received beyond one reply
// for the next read, so a wrong length in one reply also spoils the one after it. The connections
// are declared after the server, so they close before its destructor stops it and checks for a
// clean exit.
struct FileCase {
    // Same order as the arguments of file_path: {12, 1, 4} is file_set/dir00012/class1_4.
    int dir, cls, file;
};

TEST(WebserverFiles, StaticFilesOfEveryClassAreValid) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--dirs", "100"})) << srv.output();
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    EXPECT_EQ(c.version(), "SSLv3");
    EXPECT_EQ(c.cipher(), "RC4-SHA");
    // Smallest and largest file of each class, a middle one, the last
    // directory; class 2 and 3 files span many 4,096-byte offsets.
    const FileCase cases[] = {{0, 0, 0}, {7, 0, 4}, {99, 0, 8}, {12, 1, 4}, {1, 1, 8}, {3, 2, 0},
                              {50, 2, 8}, {0, 3, 0}, {98, 3, 8}};
    for (const FileCase& f : cases) {
        std::string path = file_path(f.dir, f.cls, f.file);
        SCOPED_TRACE(path);
        ASSERT_TRUE(c.send(get_request("/" + path)));
        HttpReply r = read_reply(c);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        // READ_DATA means the body ended by Content-Length; without that header read_reply would
        // read on until the stream ends or the time runs out.
        EXPECT_EQ(r.end, READ_DATA);
        // file_size divides integers: class 0 file 0 has 1024 / 10 = 102 bytes, class 3 file 8 has
        // 9 * 1024000 / 10 = 921,600.
        EXPECT_EQ(r.length, (long long)file_size(f.cls, f.file));
        // body_problem returns the first mismatch as text, so comparing with "" prints the reason
        // on failure.
        EXPECT_EQ(body_problem(r.body, path, file_size(f.cls, f.file), false), "");
        EXPECT_EQ(header(r, "Content-Type"), "text/plain");
        EXPECT_TRUE(header_values(r, "Set-Cookie").empty());
    }
}

TEST(WebserverFiles, UrlRootPrefixesAreAccepted) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const std::string path = file_path(12, 1, 4);
    // The last root gives /file_set/file_set/dir00012/class1_4, where the first "file_set" belongs
    // to the prefix.
    for (const char* root : {"", "/root", "/a/b/c", "/file_set"}) {
        SCOPED_TRACE(root);
        ASSERT_TRUE(c.send(get_request(std::string(root) + "/" + path)));
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        // The size line must name the path without the root. 5120 is (4 + 1) * 10240 / 10.
        EXPECT_EQ(body_problem(r.body, path, 5120, false), "");
    }
}

TEST(WebserverFiles, NamesOutsideTheFileSetAre404AndTheConnectionStays) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--dirs", "10"}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const char* targets[] = {
        "/file_set/dir00010/class0_0",   // beyond --dirs
        "/file_set/dir00001/class4_0",   // no class 4
        "/file_set/dir00001/class0_9",   // files 0 .. 8
        "/file_set/dir0001/class0_0",    // four digits
        "/file_set/dir00001/class0_0x",  // trailing text
        "/file_set/dir00001/class0_",
        "/file_set/",
        "/favicon.ico",
        "/x?nothing",                    // dynamic page without a file
    };
    for (const char* t : targets) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(c.send(get_request(t)));
        HttpReply r = read_reply(c);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.end, READ_DATA);
        // Also fails when Content-Length is absent, since length then stays -1.
        EXPECT_EQ((long long)r.body.size(), r.length);
    }
    // Still answering on the same connection.
    ASSERT_TRUE(c.send(get_request("/" + file_path(9, 0, 1))));
    HttpReply r = read_reply(c);
    EXPECT_EQ(r.status, 200);
    // Directory 9 is the last one with --dirs 10; 2 * 1024 / 10 is cut to 204.
    EXPECT_EQ(body_problem(r.body, file_path(9, 0, 1), 204, false), "");
}

TEST(WebserverFiles, HeadGivesTheLengthWithoutTheBody) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    const std::string path = file_path(3, 2, 1);
    // Both requests go out in one write, so stray body bytes after the HEAD reply would stand
    // before the GET's status line and make it unreadable.
    ASSERT_TRUE(c.send("HEAD /" + path + " HTTP/1.1\r\nHost: x\r\n\r\n" + get_request("/" + path)));
    // Without head_only, read_reply would wait for the announced 20,480 bytes and swallow the GET
    // reply as a body.
    HttpReply head = read_reply(c, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.length, file_size(2, 1));
    // The next reply starts right after the head: nothing of a body came.
    HttpReply get = read_reply(c);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(body_problem(get.body, path, file_size(2, 1), false), "");
}

TEST(WebserverFiles, PipelinedRequestsAreAnsweredInOrder) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    std::string batch;
    // f picks both directory and file, so the nine replies differ in path and size (1,024 to 9,216
    // bytes) and a swapped pair shows.
    for (int f = 0; f < 9; ++f) batch += get_request("/" + file_path(f, 1, f));
    ASSERT_TRUE(c.send(batch));
    for (int f = 0; f < 9; ++f) {
        HttpReply r = read_reply(c);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(body_problem(r.body, file_path(f, 1, f), file_size(1, f), false), "") << f;
    }
}

TEST(WebserverFiles, IndexPageAnswers200) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    ASSERT_TRUE(c.send(get_request("/", "HTTP/1.0")));
    HttpReply r = read_reply(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("kestrane-webserver"), std::string::npos);
    EXPECT_EQ((long long)r.body.size(), r.length);
}

struct BadRequest {
    const char* name;
    std::string text;
    int status;
};

TEST(WebserverFiles, BrokenRequestsGetAnErrorAndAClose) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    const BadRequest cases[] = {
        {"no version", "GET /file_set/dir00001/class0_0\r\n\r\n", 400},
        {"not HTTP", "hello there\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"bad length", "POST /p HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400},
        {"unknown method", "DELETE /file_set/dir00001/class0_0 HTTP/1.1\r\n\r\n", 501},
        {"chunked body", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"long target", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"huge head", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 413},
        {"huge body", "POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413},
    };
    for (const BadRequest& b : cases) {
        SCOPED_TRACE(b.name);
        // A fresh connection for each case, because the server must close the one that carried the
        // broken request.
        Connection c;
        ASSERT_TRUE(c.open_tls(srv.port));
        ASSERT_TRUE(c.send(b.text));
        HttpReply r = read_reply(c);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, b.status);
        EXPECT_EQ(header(r, "Connection"), "close");
        // Fails as well if more bytes arrive before the close, such as a second reply to what
        // followed the refused head.
        EXPECT_TRUE(c.closed_by_server());
    }
}

TEST(WebserverFiles, PlainHttpPortServesTheSameBytes) {
    ServerProcess srv;
    // The second argument adds --http-port 0 and makes start wait until both port numbers are
    // printed.
    ASSERT_TRUE(srv.start({}, true));
    const std::string path = file_path(4, 2, 3);
    Connection plain, tls;
    ASSERT_TRUE(plain.open_plain(srv.http_port));
    ASSERT_TRUE(tls.open_tls(srv.port));
    // The request a manager's URL check makes: HTTP/1.0, Accept only.
    const std::string req = "GET /" + path + " HTTP/1.0\r\nAccept: */*\r\n\r\n";
    ASSERT_TRUE(plain.send(req));
    ASSERT_TRUE(tls.send(req));
    HttpReply a = read_reply(plain), b = read_reply(tls);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(body_problem(a.body, path, file_size(2, 3), false), "");
    EXPECT_EQ(a.body, b.body);
    // The request is HTTP/1.0 and does not ask to keep the connection, so the server ends it after
    // the reply.
    EXPECT_TRUE(plain.closed_by_server());
}

}  // namespace

namespace {

// Random bytes, cut-off requests and clients that walk away in the middle
// of a reply: the server keeps answering everybody else and ends cleanly.
TEST(WebserverFiles, RudeClientsDoNotUpsetTheServer) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({}, true));
    // A fixed seed gives the same junk in every run, so a failure can be repeated.
    unsigned seed = 12345;
    // A linear congruential generator on wrapping unsigned arithmetic; it yields bits 16 to 30 of
    // the state, 0 to 32,767.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    // 921,600 bytes, far more than the single read below takes, so the client leaves with most of
    // the reply unread.
    const std::string valid = get_request("/" + file_path(1, 3, 8));
    for (int i = 0; i < 60; ++i) {
        Connection c;
        // 3 and 4 share no factor, so over 60 rounds each kind of junk goes 5 times over SSL and
        // 10 times over plain TCP. Round 0 uses SSL, and client_context ignores SIGPIPE before the
        // first plain client writes.
        bool tls = i % 3 == 0;
        ASSERT_TRUE(tls ? c.open_tls(srv.port) : c.open_plain(srv.http_port));
        std::string junk;
        switch (i % 4) {
        case 0:  // random bytes, sometimes with a line end
            for (unsigned n = next() % 3000; n > 0; --n) junk += (char)(next() & 0xff);
            if (i % 8 == 0) junk += "\r\n\r\n";
            break;
        case 1:  // a request cut anywhere
            // The length is at most size - 1, so at least the final line feed is missing and the
            // request never completes.
            junk = valid.substr(0, next() % valid.size());
            break;
        case 2:  // a request with a byte changed
            junk = valid;
            junk[next() % junk.size()] = (char)(next() & 0xff);
            break;
        default:  // a big file, then gone after the first bytes
            junk = valid;
            break;
        }
        // The result is ignored: the server may already have closed on the junk.
        c.send(junk);
        if (i % 4 == 3) c.read_some(2000);
        c.close_now();
    }
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    ASSERT_TRUE(c.send(get_request("/" + file_path(2, 3, 1))));
    HttpReply r = read_reply(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_problem(r.body, file_path(2, 3, 1), file_size(3, 1), false), "");
    // Stopped here rather than in the destructor, so that the exit is checked as part of the test.
    ProcResult done = srv.stop();
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.status, 0) << done.err;
}

}  // namespace
