// The hand-written scanners and formatters of the reply and request path
// against the C library calls whose results they must reproduce: "%d" of
// sscanf, "%.1f" of snprintf, and the accept/reject decisions on status and
// size lines that the sscanf formats "%20s%d", "HTTP/%n%*s%n%d" and
// "%d %n%*s%n" make.  The reply cases run HTTPGetReply over a plain socket
// pair, so every decision is the one a load generator takes.
#include "http_test_support.h"

#include <climits>

namespace {

using namespace httptest;

// Expected values come from running sscanf on the same text, not from constants, so for inputs
// beyond the int range HT_scan_int has to match whatever this platform's library yields.
TEST(HTScanInt, ReadsWhatSscanfPercentDReads) {
    // The list covers signs, all six white-space characters, leading zeros, both int limits and
    // their neighbours, and text that is no number. The literal "\x01" "5" is split because
    // "\x015" would be read as one hex escape.
    const char* const inputs[] = {
        "0", "200", "+7", "-7", "  42 rest", "\t\v\f\r\n9x", "007", "12abc", "-0", "2147483647", "2147483648",
        "-2147483648", "-2147483649", "99999999999", "-99999999999", "123456789012345678901234567890",
        "", " ", "+", "-", "+-3", "- 3", "x12", "\x01" "5", "0x1f", "1.5",
    };
    for (const char* text : inputs) {
        // Both outputs start from the same odd value, so on unreadable text the comparison of got
        // and want also proves that HT_scan_int leaves its output untouched, as sscanf does.
        int want = -12345;
        int want_end = -1;
        // %n is not counted in the result, so a read number gives 1. Empty or blank text gives
        // EOF, not 0, hence the tests against 1.
        int matched = sscanf(text, "%d%n", &want, &want_end);
        int got = -12345;
        const char* end = nullptr;
        bool ok = HT_scan_int(text, &got, &end);
        EXPECT_EQ(ok, matched == 1) << "'" << text << "'";
        EXPECT_EQ(got, want) << "'" << text << "'";
        if (ok && matched == 1) {
            // The end is compared only after a success, since a failed sscanf never reaches %n and
            // want_end would still be -1.
            EXPECT_EQ(end - text, want_end) << "'" << text << "'";
        }
    }
}

TEST(HTVersionText, WritesWhatPercentPoint1fOfTheLevelWrites) {
    // The extremes exercise sign and digit handling where negating INT_MIN would overflow. The
    // loop adds each level around the real ones, for example 11 for "HTTP/1.1", -5 for "HTTP/-0.5"
    // and 0 for "HTTP/0.0".
    std::vector<int> levels = {INT_MIN, INT_MIN + 1, -1000000007, INT_MAX, INT_MAX - 1, 1000000007, 123456789};
    for (int level = -250; level <= 250; ++level) levels.push_back(level);
    for (int level : levels) {
        char want[64];
        snprintf(want, sizeof want, "HTTP/%.1f", level * 0.1);
        char got[64];
        // The filler makes a forgotten terminator visible: the text would run on into '#'
        // characters and compare unequal, where leftover zero bytes could hide it.
        memset(got, '#', sizeof got);
        HT_version_text(level, got, sizeof got);
        EXPECT_STREQ(got, want) << level;
    }
}

// The decisions as the sscanf formats make them.
bool reference_head(const std::string& line) {
    // Room for 20 characters and the terminator, so only the start of the line is judged.
    // "HTTP/1.12345678901234 200" has 21 characters before the blank; its number is cut off and
    // the head is refused.
    char head[21];
    snprintf(head, sizeof head, "%s", line.c_str());
    char word[21];
    int number = 0;
    // Two conversions must succeed, a word and a number after it. "HTTP/ 200" passes here, with
    // "HTTP/" as the word, and is refused only by reference_status.
    return strncmp(head, "HTTP/", 5) == 0 && sscanf(head, "%20s%d", word, &number) == 2;
}

bool reference_status(const std::string& line, int* status) {
    int start = -1;
    int end = -1;
    // Only the final %d counts towards the result. For "HTTP/ 200" the skipped word swallows
    // "200", nothing is left for %d, and the line is refused.
    if (sscanf(line.c_str(), "HTTP/%n%*s%n%d", &start, &end, status) != 1 || start < 0 || end < 0) return false;
    while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
    // Blanks and tabs before the version were skipped above, but other white space counts towards
    // the 11 characters: one \v before "1.1" makes 4 and passes, nine make 12 and fail.
    return end - start <= 11;
}

bool reference_size(const std::string& line, int* size, std::string* name) {
    int start = -1;
    int end = -1;
    // The result is 1 even when no name follows the number, so the positions decide: for "3000"
    // alone, end stays -1. The blank in the format also matches nothing at all, which is why a
    // name directly after the digits is accepted.
    if (sscanf(line.c_str(), "%d %n%*s%n", size, &start, &end) != 1 || start < 0 || end <= start) return false;
    // A name of 99 characters is still read and then fails as a wrong name; one of 100 makes the
    // size line itself bad.
    if (end - start > 99) return false;
    *name = line.substr((size_t)start, (size_t)(end - start));
    return true;
}

const std::string kPath = "file_set/dir00003/class1_2";
const int kSize = 3000;

// One reply read by HTTPGetReply with validation on from a plain socket
// pair: the result and the error lines.
std::pair<int, std::string> get_reply(const std::string& status_line, const std::string& size_line, int size) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TestState state;
    http_info* http = http_method(nullptr);
    http->input->socket = fds[0];
    http->input->plain = 1;
    prepare(http, state.cs, kPath, size);
    http->request->validate = 1;
    http->request->http_version = 11;
    // The file's bytes after the size line, as many as make the whole body
    // kSize long; the first of them is the name's first letter, which the
    // check of every 4,096th byte looks at.
    size_t rest = (size_t)kSize > size_line.size() + 1 ? (size_t)kSize - size_line.size() - 1 : 1;
    // For the size line "3000 file_set/dir00003/class1_2", 31 characters long, rest is 3000 - 31 -
    // 1 = 2968, which brings the body to 3,000 bytes.
    std::string body = size_line + "\n" + std::string(rest, 'x');
    body[size_line.size() + 1] = kPath[0];
    std::string text = status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The same thread writes and later reads, so the whole reply must fit into the socket's
    // buffer. At about 3 KB it does, and a short send would show here.
    EXPECT_EQ(send(fds[1], text.data(), text.size(), 0), (ssize_t)text.size());
    // Ends the stream, so a reader that wants more than was sent sees the end of the data instead
    // of waiting forever.
    shutdown(fds[1], SHUT_WR);
    LogCapture log;
    int result = HTTPGetReply(http);
    std::string lines = log.text();
    // Takes the descriptor back before the object is freed, because fds[0] is closed below and
    // must not be closed twice.
    http->input->socket = -1;
    http_free(http);
    close(fds[0]);
    close(fds[1]);
    return {result, lines};
}

TEST(ReplyScanning, StatusLinesAreJudgedAsTheScanFormatsJudgeThem) {
    const std::string size_line = std::to_string(kSize) + " " + kPath;
    const char* const lines[] = {
        "HTTP/1.1 200 OK", "HTTP/1.0 200", "HTTP/1.1\t200\tOK", "HTTP/1.1 +200 OK", "HTTP/1.1 0200 OK",
        "HTTP/1.1 -200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 2000 OK", "HTTP/1.1 99999999999 OK",
        "HTTP/ 1.1 200 OK", "HTTP/\t1.1 200", "HTTP/\v1.1 200", "HTTP/\v\v\v\v\v\v\v\v\v1.1 200",
        "HTTP/12345678901 200", "HTTP/123456789012 200", "HTTP/1.1234567890 200",
        "HTTP/1.12345678901234 200", "HTTP/1.1 OK 200", "HTTP/1.1", "HTTP/1.1 ", "HTTP/1.1 +", "HTTP/", "HTTP/ 200",
        "HTTP/1.1\f200", "http/1.1 200 OK", "HTTPS/1.1 200 OK", "HTTP/1.1 2x0",
    };
    for (const char* line : lines) {
        std::string want;
        int status = 0;
        // The order of these tests is part of the expectation. "HTTP/1.1 OK 200" fails both
        // references and must be reported as a null status line. The division also rejects 2000
        // (20) and -200 (-2).
        if (!reference_head(line)) want = "null status line";
        else if (!reference_status(line, &status)) want = "bad status line";
        else if (status / 100 != 2) want = "Status " + std::to_string(status);
        else want = "pass";
        std::pair<int, std::string> got = get_reply(line, size_line, kSize);
        if (want == "pass") {
            EXPECT_EQ(got.first, 1) << "'" << line << "': " << got.second;
            EXPECT_EQ(got.second, "") << "'" << line << "'";
        } else {
            EXPECT_EQ(got.first, -1) << "'" << line << "'";
            EXPECT_NE(got.second.find(want), std::string::npos) << "'" << line << "' wants " << want << ": "
                                                                << got.second;
        }
    }
}

TEST(ReplyScanning, SizeLinesAreJudgedAsTheScanFormatsJudgeThem) {
    const std::string size = std::to_string(kSize);
    // 4294970296 is 2^32 + 3000, so a conversion that keeps the low 32 bits reads 3000;
    // reference_size decides whether that counts as a match. Text after the name, such as " tail",
    // is ignored, while "x" joined to the name makes it a different name.
    const std::string lines[] = {
        size + " " + kPath, size + "\t" + kPath, " " + size + " " + kPath, "+" + size + " " + kPath,
        "0" + size + " " + kPath, size + kPath, size + "   " + kPath + "  ", size + " " + kPath + " tail",
        size, size + " ", "-" + size + " " + kPath, "x" + size + " " + kPath, size + " " + kPath + "x",
        size + " " + std::string(99, 'n'), size + " " + std::string(100, 'n'), "4294970296 " + kPath,
    };
    for (const std::string& line : lines) {
        int want_size = 0;
        std::string want_name;
        std::string want;
        // A line with several faults is expected to report the first in this order: form, then
        // size, then name.
        if (!reference_size(line, &want_size, &want_name)) want = "bad size line";
        else if (want_size != kSize) want = "bad file size";
        else if (want_name != kPath) want = "bad url name";
        else want = "pass";
        std::pair<int, std::string> got = get_reply("HTTP/1.1 200 OK", line, kSize);
        if (want == "pass") {
            EXPECT_EQ(got.first, 1) << "'" << line << "': " << got.second;
        } else {
            EXPECT_EQ(got.first, -1) << "'" << line << "'";
            EXPECT_NE(got.second.find(want), std::string::npos) << "'" << line << "' wants " << want << ": "
                                                                << got.second;
        }
    }
}

}  // namespace
