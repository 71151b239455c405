// URL parsing, string copies, host/port splitting and method names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HT.h"
#include "HTParse.h"
#include "HTString.h"

namespace {

std::string parse(const char* name, const char* related, int wanted) {
    char* r = HTParse(name, related, wanted);
    std::string out = r ? r : "(none)";
    free(r);
    return out;
}

constexpr int ALL = URL_PART_ACCESS | URL_PART_HOST | URL_PART_PATH | URL_PART_ANCHOR | URL_PART_PUNCTUATION;
constexpr int HOST = URL_PART_HOST;
constexpr int PATH = URL_PART_PATH;

struct ParseCase {
    const char* name;
    const char* related;
    int wanted;
    const char* expected;
};

TEST(HTParse, TakesApartAndJoinsTheWantedParts) {
    const char* url = "https://srv:443/file_set/dir00001/class0_1";
    const ParseCase cases[] = {
        {url, "", HOST, "srv:443"},
        {url, "", PATH, "file_set/dir00001/class0_1"},
        {url, "", PATH | URL_PART_PUNCTUATION, "/file_set/dir00001/class0_1"},
        {url, "", ALL, url},
        {url, "", 0, ""},
        {url, "", URL_PART_ACCESS, "https"},
        {url, "", URL_PART_ACCESS | URL_PART_PUNCTUATION, "https:"},
        {url, "", HOST | URL_PART_PUNCTUATION, "//srv:443"},
        {"https://srv/a/b", "", HOST, "srv"},
        // A URL made of scheme and host has the path "/".
        {"https://srv", "", PATH, "/"},
        // Anchors: what follows the first '#', up to a later one.
        {"https://srv/a#one#two", "", URL_PART_ANCHOR, "one"},
        {"https://srv/a#one", "", PATH | URL_PART_ANCHOR | URL_PART_PUNCTUATION, "/a#one"},
        // A leading "URL:" is not an access, in any case.
        {"URL:https://srv/x", "", ALL, "https://srv/x"},
        {"url:https://srv/x", "", URL_PART_ACCESS, "https"},
        // A ':' after the first '/' is no access separator.
        {"dir/a:b", "", URL_PART_ACCESS | PATH, "dir/a:b"},
        // Relative references resolved against the related URL.
        {"b.html", "https://srv/dir/a.html", ALL, "https://srv/dir/b.html"},
        {"b.html", "https://srv/dir/a.html?x/y", ALL, "https://srv/dir/b.html"},
        {"/top.html", "https://srv/dir/a.html", ALL, "https://srv/top.html"},
        {"//other/p", "https://srv/dir/a.html", ALL, "https://other/p"},
        // Another host or scheme inherits nothing.
        {"https://other", "https://srv/dir/a.html", ALL, "https://other/"},
        {"ftp:b.html", "https://srv/dir/a.html", ALL, "ftp:b.html"},
        // A related URL whose path holds no further '/' before its query.
        {"b", "https://srv/a?q", ALL, "https://srv/b"},
        {"", "", ALL, "/"},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parse(c.name, c.related, c.wanted), c.expected)
            << "name '" << c.name << "' related '" << c.related << "' wanted " << c.wanted;
    }
}

TEST(HTParseHost, GivesWhatHTParseGivesForTheHost) {
    const char* urls[] = {
        "https://srv:443/file_set/dir00001/class0_1",
        "https://srv/a/b",
        "https://srv",
        "https://srv#frag/x",
        "URL:https://srv:8443/x",
        "//srv:81/p",
        "https://user:pw@srv:82/x",
        "srv:443/x",
        "/abs/path",
        "relative/path",
        "",
    };
    for (const char* url : urls) {
        char buffer[64];
        ASSERT_TRUE(HTParse_host(url, buffer, sizeof buffer)) << url;
        EXPECT_EQ(std::string(buffer), parse(url, "", HOST)) << url;
    }
    // A URL that does not fit the buffer leaves it as it was.
    char small[8] = "unused";
    EXPECT_FALSE(HTParse_host("https://srv/x", small, sizeof small));
    EXPECT_STREQ(small, "unused");
    char exact[14];
    EXPECT_TRUE(HTParse_host("https://srv/x", exact, sizeof exact));  // 13 characters and the zero
    EXPECT_STREQ(exact, "srv");
}

// The span ends where the host part ends, and every URL that begins with
// that text followed by '/', '#' or nothing has the same host part.
TEST(HTParseHost, SpanMarksTheTextThatNamesTheHost) {
    struct SpanCase {
        const char* url;
        size_t span;
    };
    const SpanCase cases[] = {
        {"https://srv:443/file_set/dir00001/class0_1", 15},
        {"https://srv/a/b", 11},
        {"https://srv", 11},
        {"https://srv#frag/x", 11},
        {"URL:https://srv:8443/x", 20},
        {"//srv:81/p", 8},
        {"https://user:pw@srv:82/x", 22},
        {"srv:443/x", 0},
        {"/abs/path", 0},
        {"", 0},
    };
    for (const SpanCase& c : cases) {
        char buffer[64];
        size_t span = 99;
        ASSERT_TRUE(HTParse_host_span(c.url, buffer, sizeof buffer, &span)) << c.url;
        EXPECT_EQ(span, c.span) << c.url;
        EXPECT_EQ(std::string(buffer), parse(c.url, "", HOST)) << c.url;
        if (span == 0) continue;
        const std::string head(c.url, span);
        for (const char* rest : {"", "/", "/other/path?q=1", "#x/y", "/a#b:c"}) {
            const std::string other = head + rest;
            char again[64];
            ASSERT_TRUE(HTParse_host(other.c_str(), again, sizeof again)) << other;
            EXPECT_STREQ(again, buffer) << other;
        }
    }
}

TEST(HTParse, LeavesItsArgumentsUnchanged) {
    const std::string name = "https://srv:8443/p/q#frag";
    const std::string related = "https://srv/r";
    std::string n = name;
    std::string r = related;
    free(HTParse(n.c_str(), r.c_str(), ALL));
    EXPECT_EQ(n, name);
    EXPECT_EQ(r, related);
}

TEST(ScanUrl, SplitsInPlace) {
    char text[] = "https://host:81/abs/path#anchor";
    UrlParts parts;
    scan_url(text, &parts);
    ASSERT_NE(parts.access, nullptr);
    ASSERT_NE(parts.host, nullptr);
    ASSERT_NE(parts.absolute, nullptr);
    ASSERT_NE(parts.anchor, nullptr);
    EXPECT_STREQ(parts.access, "https");
    EXPECT_STREQ(parts.host, "host:81");
    EXPECT_STREQ(parts.absolute, "abs/path");
    EXPECT_STREQ(parts.anchor, "anchor");
    EXPECT_EQ(parts.relative, nullptr);

    char relative[] = "a/b";
    scan_url(relative, &parts);
    EXPECT_EQ(parts.access, nullptr);
    EXPECT_EQ(parts.host, nullptr);
    EXPECT_EQ(parts.absolute, nullptr);
    ASSERT_NE(parts.relative, nullptr);
    EXPECT_STREQ(parts.relative, "a/b");

    char empty[] = "";
    scan_url(empty, &parts);
    EXPECT_EQ(parts.relative, nullptr);
    EXPECT_EQ(parts.absolute, nullptr);
}

TEST(HTSACopy, ReplacesTheOwnedText) {
    char* text = nullptr;
    EXPECT_STREQ(HTSACopy(&text, "first"), "first");
    const char* old = text;
    EXPECT_STREQ(HTSACopy(&text, "second"), "second");
    EXPECT_STREQ(text, "second");
    EXPECT_NE((const void*)text, (const void*)old);
    // A copy of the text itself, or of a part of it, stays readable.
    HTSACopy(&text, text + 3);
    EXPECT_STREQ(text, "ond");
    // A none source leaves none (the old text is released; the sanitiser
    // builds would report a leak otherwise).
    EXPECT_EQ(HTSACopy(&text, nullptr), nullptr);
    EXPECT_EQ(text, nullptr);
}

TEST(SplitHostPort, CutsAtTheFirstColon) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"srv:443", "srv", 443}, {"srv", "srv", -1},   {"srv:0", "srv", 0},     {"srv:abc", "srv", 0},
        {"srv:", "srv", 0},      {"a:1:2", "a", 1},    {"", "", -1},            {"10.0.0.1:8080", "10.0.0.1", 8080},
    };
    for (const Case& c : cases) {
        int port = 12345;
        char* host = split_host_port(c.text, &port);
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        free(host);
    }
}

TEST(MethodName, NamesTheMethodNumbers) {
    const char* names[] = {"INVALID-METHOD", "GET",  "HEAD", "POST",   "PUT",           "DELETE",
                           "CHECKOUT",       "CHECKIN", "SHOWMETHOD", "LINK", "UNLINK", "INVALID-METHOD"};
    for (int m = 0; m <= 11; ++m) EXPECT_STREQ(method_name(m), names[m]) << m;
    EXPECT_STREQ(method_name(-1), "INVALID-METHOD");
}

}  // namespace
