// The reply reader: lines with their CR/LF/NUL rules, status-line
// recognition and blocks, read from a plain socket pair, and the pacing
// arithmetic of check_for_timeliness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "HT.h"
#include "HTFormat.h"
#include "abstract.h"
#include "fiber.h"
#include "util.h"

namespace {

// A reader over one end of a socket pair.  With SOCK_SEQPACKET every send is
// one record and one read never crosses into the next, so a test decides
// exactly where each read of the reader ends.
struct Pair {
    // Both descriptors stay -1 when socketpair fails, so the destructor closes nothing and a test
    // can check ours before it reads.
    int ours = -1;
    int theirs = -1;
    http_info* http = nullptr;

    // SOCK_STREAM is for tests that take data out in pieces: a SOCK_SEQPACKET read shorter than
    // its record throws the rest of the record away.
    explicit Pair(int type = SOCK_SEQPACKET) {
        int fds[2];
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
        http = http_method(nullptr);
        // The reader only borrows the descriptor; the Pair remains its owner and closes it.
        http->input->socket = ours;
        http->input->plain = 1;
    }
    ~Pair() {
        // Taken back before http_free, so that closing the descriptor is left to the Pair alone,
        // whatever http_free does with its input.
        http->input->socket = -1;
        http_free(http);
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    // Everything is queued in the socket before the reader runs, so no second thread is needed. A
    // failed ASSERT leaves only this helper, not the calling test. An empty string must not be
    // passed: on SOCK_SEQPACKET a zero-length record reads like the end of the stream.
    void send_reads(const std::vector<std::string>& reads) {
        for (const std::string& r : reads) ASSERT_EQ(send(theirs, r.data(), r.size(), 0), (ssize_t)r.size());
    }
    // Closes only the sending direction: bytes already queued are still read, and after them the
    // reader sees the end of the stream instead of waiting for more.
    void end_stream() { shutdown(theirs, SHUT_WR); }
    HTInputSocket* in() { return http->input; }
};

// getLine's result as a printable value: the text, or "(none)".
std::string line_of(char* line) {
    // Frees the line it is given. The brackets keep an empty line, "[]", apart from no line at
    // all, "(none)".
    if (!line) return "(none)";
    std::string s = line;
    free(line);
    return "[" + s + "]";
}

struct LineCase {
    const char* what;
    std::vector<std::string> reads;  // one entry per read of the reader
    std::vector<std::string> lines;  // what successive getLine calls give
};

TEST(HTInputSocketGetLine, LineEndsAndSplitReads) {
    using S = std::string;
    // Inputs with a NUL are built with an explicit length, as a plain literal would end at the
    // NUL: S("ab\0cd\n", 6) holds all six bytes. The split cases pin down that a CR at the end of
    // a read cannot be judged until the next read: "\n" makes it part of the line end, "cd\n"
    // makes it text.
    const LineCase cases[] = {
        {"CR LF", {"abc\r\n"}, {"[abc]"}},
        {"LF alone", {"abc\n"}, {"[abc]"}},
        {"CR inside the line stays", {S("a\rb\n")}, {S("[a\rb]")}},
        {"CR LF alone is an empty text", {"\r\n"}, {"[]"}},
        {"two lines in one read", {"one\r\ntwo\n"}, {"[one]", "[two]"}},
        {"CR ends one read, LF starts the next", {"abc\r", "\ndef\n"}, {"[abc]", "[def]"}},
        {"line over three reads", {"ab", "cd", "ef\r\n"}, {"[abcdef]"}},
        {"CR CR LF keeps one CR", {"ab\r\r\n"}, {S("[ab\r]")}},
        {"a NUL before the line end", {S("ab\0cd\n", 6)}, {"(none)"}},
        {"a NUL in a later read of the line", {"ab", S("c\0d\n", 4)}, {"(none)"}},
        {"a NUL after the line end belongs to the next line", {S("ab\ncd\0\n", 7)}, {"[ab]", "(none)"}},
        {"CR ends a read, no LF follows it", {"ab\r", "cd\n"}, {S("[ab\rcd]")}},
        {"CR ends a read, a later read ends the line", {"a\r", "b", "\n"}, {S("[a\rb]")}},
        {"LF alone in a read after a CR", {"abc\r", "\n", "x\r\n"}, {"[abc]", "[x]"}},
        {"end of stream after text", {"abc"}, {"[abc]", "(none)"}},
        {"end of stream at once", {}, {"(none)"}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, so bytes a case leaves unread, such as those behind a NUL,
        // cannot reach the next one.
        Pair p;
        ASSERT_GE(p.ours, 0);
        p.send_reads(c.reads);
        p.end_stream();
        for (const std::string& want : c.lines) EXPECT_EQ(line_of(HTInputSocket_getLine(p.http, p.in())), want);
    }
}

TEST(HTInputSocketGetLine, EmptyLineIsNotNone) {
    Pair p;
    p.send_reads({"\n\n"});
    p.end_stream();
    char* first = HTInputSocket_getLine(p.http, p.in());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    free(first);
    EXPECT_EQ(line_of(HTInputSocket_getLine(p.http, p.in())), "[]");
    EXPECT_EQ(line_of(HTInputSocket_getLine(p.http, p.in())), "(none)");
    // A null reader gives no line rather than a crash.
    EXPECT_EQ(HTInputSocket_getLine(p.http, nullptr), nullptr);
}

TEST(HTInputSocketGetStatusLine, OnlyInputThatStartsLikeAStatusLine) {
    // In the long-version case "HTTP/1." and 16 digits fill 23 characters and a space the 24th, so
    // 200 starts at the 25th, beyond the limit; in "HTTP/1.1 200" it starts at the 10th.
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\n", "[HTTP/1.1 200 OK]"},
        {"HTTP/1.0 404 Not Found\r\n", "[HTTP/1.0 404 Not Found]"},
        {"HTTP/1.1\r\n", "(none)"},
        {"http/1.1 200 OK\r\n", "(none)"},
        {"SERVER 200 OK\r\n", "(none)"},
        // The number must lie within the first 20 characters.
        {"HTTP/1.1234567890123456 200 OK\r\n", "(none)"},
        {"", "(none)"},
    };
    for (const Case& c : cases) {
        Pair p;
        // For the empty input nothing is sent, so the reader meets the end of the stream and not a
        // zero-length record.
        p.send_reads(c.input[0] ? std::vector<std::string>{c.input} : std::vector<std::string>{});
        p.end_stream();
        EXPECT_EQ(line_of(HTInputSocket_getStatusLine(p.http, p.in())), c.expected) << c.input;
    }
}

// A caller can thus test for a status line first and still read the same bytes as an ordinary line
// when there is none.
TEST(HTInputSocketGetStatusLine, RejectedInputStaysUnread) {
    Pair p;
    p.send_reads({"garbage line\n"});
    p.end_stream();
    EXPECT_EQ(HTInputSocket_getStatusLine(p.http, p.in()), nullptr);
    EXPECT_EQ(line_of(HTInputSocket_getLine(p.http, p.in())), "[garbage line]");
}

TEST(HTInputSocketGetBlock, HandsOutPendingBytesFirstThenReadsAtMostOneBuffer) {
    Pair p(SOCK_STREAM);
    std::string head = "line\n" + std::string(300, 'p');
    p.send_reads({head});
    // The line read takes in the 300 bytes behind the line too.
    EXPECT_EQ(line_of(HTInputSocket_getLine(p.http, p.in())), "[line]");
    // length works both ways: the most that is wanted going in, the bytes handed out coming back.
    int length = 1460;
    char* block = HTInputSocket_getBlock(p.http, p.in(), &length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(std::string(block, (size_t)length), std::string(300, 'p'));

    p.send_reads({std::string(5000, 'q')});
    usleep(50 * 1000);  // all 5,000 bytes are waiting
    length = 5000;
    block = HTInputSocket_getBlock(p.http, p.in(), &length);
    ASSERT_NE(block, nullptr);
    // 5,000 bytes were asked for and are waiting, so the cut to 1,460 comes from the reader's
    // buffer. The next call asks for 100 and shows the other limit, the caller's.
    EXPECT_EQ(length, 1460);
    EXPECT_EQ(std::string(block, (size_t)length), std::string(1460, 'q'));

    length = 100;
    block = HTInputSocket_getBlock(p.http, p.in(), &length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, 100);

    // End of stream: none, length 0.
    p.end_stream();
    // 1,560 bytes are out already, which leaves 3,440 for the loop. length is set afresh before
    // each call, so the 0 checked at the end was stored by the call that returned null.
    int total = 1460 + 100;
    while ((block = HTInputSocket_getBlock(p.http, p.in(), &(length = 1460))) != nullptr) total += length;
    EXPECT_EQ(total, 5000);
    EXPECT_EQ(length, 0);
}

// Each block owes its time at line speed less the time since the previous block, and never less
// than nothing. 1,400 bytes take 200 ms: at 50 that leaves 150, at 60 another 200 - 10 = 190,
// together 340. The 700 bytes at 400 are worth 100 ms but came after 340, so they add nothing and
// do not reduce what is owed.
TEST(CheckForTimeliness, WorkedExampleAtSevenBytesPerMillisecond) {
    HTInputSocket* r = HTInputSocket_new(-1);
    r->line_speed = 7.0;
    r->rated_time = 0.0;
    struct Step {
        int bytes;
        double now;
        double sleep_after;
    } steps[] = {{1400, 50.0, 150.0}, {1400, 60.0, 340.0}, {700, 400.0, 340.0}};
    for (const Step& s : steps) {
        check_for_timeliness_at(r, s.bytes, s.now);
        EXPECT_DOUBLE_EQ(r->sleep_time, s.sleep_after) << "block at " << s.now;
        EXPECT_DOUBLE_EQ(r->rated_time, s.now);
    }
    EXPECT_EQ(r->total_bytes, 3500);
    HTInputSocket_free(r);
}

TEST(CheckForTimeliness, ANonPositiveSpeedCountsBytesButOwesNothing) {
    for (double speed : {0.0, -5.0}) {
        HTInputSocket* r = HTInputSocket_new(-1);
        // Speeds of zero and below must not reach a division that turns bytes into time; the byte
        // count and the time stamp still move on.
        r->line_speed = speed;
        check_for_timeliness_at(r, 1000, 10.0);
        EXPECT_EQ(r->total_bytes, 1000);
        EXPECT_EQ(r->sleep_time, 0.0);
        EXPECT_EQ(r->rated_time, 10.0);
        HTInputSocket_free(r);
    }
}

TEST(HTInputSocketPlainRead, AStopRequestEndsAWaitForData) {
    // Nothing is sent and the stream stays open, so only the stop event can end the read below.
    Pair p(SOCK_STREAM);
    Event* stop = event_create(true, false);
    thread_context()->stop_event = stop;
    double t0 = clock_now_ms();
    std::thread stopper([stop] {
        sleep_ms(200);
        event_set(stop);
    });
    EXPECT_EQ(HTInputSocket_getLine(p.http, p.in()), nullptr);
    // Joined before the event is destroyed, because the stopper thread still uses it.
    stopper.join();
    EXPECT_LT(clock_now_ms() - t0, 5000.0);
    // The test's own thread goes on to run other tests and must not keep a pointer to a destroyed
    // event.
    thread_context()->stop_event = nullptr;
    event_destroy(stop);
}

// A stop wins over data that is there at the same moment, on a thread and
// on a fiber (whose wait tells only the descriptor that woke it).
TEST(HTWaitSocket, AStopWinsOverDataReadyAtTheSameMoment) {
    struct Wait {
        int fd;
        Event* stop;
        int result;
    };
    // The stop event is set inside the body because it belongs to the context of whichever thread
    // or fiber runs it, not to the test's thread.
    ThreadStart body = [](void* p) -> void* {
        Wait* w = static_cast<Wait*>(p);
        thread_context()->stop_event = w->stop;
        w->result = HT_wait_socket(w->fd, POLLIN, 5000);
        thread_context()->stop_event = nullptr;
        return nullptr;
    };
    int error = 0;
    CarrierPool* pool = carrier_pool_create(1, &error);
    ASSERT_NE(pool, nullptr) << error;
    for (bool fiber : {false, true}) {
        SCOPED_TRACE(fiber ? "fiber" : "thread");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        // One unread byte makes the pipe readable before the wait begins, and the stop event is
        // created already set, so both conditions hold at once.
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        Event* stop = event_create(true, true);
        Wait w = {fds[0], stop, -2};
        Thread* t = fiber ? try_create_fiber(pool, body, &w, 64 * 1024, &error)
                          : try_create_thread(body, &w, 0, &error);
        ASSERT_NE(t, nullptr) << error;
        // w and stop belong to this loop pass, so the test relies on the body having ended when
        // thread_close returns.
        thread_close(t);
        EXPECT_EQ(w.result, HT_WAIT_STOPPED);
        event_destroy(stop);
        close(fds[0]);
        close(fds[1]);
    }
    carrier_pool_destroy(pool);
}

}  // namespace
