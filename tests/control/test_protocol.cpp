// The control protocol end to end: the built client on a loopback port,
// spoken to as a benchmark manager would.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "client_process.h"
#include "net.h"

namespace {

// Runs the built client and talks to it over loopback TCP, comparing its answers byte for byte.
// Each test gets a newly started client, and TearDown closes the test's sockets before stopping it
// and expects stop_client to return 0. Most tests use exchange, which sends RESULT after the bytes
// under test and cuts off its fixed reply, so even a command that answers nothing can be checked
// without waiting for a timeout. Tests of the greeting, of closing and of split input read the
// socket themselves. fresh_query is the common baseline: the settings a new connection reports.
const std::string GREETING = "100 Kestrane99_SSL-v1.0.alt.WIN32\n";
// Line ends are part of what is compared: this reply ends in CR LF, while the greeting and the
// overflow error end in a bare LF.
const std::string OK = "200 OK\r\n";
// RESULT's fixed reply marks the end of what came before it.
const std::string SENTINEL = "foobarbaz\n200 OK\r\n";

// The status lines alone, without the closing OK, so that a caller can add OK or swap a single
// line. Times are in seconds here, though the record keeps milliseconds: 3000 shows as 3.
std::string fresh_query() {
    return "Client Name:     \r\n"
           "Server Name:     \r\n"
           "Rampup Time:     3\r\n"
           "Run Time:        5\r\n"
           "Rampdown Time:   0\r\n"
           "Load Generators: 2\r\n"
           "Load:            10.000000\r\n"
           "State:           SETUP\r\n"
           "Auto Advance:    0\r\n"
           "Active LGs:      0\r\n";
}

class Protocol : public ::testing::Test {
protected:
    // If the start fails, the test body is skipped, but TearDown still runs.
    void SetUp() override { ASSERT_TRUE(start_client(client)) << client.result.err; }
    void TearDown() override {
        // Sockets are collected in fds and closed here because a failed ASSERT leaves the test
        // body early.
        for (int fd : fds) close(fd);
        EXPECT_EQ(stop_client(client), 0) << client.result.err;
    }
    // The greeting has already been read when this returns, so the next bytes on the socket belong
    // to the first command. The result can be negative, which is why callers assert on it before
    // using it.
    int open_connection() {
        int fd = connect_client(client);
        EXPECT_GE(fd, 0);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Sends the bytes, then the sentinel command, and returns exactly what
    // was answered before the sentinel's reply.
    std::string exchange(int fd, const std::string& bytes) {
        // The bytes must end in a newline, or be empty; otherwise RESULT would become part of the
        // unfinished line and its reply would not come.
        EXPECT_TRUE(send_all(fd, bytes + "RESULT\r\n"));
        std::string got = recv_until(fd, SENTINEL);
        // Searching from the end finds the last sentinel, and the check below then requires that
        // nothing follows it.
        size_t at = got.rfind(SENTINEL);
        EXPECT_NE(at, std::string::npos) << "no reply; got: " << got;
        if (at == std::string::npos) return got;
        EXPECT_EQ(at + SENTINEL.size(), got.size()) << "bytes after the sentinel";
        return got.substr(0, at);
    }
    ClientProcess client;
    std::vector<int> fds;
};

TEST_F(Protocol, GreetingArrivesBeforeAnyInput) {
    // Connects without open_connection, which would already have taken the greeting. The socket is
    // therefore added to fds by hand.
    int fd = connect_loopback(client.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    EXPECT_EQ(recv_count(fd, GREETING.size()), GREETING);
    EXPECT_EQ(recv_for(fd, 200), "");  // and nothing else
}

TEST_F(Protocol, RepliesByteForByte) {
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    // RESULT's own reply, which the other cases use to mark their end.
    ASSERT_TRUE(send_all(fd, "RESULT\r\n"));
    EXPECT_EQ(recv_count(fd, SENTINEL.size()), SENTINEL);
    EXPECT_EQ(recv_for(fd, 100), "");
    struct Case {
        std::string sent;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"QUERY\r\n", fresh_query() + OK},
        {"query\r\n", fresh_query() + OK},
        {"QuErY\n", fresh_query() + OK},
        {"\"QUERY\"\r\n", fresh_query() + OK},
        {"FOO\r\n", "401 ERROR: UNKNOWN COMMAND\r\n"},
        {"HELP extra\r\n", "400 USAGE: HELP\r\n"},
        {"CLIENT\r\n", "400 USAGE: CLIENT [name]\r\n"},
        {"CLIENT a b\r\n", "400 USAGE: CLIENT [name]\r\n"},
        {"RUN 60\r\n", OK},
        {"RESTART\r\n", "RESTART not implemented yet\r\n"},
        {"restart x\r\n", "400 USAGE: RESTART\r\n"},
        {"\r\n", ""},
        {"\n", ""},
        {"  \t \r\n", ""},
        {"RESET\r\n", OK},
    };
    // The cases share one connection, so their order matters: RUN 60 changes the run time, and the
    // QUERY cases that expect the fresh answer have to come before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(exchange(fd, c.sent), c.reply);
    }
}

TEST_F(Protocol, HelpListsTheRegisteredUsageTexts) {
    // Every command's usage text, in lookup order (newest registered first).
    const std::vector<std::pair<std::string, std::string>> table = {
        {"RESULTS", "RESULTS"},
        {"LOAD", "LOAD [val]"},
        {"WORKLOAD", "WORKLOAD [file]"},
        {"WORKLOAD99",
         "WORKLOAD99 [URL_ROOT] [DYNAMIC_ROOT] [DYN_GET_SCRIPT] [DYN_COOKIE_SCRIPT] [DYN_CGI_SCRIPT] [MAX_DIR] "
         "[MAX_FILE] [DYNAMIC] [POST] [COOKIE] [PCT_KA] [REQUESTS_PER_KA] [USER_LINE_SPEED] [USER_SPEED_LIMIT] "
         "[EXPIRED_LIST] [[classname prob] ... ]"},
        {"FETCHURL", "FETCHURL url"},
        {"PING", "PING host"},
        {"HTTPPROTO", "HTTPPROTO [level*10]"},
        {"ABORTIVE_CLOSE", "ABORTIVE_CLOSE [num]"},
        {"TERMINATE", "TERMINATE"},
        {"SRANDOM", "SRANDOM [int]"},
        {"READFILE", "READFILE [file]"},
        {"WRITEFILE", "WRITEFILE [file]"},
        {"WAITADV", "WAITADV [mode]"},
        {"SERVER", "SERVER [name]"},
        {"RUN", "RUN [time]"},
        {"RESULT", "RESULT"},
        {"RESTART", "RESTART"},
        {"RESET", "RESET"},
        {"RAMPUP", "RAMPUP [time]"},
        {"RAMPDOWN", "RAMPDOWN [time]"},
        {"QUIT", "QUIT"},
        {"QUERY", "QUERY"},
        {"LOADGEN", "LOADGEN [num]"},
        {"INIT", "INIT"},
        {"HELP", "HELP"},
        {"DOSHUTDOWN", "DOSHUTDOWN"},
        {"DORUN", "DORUN"},
        {"DORAMPUP", "DORAMPUP"},
        {"DORAMPDOWN", "DORAMPDOWN"},
        {"CLIENTNUM", "CLIENTNUM [number]"},
        {"CLIENT", "CLIENT [name]"},
        {"AUTOADV", "AUTOADV [num]"},
    };
    ASSERT_EQ(table.size(), 32u);
    // Commands added later come after the 32 lines, in the order added.
    const std::vector<std::string> appended = {"TLSPROTO [SSL3|TLS1.2|TLS1.3] [cipher list]", "STATS"};
    std::string expected;
    // Only the usage text appears in the reply; the keyword in the first column just labels the
    // row.
    for (const auto& entry : table) expected += entry.second + "\r\n";
    for (const std::string& usage : appended) expected += usage + "\r\n";
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, "HELP\r\n"), expected + OK);
}

TEST_F(Protocol, EachSettingShowsInQuery) {
    struct Case {
        std::string command;
        std::string line;  // the QUERY line that changes
    };
    // LOADGEN -1 shows as 4294967295 because QUERY prints that count unsigned, while Auto Advance
    // keeps its sign. The wrapped 704 ms shows as 0 because QUERY reports whole seconds.
    const std::vector<Case> cases = {
        {"CLIENT alpha", "Client Name:     alpha\r\n"},
        {"SERVER web.example.test", "Server Name:     web.example.test\r\n"},
        {"RAMPUP 0", "Rampup Time:     0\r\n"},
        {"RAMPUP 17", "Rampup Time:     17\r\n"},
        {"RUN abc", "Run Time:        0\r\n"},
        {"RUN 3000000", "Run Time:        3000000\r\n"},  // above the signed 32-bit range in ms
        {"RUN 4294968", "Run Time:        0\r\n"},        // 4294968000 ms wraps to 704
        {"RAMPDOWN 4", "Rampdown Time:   4\r\n"},
        {"LOADGEN 12", "Load Generators: 12\r\n"},
        {"LOADGEN -1", "Load Generators: 4294967295\r\n"},
        {"LOAD 2.5", "Load:            2.500000\r\n"},
        {"AUTOADV 1", "Auto Advance:    1\r\n"},
        {"autoadv -2", "Auto Advance:    -2\r\n"},
    };
    const std::string fresh = fresh_query();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A new connection starts from the defaults again.
        int fd = open_connection();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(exchange(fd, c.command + "\r\n"), OK);
        std::string query = exchange(fd, "QUERY\r\n");
        // Must be fatal: the subtraction below is unsigned and would wrap on a reply shorter than
        // OK.
        ASSERT_GE(query.size(), OK.size());
        query.resize(query.size() - OK.size());
        // Exactly one line differs from the fresh answer: the expected one.
        std::string expected;
        size_t from = 0;
        // The key keeps its colon, so "Load:" does not also match "Load Generators:".
        std::string key = c.line.substr(0, c.line.find(':') + 1);
        while (from < fresh.size()) {
            // Relies on every line of fresh_query ending in CR LF. Without one, find would return
            // npos, adding 2 would wrap to 1, and the loop would start over without end.
            size_t end = fresh.find("\r\n", from) + 2;
            std::string line = fresh.substr(from, end - from);
            expected += line.compare(0, key.size(), key) == 0 ? c.line : line;
            from = end;
        }
        EXPECT_EQ(query, expected);
    }
}

TEST_F(Protocol, NamesUpTo255Characters) {
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    const std::string too_long = "401 ERROR: STRING TOO LONG: 256 character maximum\r\n";
    for (const std::string keyword : {"CLIENT", "SERVER"}) {
        SCOPED_TRACE(keyword);
        // Each name gets its own letter, and the refused one uses x, so a name stored in the wrong
        // field or a cut-off long name would show in QUERY.
        std::string name255(255, keyword[0] == 'C' ? 'c' : 's');
        EXPECT_EQ(exchange(fd, keyword + " " + name255 + "\r\n"), OK);
        EXPECT_EQ(exchange(fd, keyword + " " + std::string(256, 'x') + "\r\n"), too_long);
        std::string query = exchange(fd, "QUERY\r\n");
        std::string label = keyword == "CLIENT" ? "Client Name:     " : "Server Name:     ";
        EXPECT_NE(query.find(label + name255 + "\r\n"), std::string::npos) << "the old name stays";
    }
}

TEST_F(Protocol, TwoCommandsInOneSegmentThenClose) {
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    // Both lines go out in one send, so the client must run every complete line it holds, not one
    // per read. The close must also wait until both replies have been sent.
    ASSERT_TRUE(send_all(fd, "QUERY\r\nQUIT\r\n"));
    std::string rest;
    EXPECT_TRUE(wait_closed(fd, 10000, &rest));
    EXPECT_EQ(rest, fresh_query() + OK + OK);
}

TEST_F(Protocol, QuitClosesAfterItsReplyOthersStayOpen) {
    int first = open_connection();
    int second = open_connection();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Changes only the first connection, so shared parameters would show up in the last check.
    EXPECT_EQ(exchange(first, "CLIENT one\r\n"), OK);
    ASSERT_TRUE(send_all(first, "quit\r\n"));
    std::string rest;
    EXPECT_TRUE(wait_closed(first, 10000, &rest));
    EXPECT_EQ(rest, OK);
    // The other connection has its own parameters and goes on.
    EXPECT_EQ(exchange(second, "QUERY\r\n"), fresh_query() + OK);
}

TEST_F(Protocol, CommandSplitOverSegments) {
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    // After the third piece the client holds "QUERY\r", and a CR alone does not end a line.
    // Waiting for silence after each piece also keeps the pieces from being sent together.
    for (const std::string piece : {"QU", "ERY", "\r"}) {
        ASSERT_TRUE(send_all(fd, piece));
        EXPECT_EQ(recv_for(fd, 150), "") << "answered before its newline";
    }
    ASSERT_TRUE(send_all(fd, "\n"));
    EXPECT_EQ(recv_until(fd, OK), fresh_query() + OK);
}

TEST_F(Protocol, LongestLineRunsOneMoreByteOverflows) {
    // The input holds 524,287 bytes: a line of that length with its newline
    // is still executed.
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    // 3 bytes of FOO, 524283 blanks and the newline make exactly 524287. The RESULT that exchange
    // adds is answered only if the client frees that space again.
    std::string longest = "FOO" + std::string(524287 - 4, ' ') + "\n";
    EXPECT_EQ(exchange(fd, longest), "401 ERROR: UNKNOWN COMMAND\r\n");
    // The same number of bytes without a newline cannot become a line.
    ASSERT_TRUE(send_all(fd, std::string(524287, 'x')));
    std::string rest;
    EXPECT_TRUE(wait_closed(fd, 10000, &rest));
    EXPECT_EQ(rest, "403 ERROR: BUFFER OVERFLOW\n");
    // Only that connection is closed.
    int other = open_connection();
    ASSERT_GE(other, 0);
    EXPECT_EQ(exchange(other, "RESET\r\n"), OK);
}

TEST_F(Protocol, ManagerThatNeverReadsIsHeldBackNotFatal) {
    int fd = open_connection();
    ASSERT_GE(fd, 0);
    const std::string help = exchange(fd, "HELP\r\n");
    // An empty reference reply would make the size and content checks below pass without testing
    // anything.
    ASSERT_GT(help.size(), 100u);
    const int count = 20000;  // about 20 MB of replies, far beyond every buffer
    std::string lines;
    for (int i = 0; i < count; i++) lines += "HELP\r\n";
    // This is 20000 * 6 = 120000 bytes of commands, which fits in the 524287 bytes of input, so
    // commands that have to wait do not overflow it.
    ASSERT_TRUE(send_all(fd, lines));
    // The replies pile up while nothing is read; the client must keep going.
    usleep(500 * 1000);
    ASSERT_TRUE(client_running(client)) << client.result.err;
    int other = open_connection();
    ASSERT_GE(other, 0);
    EXPECT_EQ(exchange(other, "QUERY\r\n"), fresh_query() + OK) << "other connections are served meanwhile";
    std::string all = recv_count(fd, help.size() * count, 60000);
    // Must be fatal: compare throws if its start lies beyond the end of a short string.
    ASSERT_EQ(all.size(), help.size() * count);
    for (int i = 0; i < count; i++) {
        if (all.compare(help.size() * i, help.size(), help) != 0) {
            ADD_FAILURE() << "reply " << i << " differs";
            // One missing byte would shift every later reply, so only the first difference is
            // reported.
            break;
        }
    }
    // Shows that the connection is still in step after the backlog: no leftover reply comes before
    // this one.
    EXPECT_EQ(exchange(fd, "QUERY\r\n"), fresh_query() + OK);
    EXPECT_TRUE(client_running(client));
}

}  // namespace
