// kestrane-drive's line per client: its own figures, the clients far from
// the median flagged, and the clients without results named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive_clients.h"

namespace {

// A finished client with `good` operations of mean response `ms` in one class.
ClientLine finished(const std::string& name, int64_t good, double ms) {
    ClientLine c;
    c.name = name;
    c.finished = true;
    c.report.generators = 4;
    c.report.valid_load = 3;
    c.report.conform_load = 2;
    ClassTotals t;
    t.good = good;
    t.bad = 1;
    // The class total holds summed response time, so the mean is multiplied back by the count: 500
    // operations at 12.5 ms give 6250, which the formatter must divide again to print 12.50 ms.
    t.time = ms * (double)good;
    c.report.classes.push_back(t);
    return c;
}

// Returns the line without its newline, or "" when the name has none. The newline and two blanks
// before the name and the blank after it keep "a:1" from matching inside "a:10" or in the middle
// of another line.
std::string line_of(const std::string& text, const std::string& name) {
    size_t at = text.find("\n  " + name + " ");
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(ClientLines, FiguresOfEachClient) {
    // The 10 is the measured time in seconds, so 500 good operations show as 50.0 per second; 0.25
    // is the share of the median beyond which a client is flagged.
    std::string text = format_client_lines({finished("a:1", 500, 12.5)}, 10, 0.25);
    EXPECT_EQ(line_of(text, "a:1"),
              "  a:1                           500      1      50.0       12.50 ms     3/4        2/4");
    // Only the name and the failure are set, so the line must carry the reason in place of
    // figures.
    ClientLine lost;
    lost.name = "b:2";
    lost.failure = "lost in RUN: no answer to QUERY within 5.0 s";
    text = format_client_lines({finished("a:1", 500, 12.5), lost}, 10, 0.25);
    EXPECT_EQ(line_of(text, "b:2"), "  b:2                      no results: lost in RUN: no answer to QUERY within 5.0 s");
}

// All cases use a 25% limit, and the comparison is strict: 75 against a median of 100 passes, 74
// does not. With 100, 200, 300 and 400 the median is 250, so the outer two are 60% away and the
// inner two only 20%. Each case needs one flag entry per client, since the loop indexes both lists
// together.
TEST(ClientLines, ClientsFarFromTheMedianAreFlagged) {
    struct Case {
        const char* what;
        std::vector<ClientLine> clients;
        std::vector<std::string> flags;   // per client, "" for none
    } cases[] = {
        {"one slow client of three",
         {finished("a", 100, 10), finished("b", 100, 10), finished("c", 50, 10)},
         {"", "", "  ! ops/s 50% below the median"}},
        {"exactly the share away is not flagged",
         {finished("a", 100, 10), finished("b", 100, 10), finished("c", 75, 10)},
         {"", "", ""}},
        {"just beyond it is",
         {finished("a", 100, 10), finished("b", 100, 10), finished("c", 74, 10)},
         {"", "", "  ! ops/s 26% below the median"}},
        {"a slow response, the same rate",
         {finished("a", 100, 10), finished("b", 100, 10), finished("c", 100, 20)},
         {"", "", "  ! mean response 100% above the median"}},
        {"both",
         {finished("a", 100, 10), finished("b", 100, 10), finished("c", 40, 50)},
         {"", "", "  ! ops/s 60% below the median; mean response 400% above the median"}},
        {"the median of an even count is the middle pair's mean",
         {finished("a", 100, 10), finished("b", 200, 10), finished("c", 300, 10), finished("d", 400, 10)},
         {"  ! ops/s 60% below the median", "", "", "  ! ops/s 60% above the median"}},
        {"two clients are not compared",
         {finished("a", 100, 10), finished("b", 10, 90)},
         {"", ""}},
    };
    for (const Case& c : cases) {
        std::string text = format_client_lines(c.clients, 10, 0.25);
        size_t flagged = 0;
        for (size_t i = 0; i < c.clients.size(); i++) {
            std::string line = line_of(text, c.clients[i].name);
            size_t bang = line.find("  !");
            // Compares from the marker to the end of the line, so a wrong percentage or a second,
            // unexpected reason fails too.
            EXPECT_EQ(bang == std::string::npos ? "" : line.substr(bang), c.flags[i]) << c.what << ": " << line;
            flagged += c.flags[i].empty() ? 0 : 1;
        }
        // The note explaining the mark must appear exactly when some client is flagged.
        bool said = text.find("more than 25% from the median (marked !)") != std::string::npos;
        EXPECT_EQ(said, flagged > 0) << c.what << "\n" << text;
    }
}

TEST(ClientLines, StartSkewLine) {
    // The skew goes in as microseconds and comes out as milliseconds with one decimal: 1250 is
    // 1.25 ms, printed as 1.2.
    EXPECT_EQ(format_start_skew(1250, 3), "Start: RUN windows overlap within 1.2 ms (3 clients started by DORAMPUP)\n");
    EXPECT_EQ(format_start_skew(0, 1), "Start: RUN windows overlap within 0.0 ms (1 client started by DORAMPUP)\n");
}

}  // namespace
