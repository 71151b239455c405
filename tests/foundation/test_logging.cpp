// Leveled logging, fatal and non-fatal messages, the reply buffers and
// system error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "client.h"
#include "proc.h"
#include "abstract.h"
#include "service.h"
#include "util.h"

namespace {

// "Wed Jun 30 21:49:08 1993": the first 24 characters of ctime's text.
const std::regex kStamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

// Zeroed memory means start and len of 0, an empty buffer. It lives on the heap because its data
// takes more than 500,000 bytes.
std::unique_ptr<OutputBuffer> new_buffer() {
    std::unique_ptr<OutputBuffer> b(new OutputBuffer);
    memset(b.get(), 0, sizeof *b);
    return b;
}

// Takes the length from len, not from a terminator, because the pending bytes need not end in a
// NUL.
std::string pending(const OutputBuffer& b) { return std::string(b.data + b.start, b.len); }

// A thread context with a log file and a reply sink, restored afterwards.
class LogSinks : public ::testing::Test {
protected:
    std::string dir = make_temp_dir("logging");
    std::string log_path = dir + "/log";
    std::unique_ptr<OutputBuffer> sink = new_buffer();
    ThreadContext saved{};

    void SetUp() override {
        ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
        // Must come before the first change to the context, as TearDown writes this copy back
        // whole.
        saved = *thread_context();
        thread_context()->log_file = fopen(log_path.c_str(), "w+");
        ASSERT_NE(thread_context()->log_file, nullptr);
        thread_context()->reply_sink = sink.get();
        // With a mask of 0 just the categories that need no mask bit get through; tests that want
        // others set their own mask.
        g_log_mask = 0;
        g_config = nullptr;
    }
    void TearDown() override {
        // Closed before the saved context is written back, because the context holds the one
        // pointer to this file. The check is needed since TearDown also runs after a SetUp whose
        // fopen failed.
        if (thread_context()->log_file) fclose(thread_context()->log_file);
        *thread_context() = saved;
        g_log_mask = 0;
        g_config = nullptr;
        remove_tree(dir);
    }
    std::string log_text() {
        // The file is read again by its path, which would miss whatever still sits in the stream's
        // own buffer.
        fflush(thread_context()->log_file);
        return read_file(log_path);
    }
    // The log holds exactly one line: the stamp, a blank, the message.
    void expect_one_stamped_line(const std::string& message) {
        std::string text = log_text();
        // 25 is the stamp's 24 characters plus the blank. Stopping here on a wrong size keeps the
        // index and the substr calls below within the text.
        ASSERT_EQ(text.size(), 25 + message.size()) << text;
        EXPECT_TRUE(std::regex_match(text.substr(0, 24), kStamp)) << text;
        EXPECT_EQ(text[24], ' ');
        EXPECT_EQ(text.substr(25), message);
    }
};

struct FilterCase {
    const char* name;
    uint32_t mask;
    uint32_t categories;
    bool to_log;
    bool to_sink;
    bool to_stderr;
};

class CategoryFilter : public LogSinks, public ::testing::WithParamInterface<FilterCase> {};

// Sends one message through log_printf and looks at three places: the log file, the reply sink and
// stderr. The log file and stderr get it with the stamp, the sink without.
TEST_P(CategoryFilter, RoutesByCategoryAndMask) {
    const FilterCase& c = GetParam();
    g_log_mask = c.mask;
    const std::string message = "200 OK\r\n";
    ::testing::internal::CaptureStderr();
    log_printf(c.categories, "%s", message.c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.to_log) {
        expect_one_stamped_line(message);
    } else {
        EXPECT_EQ(log_text(), "");
    }
    // The reply sink gets the message without its stamp.
    EXPECT_EQ(pending(*sink), c.to_sink ? message : "");
    if (c.to_stderr) {
        // Guards the substr below, which throws when the text is shorter than 25 characters.
        ASSERT_EQ(err.size(), 25 + message.size()) << err;
        EXPECT_EQ(err.substr(25), message);
    } else {
        EXPECT_EQ(err, "");
    }
}

// LOG_REPLY and LOG_ALWAYS pass with a mask of 0; the rest need a bit in common with the mask, and
// one is enough. LOG_HTTP fails with 16 but passes with 48 = 16 + 32, so it is the 32 that lets it
// in. Of these cases, those with LOG_REPLY reach the sink and those with LOG_ALWAYS reach stderr.
INSTANTIATE_TEST_SUITE_P(
    Cases, CategoryFilter,
    ::testing::Values(
        FilterCase{"SocketMaskZero", 0, LOG_SOCKET, false, false, false},
        FilterCase{"WarnMaskZero", 0, LOG_WARN, false, false, false},
        FilterCase{"ReplyMaskZero", 0, LOG_REPLY, true, true, false},
        FilterCase{"AlwaysMaskZero", 0, LOG_ALWAYS, true, false, true},
        FilterCase{"HttpErrorMaskZero", 0, LOG_ALWAYS | LOG_HTTP, true, false, true},
        FilterCase{"ReplyAndAlways", 0, LOG_REPLY | LOG_ALWAYS, true, true, true},
        FilterCase{"ControlMask16", 16, LOG_CONTROL, true, false, false},
        FilterCase{"HttpMask16", 16, LOG_HTTP, false, false, false},
        FilterCase{"HttpMask48", 48, LOG_HTTP, true, false, false},
        FilterCase{"AnySharedBit", 255, LOG_INIT | LOG_SOCKET, true, false, false},
        FilterCase{"NoEventLogAloneIsMasked", 0, LOG_NO_EVENTLOG, false, false, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(LogSinks, FilterComesBeforeFormatting) {
    // With the category masked out the argument is never looked at; an
    // attempt to format it would fault.
    const char* unreadable = reinterpret_cast<const char*>(16);
    log_printf(LOG_HTTP, "HTTPGetReply: status line: %s\n", unreadable);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(sink->len, 0u);
}

// The limit of 2047 characters applies to the message alone: the log file holds the 25 characters
// of stamp and blank on top of it. The cut takes the end of the message, so a line end there would
// be lost too.
TEST_F(LogSinks, LongMessageIsCutNotOverrun) {
    std::string huge(5000, 'a');
    log_printf(LOG_REPLY, "%s", huge.c_str());
    EXPECT_EQ(pending(*sink), std::string(2047, 'a'));
    EXPECT_EQ(log_text().substr(25), std::string(2047, 'a'));
}

// The stamp belongs to the call, not to the line: a second call in mid-line puts its stamp there.
// In the sink the two parts join without a seam.
TEST_F(LogSinks, MessageWithoutLineEndRunsOn) {
    log_printf(LOG_REPLY, "first ");
    log_printf(LOG_REPLY, "second\n");
    std::string text = log_text();
    EXPECT_TRUE(std::regex_match(text, std::regex("[^\n]{24} first [^\n]{24} second\n"))) << text;
    EXPECT_EQ(pending(*sink), "first second\n");
}

TEST_F(LogSinks, ServiceModeSendsAlwaysToTheEventLog) {
    std::string root = dir + "/svc";
    setenv("KESTRANE_SERVICE_ROOT", root.c_str(), 1);
    ClientConfig config{};
    config.run_as_service = 1;
    g_config = &config;
    // TearDown does not take this sink back, so the test has to do it itself. Both the sink and
    // g_config point to the local config, which is gone when the body ends.
    log_set_sink(eventlog_sink, &config);
    ::testing::internal::CaptureStderr();
    log_printf(LOG_ALWAYS | LOG_HTTP, "HTTPGetReply: null status line (%d)\n", 3);
    log_printf(LOG_ALWAYS | LOG_NO_EVENTLOG, "event log trouble\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("KESTRANE_SERVICE_ROOT");
    log_set_sink(nullptr, nullptr);
    g_config = nullptr;

    // The stamped line became an error entry; LOG_NO_EVENTLOG went to stderr.
    std::string entries = read_file(root + "/eventlog");
    // The entry has two times: its own, and the log line's stamp, matched as 3 letters, a blank
    // and 20 characters, 24 in all.
    std::regex one_entry("[0-9-]{10} [0-9:]{8} error Kestrane98Client [A-Za-z]{3} [^\n]{20} "
                         "HTTPGetReply: null status line \\(3\\)\n");
    EXPECT_TRUE(std::regex_match(entries, one_entry)) << entries;
    // Short output is compared from its start instead of making substr throw, so a failure shows
    // what was there. Equality also proves that the first message did not go to stderr.
    EXPECT_EQ(err.substr(err.size() < 25 ? 0 : 25), "event log trouble\n");
    // Both lines still reach the thread's own log file.
    std::string text = log_text();
    EXPECT_NE(text.find("null status line (3)\n"), std::string::npos);
    EXPECT_NE(text.find("event log trouble\n"), std::string::npos);
}

// ---- fatal and non-fatal messages ---------------------------------------------

TEST_F(LogSinks, ErrorPrintfAddsALineEndAndNeverReachesTheSink) {
    ::testing::internal::CaptureStderr();
    // The text brings its own line end and error_printf adds another, hence the two expected
    // below.
    error_printf("Can't create socket\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    expect_one_stamped_line("Can't create socket\n\n");
    ASSERT_GE(err.size(), 25u);
    EXPECT_EQ(err.substr(25), "Can't create socket\n\n");
    EXPECT_EQ(sink->len, 0u);
}

TEST(FatalPrintf, LogsWithASecondLineEndAndEndsWithStatusOne) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The death-test child runs this body again: it finds the parent's log
    // path in the environment it inherited.
    const char* const kVar = "KESTRANE_TEST_FATAL_LOG";
    // The parent alone chooses the path. The child has a process number of its own: if the parent
    // were 100 and the child 101, a name made anew would end in 101 and the parent would look in
    // the wrong file.
    if (!getenv(kVar)) {
        std::string path = "/tmp/kestrane-fatal-" + std::to_string(getpid()) + ".log";
        setenv(kVar, path.c_str(), 1);
    }
    std::string log_path = getenv(kVar);
    // The sink is released without an owner because the child process ends inside this block. It
    // is set so that fatal_printf runs with a sink in place, as a serving thread would have.
    EXPECT_EXIT(
        {
            thread_context()->log_file = fopen(log_path.c_str(), "w+");
            thread_context()->reply_sink = new_buffer().release();
            fatal_printf("Can't create socket\n");
        },
        ::testing::ExitedWithCode(1), "Can't create socket\n\n$");
    // Written by the child and read by the parent, so the text is there just when the fatal exit
    // flushes the child's log file.
    std::string text = read_file(log_path);
    EXPECT_TRUE(std::regex_match(text, std::regex("[^\n]{24} Can't create socket\n\n"))) << text;
    unlink(log_path.c_str());
    unsetenv(kVar);
}

// ---- a thread's named log file ----------------------------------------------------

// A thread writing to a named log file keeps its lines until it waits: the
// file has every line, in order, while the thread is in its wait, and what
// is left when the file is let go.  More lines than the kept room hold are
// written on the way, in order too.
TEST(NamedLogFile, EveryLineIsInTheFileInOrderBeforeTheThreadWaits) {
    // The writer and this thread take turns through phase: 1 says the burst is logged, 2 that one
    // more line is logged but still kept, 3 that this thread has looked at the file and the writer
    // may let it go.
    const std::string dir = make_temp_dir("named-log");
    const std::string path = dir + "/log.cs0.gen0";
    ASSERT_TRUE(log_name_create(path.c_str()));
    const uint32_t saved_mask = g_log_mask;
    g_log_mask = LOG_CONTROL;
    // Lines of about 100 bytes: the first burst fills the kept room more
    // than twice over.
    auto line = [](int i) {
        // With the stamp a line takes 123 to 125 bytes, so the burst of 200 comes to 24,890. The
        // number and the changing letter make a lost, doubled or misplaced line show up.
        return "line " + std::to_string(i) + " " + std::string(90, (char)('a' + i % 26)) + "\n";
    };
    std::atomic<int> phase{0};
    std::string seen_waiting, seen_before_release;
    // A plain bool is enough: the writer sets it and this thread reads it after the join.
    bool released = false;
    std::thread writer([&] {
        // The context keeps this pointer, so path has to outlive the writer's use of it; the join
        // below sees to that.
        thread_context()->log_name = path.c_str();
        for (int i = 0; i < 200; i++) log_printf(LOG_CONTROL, "%s", line(i).c_str());
        phase = 1;
        // This wait is what makes the kept lines go to the file. The reader looks about 100 ms
        // into the 300.
        sleep_ms(300);  // the reader looks at the file meanwhile
        // Logged after the wait, so it stays in the kept room until log_name_release writes it.
        log_printf(LOG_CONTROL, "%s", line(200).c_str());
        phase = 2;
        while (phase.load() != 3) std::this_thread::yield();
        log_name_release();
        released = thread_context()->log_name == nullptr && thread_context()->log_pending == nullptr;
        phase = 4;
    });
    while (phase.load() != 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen_waiting = read_file(path);
    while (phase.load() != 2) std::this_thread::yield();
    seen_before_release = read_file(path);
    phase = 3;
    writer.join();
    const std::string whole = read_file(path);
    g_log_mask = saved_mask;
    remove_tree(dir);

    std::string expected;
    for (int i = 0; i < 200; i++) expected += line(i);
    // Cuts the first 25 characters off each line and keeps its line end. For a stamp, a blank and
    // "ab\n", end is 27 and the piece is 27 + 1 - 25 = 3 characters from position 25. Lines must
    // be at least 25 characters long, or the unsigned length wraps. A last line without a line end
    // is taken up to the end of the text.
    auto without_stamps = [](const std::string& text) {
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size() - 1;
            out += text.substr(at + 25, end + 1 - at - 25);  // 24 characters of time and a blank
            at = end + 1;
        }
        return out;
    };
    EXPECT_EQ(without_stamps(seen_waiting), expected);
    EXPECT_EQ(without_stamps(seen_before_release), expected);  // the last line is still kept
    EXPECT_EQ(without_stamps(whole), expected + line(200));
    EXPECT_TRUE(released);
}

// ---- OutputBuffer -------------------------------------------------------------

TEST(OutputBufferPrintf, AppendsBehindThePendingBytes) {
    // Starts in the middle of the data to show that new text goes to start + len and that start
    // stays put. "200 OK\r\n" is 8 characters, the value returned, and brings len from 2 to 10.
    auto b = new_buffer();
    b->start = 40;
    b->len = 2;
    memcpy(b->data + 40, "ab", 2);
    EXPECT_EQ(buf_printf(b.get(), "%d %s\r\n", 200, "OK"), 8);
    EXPECT_EQ(b->start, 40u);
    EXPECT_EQ(pending(*b), "ab200 OK\r\n");
    EXPECT_EQ(buf_printf(b.get(), "%s", ""), 0);
    EXPECT_EQ(b->len, 10u);
}

TEST(OutputBufferPrintf, TextThatFillsTheBufferExactlyIsKept) {
    auto b = new_buffer();
    b->start = 1000;
    // The pending bytes end 10 short of the capacity, so the ten digits fill it to the last byte.
    // No room remains for a terminating NUL, which therefore must not count as part of the text.
    b->len = OUTPUT_BUFFER_SIZE - 1000 - 10;
    EXPECT_EQ(buf_printf(b.get(), "%s", "0123456789"), 10);
    EXPECT_EQ(b->start + b->len, OUTPUT_BUFFER_SIZE);
    EXPECT_EQ(std::string(b->data + OUTPUT_BUFFER_SIZE - 10, 10), "0123456789");
}

// An OutputBuffer followed by guard bytes, to see that nothing is written
// beyond its data.
struct GuardedBuffer {
    OutputBuffer buffer;
    char guard[64];
};
// Global because the exit hook receives nothing but a status.
GuardedBuffer* g_guarded = nullptr;

bool guard_intact() {
    for (char c : g_guarded->guard) {
        if (c != 'G') return false;
    }
    return true;
}

// Stands in for the normal fatal exit and folds the guard's state into the status: 1 when the
// overflow was caught with the guard whole, 3 when the guard was overwritten.
void exit_checking_guard(int status) { _exit(guard_intact() ? status : 3); }

TEST(OutputBufferDeath, PrintfOverflowIsFatalEvenWithRoomInFront) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // 524,000 + 280 + 10 = 524,290 lies past the end. Moving the 280 pending bytes to the front
    // would make room, but buf_printf does not move them, unlike buf_write. Status 4 would mean
    // that it returned.
    EXPECT_EXIT(
        {
            g_guarded = new GuardedBuffer;
            memset(g_guarded, 0, sizeof *g_guarded);
            memset(g_guarded->guard, 'G', sizeof g_guarded->guard);
            // 524,280 used, almost all of it free room in front of start.
            g_guarded->buffer.start = 524000;
            g_guarded->buffer.len = 280;
            g_fatal_exit = exit_checking_guard;
            buf_printf(&g_guarded->buffer, "%s", "0123456789");
            _exit(4);  // not reached when the overflow is caught
        },
        ::testing::ExitedWithCode(1), "Buffer overflow\n");
}

TEST(OutputBufferDeath, WriteBeyondCapacityIsFatal) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // With start at 0 there is nothing to gain by moving: 8 bytes are free and 9 are to be
    // written.
    EXPECT_EXIT(
        {
            auto b = new_buffer();
            b->start = 0;
            b->len = OUTPUT_BUFFER_SIZE - 8;
            buf_write(b.get(), "012345678", 9);
        },
        ::testing::ExitedWithCode(1), "buf_write; Buffer overflow\n");
}

struct WriteCase {
    const char* name;
    uint32_t start, len, count;
    // Tells whether the pending bytes were moved: 0 after a move, the old start otherwise.
    uint32_t start_after;
};

class OutputBufferWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OutputBufferWrite, KeepsPendingBytesAndMovesThemOnlyWhenNeeded) {
    const WriteCase& c = GetParam();
    auto b = new_buffer();
    b->start = c.start;
    b->len = c.len;
    // A running alphabet shows bytes that were moved to the wrong place, and its lower case stays
    // distinct from the 'Z's written behind it.
    for (uint32_t i = 0; i < c.len; i++) b->data[c.start + i] = (char)('a' + i % 26);
    std::string before = pending(*b);
    std::string bytes(c.count, 'Z');
    buf_write(b.get(), bytes.data(), c.count);
    EXPECT_EQ(b->start, c.start_after);
    EXPECT_EQ(b->len, c.len + c.count);
    EXPECT_LE(b->start + b->len, OUTPUT_BUFFER_SIZE);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of up to half a
    // megabyte.
    EXPECT_TRUE(pending(*b) == before + bytes) << "pending bytes changed";
}

// The bytes stay where they are as long as start + len + count is at most the capacity.
// "FillsBehindExactly" hits it: 8 + (size - 18) + 10 = size. "MovedAndFillsExactly" would end 20
// beyond it, but from the front (size - 40) + 40 fits exactly. An empty buffer at the very end
// goes back to 0 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputBufferWrite,
    ::testing::Values(
        WriteCase{"FitsBehind", 100, 10, 20, 100},
        WriteCase{"FillsBehindExactly", 8, OUTPUT_BUFFER_SIZE - 18, 10, 8},
        WriteCase{"MovedToTheFront", 500000, 10, 30000, 0},
        WriteCase{"MovedAndFillsExactly", 20, OUTPUT_BUFFER_SIZE - 40, 40, 0},
        WriteCase{"EmptyBufferAtEnd", OUTPUT_BUFFER_SIZE, 0, 5, 0},
        WriteCase{"NothingToWrite", 300, 7, 0, 300}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// ---- system error texts ---------------------------------------------------------

struct ErrorTextCase {
    const char* name;
    int code;
    // The size told to the function, at most the 512 bytes of the test's array.
    size_t size;
    const char* expected;
};

class SystemErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(SystemErrorText, FormatsTextAndCode) {
    const ErrorTextCase& c = GetParam();
    char out[512];
    // Leaves no stray NUL in the array, so a text without its own terminator would run on into the
    // x's and fail the comparison.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(system_error_text(out, c.size, c.code), out);
    EXPECT_STREQ(out, c.expected);
}

// Known codes get their text and the number in hex: ECONNREFUSED is 111, or 0x6f. Codes without a
// text give the number in decimal, sign included. A size of 10 leaves nine characters and the
// terminator: "No such f".
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemErrorText,
    ::testing::Values(
        ErrorTextCase{"NoSuchFile", ENOENT, 512, "No such file or directory (0x2)"},
        ErrorTextCase{"PermissionDenied", EACCES, 512, "Permission denied (0xd)"},
        ErrorTextCase{"HexCode", ECONNREFUSED, 512, "Connection refused (0x6f)"},
        ErrorTextCase{"NoTextForCode", 99999, 512, "error number 99999"},
        ErrorTextCase{"NegativeCode", -3, 512, "error number -3"},
        ErrorTextCase{"CutToTheCallersSize", ENOENT, 10, "No such f"}),
    [](const ::testing::TestParamInfo<ErrorTextCase>& info) { return std::string(info.param.name); });

}  // namespace
