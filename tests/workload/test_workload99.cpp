// WORKLOAD99 and LOAD through the dispatcher: conversions, the expired
// advertisement ranges, keep-alive shares, classes, and every refusal
// leaving the workload as it was.
#include <gtest/gtest.h>

#include <string>

#include "workload_fixture.h"

namespace {

// Command lines go to a DeckState the way a client would send them, and each test compares the
// reply text and the Workload left in the client state with fixed expectations. Args supplies a
// line that is accepted as it stands, and a test swaps single arguments by position before joining
// them. The fixture opens a new state for each test, so a value such as the load of 10 is the
// starting one unless that test sent LOAD. One test goes past parsing and draws entries, to see
// that the length limits hold in the generated URLs.
const std::string USAGE =
    "WORKLOAD99 [URL_ROOT] [DYNAMIC_ROOT] [DYN_GET_SCRIPT] [DYN_COOKIE_SCRIPT] [DYN_CGI_SCRIPT] [MAX_DIR] [MAX_FILE] "
    "[DYNAMIC] [POST] [COOKIE] [PCT_KA] [REQUESTS_PER_KA] [USER_LINE_SPEED] [USER_SPEED_LIMIT] [EXPIRED_LIST] "
    "[[classname prob] ... ]";
// A refusal wraps the usage text in a status and a line end, while HELP prints the bare text, so
// USAGE is kept apart from its reply.
const std::string USAGE_REPLY = "400 USAGE: " + USAGE + "\r\n";

// The sixteen positional arguments with the given replacements.
struct Args {
    // Slot 0 holds the keyword, so the index given to set() equals the argument's position: 1 is
    // the URL root, 6 the directory count, 8 to 11 the dynamic, POST, COOKIE and CGI shares, 16
    // the expired list. Classes stay outside the array because their number varies.
    std::string v[17] = {"WORKLOAD99", "http://srv/root", "/post?x=1", "/get", "/cookie?", "/cgi",
                         "20",         "9",               "0.3",       "0.16", "0.42",     "0.005",
                         "0.5",        "5",               "800",       "400",  "10,100"};
    std::string classes = "small 0.6 large 0.4";
    // Returns the object itself so that replacements chain. The chain may start from a temporary,
    // since line() hands back its own string.
    Args& set(int i, const std::string& s) {
        v[i] = s;
        return *this;
    }
    Args& with_classes(const std::string& s) {
        classes = s;
        return *this;
    }
    std::string line() const {
        std::string s;
        for (const std::string& a : v) s += a + " ";
        return s + classes;
    }
};

class Workload99 : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the lines sent later need their
    // handlers in place.
    static void SetUpTestSuite() { register_all_handlers_once(); }
    void SetUp() override { state.open(100); }
    DeckState state;
    // Looks the workload up at each call, so a check after a later command sees what that command
    // stored.
    Workload& w() { return state.cs->load; }
    // Runs a line; returns the reply text.
    std::string send(const std::string& line, int32_t* result = nullptr) {
        int32_t r = state.command(line);
        if (result) *result = r;
        return state.replies();
    }
};

// The three kinds are given as parts of the dynamic share and multiplied by it: 0.3 * 0.16 =
// 0.048, 0.3 * 0.42 = 0.126 and 0.3 * 0.005 = 0.0015. Speeds are divided by 8, so 800 becomes 100.
TEST_F(Workload99, StoresEveryArgument) {
    EXPECT_EQ(send(Args().line()), "200 OK\r\n");
    EXPECT_STREQ(w().url_root, "http://srv/root");
    EXPECT_STREQ(w().dynamic_url, "/post?x=1");
    EXPECT_STREQ(w().dyn_get_script_url, "/get");
    EXPECT_STREQ(w().dyn_cookie_script_url, "/cookie?");
    EXPECT_STREQ(w().dyn_cgi_script_url, "/cgi");
    EXPECT_EQ(w().max_dir, 20);
    EXPECT_EQ(w().max_file, 9);
    // POST, COOKIE and CGI are stored as shares of all requests.
    EXPECT_DOUBLE_EQ(w().dynamic_fraction, 0.3);
    EXPECT_NEAR(w().post_fraction, 0.048, 1e-12);
    EXPECT_NEAR(w().cookie_fraction, 0.126, 1e-12);
    EXPECT_NEAR(w().cgi_fraction, 0.0015, 1e-12);
    // Line speeds in bits per second are kept in bytes per second.
    EXPECT_DOUBLE_EQ(w().user_line_speed, 100.0);
    EXPECT_DOUBLE_EQ(w().user_speed_limit, 50.0);
    ASSERT_EQ(w().num_classes, 2);
    EXPECT_STREQ(w().classes[0]->name, "small");
    EXPECT_EQ(w().classes[0]->index, 0);
    EXPECT_DOUBLE_EQ(w().classes[0]->probability, 0.6);
    EXPECT_STREQ(w().classes[1]->name, "large");
    EXPECT_EQ(w().classes[1]->index, 1);
    EXPECT_DOUBLE_EQ(w().classes[1]->probability, 0.4);
    EXPECT_EQ(w().classes[2], nullptr);
    EXPECT_DOUBLE_EQ(w().load_value, 10.0);   // only LOAD sets it
}

// Each listed number starts a range ending 24 higher, on a circle of 0 to 359. For 340 the end is
// 364, so the range splits into 340 to 359 and 0 to 4, with the wrapped piece stored first to keep
// the order ascending. Without a wrap the third slot repeats the second range, so all three slots
// are filled either way.
TEST_F(Workload99, ExpiredAdvertisementRanges) {
    const struct {
        const char* list;
        int32_t low[3], high[3];
    } cases[] = {
        {"10,100", {10, 100, 100}, {34, 124, 124}},
        {"10,340", {0, 10, 340}, {4, 34, 359}},
        {"0,335", {0, 335, 335}, {24, 359, 359}},   // 335 + 24 = 359 does not wrap
        {"5,336", {0, 5, 336}, {0, 29, 359}},
    };
    for (auto& c : cases) {
        ASSERT_EQ(send(Args().set(16, c.list).line()), "200 OK\r\n") << c.list;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(w().expired_low[i], c.low[i]) << c.list << " range " << i;
            EXPECT_EQ(w().expired_high[i], c.high[i]) << c.list << " range " << i;
        }
    }
}

TEST_F(Workload99, KeepAliveShares) {
    const struct {
        const char* pct_ka;
        const char* per_ka;
        int32_t requests;
        double pct;
    } cases[] = {
        {"0", "5", 0, 0.0},
        {"-0.5", "5", 0, 0.0},
        {"0.5", "5", 5, 100.0 * 0.5 / 3.0},
        {"1", "5", 5, 100.0},
        {"1", "17", 17, 100.0},
        {"0.2", "1", 1, 20.0},
    };
    for (auto& c : cases) {
        ASSERT_EQ(send(Args().set(12, c.pct_ka).set(13, c.per_ka).line()), "200 OK\r\n");
        EXPECT_EQ(w().requests_per_keepalive, c.requests) << c.pct_ka << " " << c.per_ka;
        EXPECT_NEAR(w().pct_keepalive, c.pct, 1e-9) << c.pct_ka << " " << c.per_ka;
    }
}

TEST_F(Workload99, NumbersReadTheCWay) {
    // Trailing letters are dropped and a word without digits reads as 0, which also brings the
    // POST share to 0. The blank before 1600 puts two spaces in the line; they must count as one
    // separator, or the later arguments would shift.
    EXPECT_EQ(send(Args().set(6, "12abc").set(8, "x").set(14, " 1600").line()), "200 OK\r\n");
    EXPECT_EQ(w().max_dir, 12);
    EXPECT_EQ(w().dynamic_fraction, 0.0);
    EXPECT_EQ(w().post_fraction, 0.0);
    EXPECT_DOUBLE_EQ(w().user_line_speed, 200.0);
}

TEST_F(Workload99, SecondLineReplacesTheWholeWorkload) {
    // Four classes come first so that the shorter second line has slots 2 and 3 to clear. The load
    // set in between must survive, as it is not part of this command.
    ASSERT_EQ(send(Args().with_classes("a 0.25 b 0.25 c 0.25 d 0.25").line()), "200 OK\r\n");
    ASSERT_EQ(w().num_classes, 4);
    ASSERT_EQ(send("LOAD 2.5"), "200 OK\r\n");
    ASSERT_EQ(send(Args().set(1, "http://other").with_classes("x 0.5 y 0.5").line()), "200 OK\r\n");
    EXPECT_EQ(w().num_classes, 2);
    EXPECT_STREQ(w().classes[0]->name, "x");
    EXPECT_EQ(w().classes[2], nullptr);
    EXPECT_EQ(w().classes[3], nullptr);
    EXPECT_STREQ(w().url_root, "http://other");
    EXPECT_DOUBLE_EQ(w().load_value, 2.5);
}

TEST_F(Workload99, KeywordIgnoresCase) {
    std::string line = Args().line();
    line.replace(0, 10, "workload99");
    EXPECT_EQ(send(line), "200 OK\r\n");
    EXPECT_EQ(w().num_classes, 2);
}

// Every refusal answers one line and changes nothing.
TEST_F(Workload99, RefusalsLeaveTheWorkloadUnchanged) {
    ASSERT_EQ(send(Args().line()), "200 OK\r\n");
    // Addresses are kept rather than copies, so the checks below ask for the same objects and not
    // merely equal contents.
    const WorkloadClass* first = w().classes[0];
    const char* root = w().url_root;

    std::string many;
    for (int i = 0; i < 101; i++) many += "c" + std::to_string(i) + " 0.0099 ";
    std::string five = "a 0.2 b 0.2 c 0.2 d 0.2 e 0.2";
    std::string long_root = "http://" + std::string(221, 'r');     // 228 characters
    std::string long_script = "/" + std::string(227, 's');         // 228, no "?"
    std::string long_query = "/post?" + std::string(195, 'q');      // form data of 256
    // The generated tail, such as /file_set/dir00000/class0_0, takes 27 characters, so a root may
    // have 255 - 27 = 228. A script without "?" gets one added and loses a character. With 100001
    // directories the highest number is 100000, whose sixth digit lowers the root limit to 227. In
    // the -0.5 and 0.5 case the sum only climbs back to 0, so the positive second class does not
    // help.
    const struct {
        const char* what;
        std::string line;
        std::string reply;
    } cases[] = {
        {"19 tokens: one class", Args().with_classes("only 1.0").line(), USAGE_REPLY},
        {"20 tokens: name without probability", Args().with_classes("a 0.5 b").line(), USAGE_REPLY},
        {"16 tokens", "WORKLOAD99 a b c d e 1 2 3 4 5 6 7 8 9 10,20", USAGE_REPLY},
        {"more than 100 classes", Args().with_classes(many).line(), USAGE_REPLY},
        {"EXPIRED_LIST one number", Args().set(16, "10").line(), USAGE_REPLY},
        {"EXPIRED_LIST not numbers", Args().set(16, "a,b").line(), USAGE_REPLY},
        {"EXPIRED_LIST other separator", Args().set(16, "10;100").line(), USAGE_REPLY},
        {"five classes", Args().with_classes(five).line(),
         "431 ERROR: 5 classes given, only classes 0 to 3 have a file size\r\n"},
        {"probabilities all zero", Args().with_classes("a 0 b 0").line(),
         "432 ERROR: the class probabilities leave the request deck empty\r\n"},
        {"probabilities never above zero", Args().with_classes("a -0.5 b 0.5").line(),
         "432 ERROR: the class probabilities leave the request deck empty\r\n"},
        {"url root too long", Args().set(1, long_root + "x").line(),
         "430 ERROR: URL_ROOT too long: 229 characters, at most 228 fit the generated URLs\r\n"},
        {"script without ? too long", Args().set(3, long_script).line(),
         "430 ERROR: DYN_GET_SCRIPT too long: 228 characters, at most 227 fit the generated URLs\r\n"},
        {"cgi script too long", Args().set(5, long_script).line(),
         "430 ERROR: DYN_CGI_SCRIPT too long: 228 characters, at most 227 fit the generated URLs\r\n"},
        {"post form data too long", Args().set(2, long_query).line(),
         "430 ERROR: DYNAMIC_ROOT too long: its POST target and form data must fit in 255 characters\r\n"},
        {"six-digit directories", Args().set(6, "100001").set(1, long_root).line(),
         "430 ERROR: URL_ROOT too long: 228 characters, at most 227 fit the generated URLs\r\n"},
    };
    for (auto& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(send(c.line, &result), c.reply) << c.what;
        EXPECT_EQ(result, HANDLED_REPLIED) << c.what;
        EXPECT_EQ(w().classes[0], first) << c.what;
        EXPECT_EQ(w().url_root, root) << c.what;
        EXPECT_EQ(w().num_classes, 2) << c.what;
        EXPECT_DOUBLE_EQ(w().dynamic_fraction, 0.3) << c.what;
        EXPECT_EQ(w().expired_low[0], 10) << c.what;
    }
}

TEST_F(Workload99, LongestUrlsThatFitAreAccepted) {
    std::string root = "http://" + std::string(221, 'r');   // 228 + 27 = 255
    std::string script = "/" + std::string(226, 's');       // 227 + "?" + 27 = 255
    // Form data: "urlroot=" 194 characters "/file_set/&dir=00000&class=0&num=0&client="
    // and room for the user number: 255.
    std::string query = "/post?" + std::string(194, 'q');
    // Script 3 gets its "?" added and script 4 brings its own, so both reach 255 characters, the
    // second from a 228-character argument.
    EXPECT_EQ(send(Args().set(1, root).set(3, script).set(4, script + "?").set(2, query).line()), "200 OK\r\n");
    // A deck made of it holds the whole texts.
    GeneratorCaches g(state.cs, 10);
    // Three hundred draws span several decks of 100. At a POST share of 0.3 * 0.16, about 14 of
    // them should be POST entries, so both branches below get exercised.
    for (int i = 0; i < 300; i++) {
        UrlEntry* e = get_url_entry(&g.gen);
        ASSERT_NE(e, nullptr);
        EXPECT_LE(strlen(e->url), 255u);
        if (e->dynamic == 0) {
            EXPECT_EQ(strlen(e->url), 255u);
            EXPECT_EQ(strncmp(e->url, root.c_str(), root.size()), 0);
        }
        if (e->dynamic == 2) {
            // The body is 8 + 194 + 42 = 244 characters, which leaves 11 for the user number
            // appended after "client=".
            EXPECT_EQ(strlen(e->post_body) + POST_USER_NUMBER_ROOM, 255u);
        }
        release_url_entry(&g.gen, e);
    }
}

// Any single argument is accepted, even a word (read as 0) or a negative number. A wrong argument
// count is refused, and the 70 from the last accepted line must still be there afterwards.
TEST_F(Workload99, LoadSetsTheOfferedLoad) {
    const struct {
        const char* arg;
        double value;
    } cases[] = {{"2.5", 2.5}, {"abc", 0.0}, {"-3", -3.0}, {"7e1", 70.0}};
    for (auto& c : cases) {
        EXPECT_EQ(send(std::string("LOAD ") + c.arg), "200 OK\r\n");
        EXPECT_DOUBLE_EQ(w().load_value, c.value) << c.arg;
    }
    EXPECT_EQ(send("LOAD"), "400 USAGE: LOAD [val]\r\n");
    EXPECT_EQ(send("LOAD 1 2"), "400 USAGE: LOAD [val]\r\n");
    EXPECT_DOUBLE_EQ(w().load_value, 70.0);
}

// The reply is this command's own usage, not that of WORKLOAD99, so keywords have to be matched as
// whole words although one begins with the other.
TEST_F(Workload99, WorkloadNeedsOneArgument) {
    EXPECT_EQ(send("WORKLOAD"), "400 USAGE: WORKLOAD [file]\r\n");
    EXPECT_EQ(send("WORKLOAD a b"), "400 USAGE: WORKLOAD [file]\r\n");
}

// The four handlers sit in front of the others, newest first.
TEST_F(Workload99, HelpListsTheWorkloadCommandsInLookupOrder) {
    std::string help = send("HELP");
    // The three entries are searched for as one string, so another command listed between them
    // fails the test as surely as a wrong order does.
    std::string block = "LOAD [val]\r\nWORKLOAD [file]\r\n" + USAGE + "\r\n";
    size_t at = help.find(block);
    ASSERT_NE(at, std::string::npos) << help;
    // Only RESULTS may come before them.
    EXPECT_TRUE(at == 0 || help.substr(0, at) == "RESULTS\r\n") << help.substr(0, at);
}

}  // namespace
