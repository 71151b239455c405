// The event log: one line per entry in the file "eventlog" of the service
// layer's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "abstract.h"
#include "proc.h"
#include "service.h"
#include "util.h"

namespace {

// Checks the shape of the time, not its ranges: a month of 99 would match as well. The pattern is
// put in front of others and used with regex_match, so the stamp has to open the line.
const std::string kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// getline drops the line end and also returns a last line that lacks one, so a missing final '\n'
// cannot be seen in the result. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

class EventLog : public ::testing::Test {
protected:
    std::string dir = make_temp_dir("eventlog");
    // Built from dir, which therefore has to be declared first. The fixture does not create this
    // folder, so the tests that read entries also need the log to make it.
    std::string root = dir + "/svc";
    void SetUp() override { setenv("KESTRANE_SERVICE_ROOT", root.c_str(), 1); }
    void TearDown() override {
        unsetenv("KESTRANE_SERVICE_ROOT");
        remove_tree(dir);
    }
    std::string entries() { return read_file(root + "/eventlog"); }
};

TEST_F(EventLog, OneLinePerEntryWithTimeTypeSourceAndMessage) {
    AddToMessageLog(EVENTLOG_ERROR_TYPE, "StartServiceCtrlDispatcher failed.");
    AddToMessageLog(EVENTLOG_WARNING_TYPE, "SetServiceStatus failed");
    AddToMessageLog(EVENTLOG_INFORMATION_TYPE, "The Kestrane98 Client has been started.");
    // Line ends of the message never split an entry.
    AddToMessageLog(EVENTLOG_ERROR_TYPE, "Invalid command line parameters.\n");
    // A line end inside the message becomes one blank and the "\r\n" at its end disappears, which
    // gives "two lines" below.
    AddToMessageLog(EVENTLOG_ERROR_TYPE, "two\nlines\r\n");

    std::string text = entries();
    std::vector<std::string> lines = lines_of(text);
    // Has to stop the test on a mismatch, since the loop below indexes expected[] with the number
    // of lines found.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(text.back(), '\n');
    const char* expected[] = {
        "error Kestrane98Client StartServiceCtrlDispatcher failed\\.",
        "warning Kestrane98Client SetServiceStatus failed",
        "information Kestrane98Client The Kestrane98 Client has been started\\.",
        "error Kestrane98Client Invalid command line parameters\\.",
        "error Kestrane98Client two lines",
    };
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kTime + " " + expected[i]))) << lines[i];
    }
}

TEST_F(EventLog, FolderFromTheEnvironmentElseTheSystemOne) {
    EXPECT_EQ(std::string(service_root()), root);
    // An empty value counts the same as an unset one. The changes between the calls take effect at
    // once, so the folder must not be cached.
    setenv("KESTRANE_SERVICE_ROOT", "", 1);
    EXPECT_STREQ(service_root(), "/var/lib/kestrane-client");
    unsetenv("KESTRANE_SERVICE_ROOT");
    EXPECT_STREQ(service_root(), "/var/lib/kestrane-client");
}

TEST_F(EventLog, EntriesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    // The writer's number travels in the pointer value itself, so no argument object has to
    // outlive the loop that starts the threads.
    ThreadStart writer = [](void* arg) -> void* {
        long id = (long)(intptr_t)arg;
        for (int i = 0; i < kEach; i++) {
            char message[200];
            snprintf(message, sizeof message, "writer %ld entry %d %s", id, i,
                     "padding padding padding padding padding padding padding padding");
            AddToMessageLog(EVENTLOG_INFORMATION_TYPE, message);
        }
        return nullptr;
    };
    Thread* threads[kThreads];
    for (long t = 0; t < kThreads; t++) threads[t] = create_thread(writer, (void*)(intptr_t)t);
    // The file is read right after this loop, so the writers must have ended by then.
    for (Thread* t : threads) thread_close(t);

    std::vector<std::string> lines = lines_of(entries());
    ASSERT_EQ(lines.size(), (size_t)(kThreads * kEach));
    // The eighth "padding" has no blank behind it, hence the optional one. Two entries mixed into
    // one line fail this pattern, and a split one also upsets the count of 4 * 50 = 200.
    std::regex whole(kTime + " information Kestrane98Client writer [0-3] entry [0-9]+ (padding ?){8}");
    int bad = 0;
    for (const std::string& line : lines) {
        if (!std::regex_match(line, whole)) bad++;
    }
    EXPECT_EQ(bad, 0);
}

TEST_F(EventLog, FailureIsLoggedButNotToTheEventLogOrStderr) {
    // The folder's place is taken by a plain file: the entry cannot be made.
    setenv("KESTRANE_SERVICE_ROOT", (dir + "/plainfile/svc").c_str(), 1);
    write_file(dir + "/plainfile", "x");
    // Copied whole so that the log file and sink set below can be undone before the checks; one
    // that ends the test early then leaves no pointer to the freed sink.
    ThreadContext saved = *thread_context();
    std::unique_ptr<OutputBuffer> sink(new OutputBuffer);
    memset(sink.get(), 0, sizeof *sink);
    FILE* log = tmpfile();
    thread_context()->log_file = log;
    thread_context()->reply_sink = sink.get();

    ::testing::internal::CaptureStderr();
    AddToMessageLog(EVENTLOG_ERROR_TYPE, "lost entry");
    std::string err = ::testing::internal::GetCapturedStderr();
    *thread_context() = saved;

    EXPECT_EQ(err, "");
    // ENOTDIR is 20, hence 0x14. The exact comparison also shows that the lost message itself is
    // not passed on, just the report of the failure.
    EXPECT_EQ(std::string(sink->data + sink->start, sink->len), "AddToMessageLog: Not a directory (0x14)\n");
    fflush(log);
    rewind(log);
    char line[512] = {0};
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    // Skips the 24 characters of time and the blank, which the log file has and the sink does not.
    EXPECT_STREQ(line + 25, "AddToMessageLog: Not a directory (0x14)\n");
    fclose(log);
}

}  // namespace
