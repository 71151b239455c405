// The option scanner and parse_options, in-process.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "client.h"
#include "getopt.h"
#include "util.h"

namespace {

// argv storage that outlives the scan (optarg points into it).
struct Argv {
    // Declared before ptrs, which is filled with pointers into these strings. Growing or editing
    // words after construction could leave those pointers dangling, and a copied Argv would still
    // point into the strings of the one it was copied from.
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) ptrs.push_back(&s[0]);
        // The closing null follows the argv convention that argv[argc] is null. argc() counts
        // words, not ptrs, so the null is not counted.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
    char** argv() { return ptrs.data(); }
};

// ---- getopt -----------------------------------------------------------------

struct ScanCase {
    const char* name;
    std::vector<std::string> argv;
    std::string expected;   // one "c" or "c=arg" per returned option, joined by ' '
    // Index of the next word to scan, with the program name at 0. For {"prog", "-cdZ"} it is 2,
    // because the whole group has been used up.
    int final_optind;       // after -1
    std::string stderr_text;
    // The default of -1 fits a scan that is stopped by the end of argv or by a word it does not
    // consume. Only a consumed "--" leaves options that a further call can reach.
    int next = -1;          // what a further call returns (the state is kept)
};

class Scanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanner, ReturnsOptionsArgumentsAndStopsWhereItShould) {
    const ScanCase& c = GetParam();
    Argv a(c.argv);
    // The scanner keeps its position in globals, so without this a case would start at the index
    // where the previous test stopped.
    kestrane::getopt_reset_for_tests();
    std::string seen;
    ::testing::internal::CaptureStderr();
    int ch;
    // Bounds the loop: if the scanner stopped advancing, the test would fail on a long "seen"
    // string instead of hanging.
    int guard = 0;
    while ((ch = kestrane::getopt(a.argc(), a.argv(), "z:Zcdw:it:p:D:hs:S:g:C:")) != -1 && guard++ < 50) {
        if (!seen.empty()) seen += ' ';
        seen += (char)ch;
        // optarg has to be null after a flag without an argument. In "-Zp2222 -c" the expected "Z
        // p=2222 c" would turn into "c=2222" if a stale argument were left behind. For '?' optarg
        // is not looked at.
        if (ch != '?' && kestrane::optarg) seen += "=" + std::string(kestrane::optarg);
    }
    // Fetched before the further call below, so that anything that call prints is not compared
    // with stderr_text.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(kestrane::optind, c.final_optind);
    EXPECT_EQ(err, c.stderr_text);
    // The state is never reset: a further call goes on from optind.
    EXPECT_EQ(kestrane::getopt(a.argc(), a.argv(), "z:Zcdw:it:p:D:hs:S:g:C:"), c.next);
}

// An option that takes an argument uses the rest of its word, or else the next word: "-Zp2222"
// gives Z and then p=2222. The stopping cases differ in optind: "--" is stepped over (3 for prog
// -c -- -Z), while a plain word or a lone "-" stays unconsumed (2 and 1). An error gives '?' and
// the scan goes on, as in "-cxd", where d is still returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scanner,
    ::testing::Values(
        ScanCase{"Grouped", {"prog", "-cdZ"}, "c d Z", 2, ""},
        ScanCase{"AttachedAndSeparate", {"prog", "-p2222", "-w", "dir", "-D", "16"}, "p=2222 w=dir D=16", 6, ""},
        ScanCase{"ArgumentEndsAGroup", {"prog", "-Zp2222", "-c"}, "Z p=2222 c", 3, ""},
        // An argument may itself begin with '-'.
        ScanCase{"ArgumentLooksLikeOption", {"prog", "-w", "-Z"}, "w=-Z", 3, ""},
        // "--" is consumed; a further call would see the -Z behind it.
        ScanCase{"DoubleDashEnds", {"prog", "-c", "--", "-Z"}, "c", 3, "", 'Z'},
        ScanCase{"WordEnds", {"prog", "-c", "rest", "-Z"}, "c", 2, ""},
        ScanCase{"LoneDashEnds", {"prog", "-", "-Z"}, "", 1, ""},
        ScanCase{"Empty", {"prog"}, "", 1, ""},
        ScanCase{"Unknown", {"prog", "-x", "-c"}, "? c", 3, "prog: unknown option, -x\n"},
        ScanCase{"UnknownInsideGroup", {"prog", "-cxd"}, "c ? d", 2, "prog: unknown option, -x\n"},
        ScanCase{"ColonNeverAnOption", {"prog", "-:"}, "?", 2, "prog: unknown option, -:\n"},
        ScanCase{"MissingArgument", {"prog", "-c", "-p"}, "c ?", 3, "prog: argument missing for -p\n"}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(Scanner, QuietWhenOptErrIsCleared) {
    Argv a({"prog", "-x", "-p"});
    kestrane::getopt_reset_for_tests();
    // Clearing opterr silences the messages only; the '?' result and the letter in optopt must
    // still be there for both kinds of error, an unknown option and a missing argument.
    kestrane::opterr = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kestrane::getopt(a.argc(), a.argv(), "p:"), '?');
    EXPECT_EQ(kestrane::optopt, 'x');
    EXPECT_EQ(kestrane::getopt(a.argc(), a.argv(), "p:"), '?');
    EXPECT_EQ(kestrane::optopt, 'p');
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    kestrane::getopt_reset_for_tests();
}

// ---- parse_options ----------------------------------------------------------

// Without -p the control port is the services database's "kestrane" for
// "tcp", and 2222 when the database has none (as here: see
// ServicesDatabaseNamesNoKestrane).
int expected_default_port() { return 2222; }

TEST(ParseOptions, ServicesDatabaseNamesNoKestrane) {
    // Checks a precondition on the machine: a "kestrane" entry in its services database would make
    // the default port differ from 2222 and fail the cases below that rely on it.
    EXPECT_EQ(getservbyname("kestrane", "tcp"), nullptr) << "the default port of these tests is the literal 2222";
}

std::string current_dir() {
    char buf[PATH_MAX];
    // getcwd returns null when it fails, for example when the path does not fit the buffer, and a
    // std::string must not be built from null.
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

struct ParseCase {
    const char* name;
    std::vector<std::string> options;
    std::function<void(const ClientConfig&)> check;
};

class ParseOptions : public ::testing::TestWithParam<ParseCase> {
protected:
    // Value-initialised, so that work_dir holds no garbage if TearDown frees it before a parse has
    // set it.
    ClientConfig config{};
    void SetUp() override {
        g_config = &config;
        g_log_mask = 0;
        kestrane::getopt_reset_for_tests();
    }
    void TearDown() override {
        // The config owns work_dir as a malloc-style string, so it is released with free. g_config
        // is cleared next because config ends with the fixture.
        free(config.work_dir);
        g_config = nullptr;
        g_log_mask = 0;
        kestrane::getopt_reset_for_tests();
    }
};

TEST_P(ParseOptions, SetsTheFields) {
    const ParseCase& c = GetParam();
    // Word 0 is the program name, which the scanner skips, so the case's options start at index 1.
    std::vector<std::string> words{"prog"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    Argv a(words);
    // Fatal on failure, so check does not run on a half-filled config. The Argv lives until the
    // test ends, which keeps any field that points into argv readable in check.
    ASSERT_EQ(parse_options(a.argc(), a.argv(), &config), 0);
    c.check(config);
}

// The -t value is in seconds and is stored in milliseconds: 7 becomes 7000. 3000000 would be
// 3000000000, above INT32_MAX (2147483647), so it is capped there instead of wrapping to a
// negative number. A port of zero or below is treated as if no -p were given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptions,
    ::testing::Values(
        ParseCase{"Defaults", {}, [](const ClientConfig& c) {
            EXPECT_EQ(c.debug_level, 0);
            EXPECT_EQ(c.control_port, expected_default_port());
            EXPECT_EQ(c.inetd, 0);
            // -1 is distinct from the 0 that "-t 0" stores, so an idle time that was not given can
            // be told from one that was switched off.
            EXPECT_EQ(c.idle_timeout, -1);
            EXPECT_EQ(c.stdin_session, 0);
            EXPECT_EQ(c.service_actions, 0u);
            EXPECT_EQ(c.run_as_service, 1);
            EXPECT_EQ(c.deck_size, 100);
            EXPECT_EQ(c.deck_cache_size, 10);
            EXPECT_STREQ(c.bind_addr, "INADDR_ANY");
            EXPECT_STREQ(c.control_addr, "INADDR_ANY");
            EXPECT_EQ(c.control_socket, -1);
            // Inside the lambda ASSERT_NE returns from the lambda only, which is enough to keep
            // the null out of the std::string below.
            ASSERT_NE(c.work_dir, nullptr);
            EXPECT_EQ(std::string(c.work_dir), current_dir() + "/work");
        }},
        ParseCase{"ConsoleAndNumbers", {"-Z", "-D", "48", "-p", "4000", "-s", "7", "-S", "3", "-c"},
                  [](const ClientConfig& c) {
                      EXPECT_EQ(c.run_as_service, 0);
                      EXPECT_EQ(c.debug_level, 48);
                      // -D goes to two places, the config and the global log mask, which is why
                      // SetUp and TearDown both clear the mask.
                      EXPECT_EQ(g_log_mask, 48u);
                      EXPECT_EQ(c.control_port, 4000);
                      EXPECT_EQ(c.deck_size, 7);
                      EXPECT_EQ(c.deck_cache_size, 3);
                      EXPECT_EQ(c.stdin_session, 1);
                  }},
        ParseCase{"PortZeroLooksUp", {"-Z", "-p", "0"},
                  [](const ClientConfig& c) { EXPECT_EQ(c.control_port, expected_default_port()); }},
        ParseCase{"NegativePortLooksUp", {"-Z", "-p", "-5"},
                  [](const ClientConfig& c) { EXPECT_EQ(c.control_port, expected_default_port()); }},
        // Numbers are read as atoi reads them: leading digits, else 0.
        ParseCase{"AtoiRules", {"-Z", "-p", "12ab", "-D", "x"},
                  [](const ClientConfig& c) {
                      EXPECT_EQ(c.control_port, 12);
                      EXPECT_EQ(c.debug_level, 0);
                  }},
        ParseCase{"IdleSeconds", {"-Z", "-t", "7"}, [](const ClientConfig& c) { EXPECT_EQ(c.idle_timeout, 7000); }},
        ParseCase{"IdleZeroDisables", {"-Z", "-t", "0"}, [](const ClientConfig& c) { EXPECT_EQ(c.idle_timeout, 0); }},
        ParseCase{"IdleHugeDoesNotWrap", {"-Z", "-t", "3000000"},
                  [](const ClientConfig& c) { EXPECT_EQ(c.idle_timeout, INT32_MAX); }},
        // Under -i the default idle time is 300 milliseconds, not seconds.
        ParseCase{"InetdDefaultIdle", {"-Z", "-i"},
                  [](const ClientConfig& c) {
                      EXPECT_EQ(c.inetd, 1);
                      EXPECT_EQ(c.idle_timeout, 300);
                  }},
        ParseCase{"InetdWithIdle", {"-Z", "-i", "-t", "2"}, [](const ClientConfig& c) { EXPECT_EQ(c.idle_timeout, 2000); }},
        ParseCase{"ServiceWordsAnyCase", {"-z", "InstallStart"},
                  [](const ClientConfig& c) {
                      // The single word gives 3, two bits at once, and its mixed case does not
                      // matter. There is no -Z here, so it is -z itself that turns run_as_service
                      // off.
                      EXPECT_EQ(c.service_actions, 3u);
                      EXPECT_EQ(c.run_as_service, 0);
                  }},
        ParseCase{"LastServiceWordWins", {"-z", "stop", "-z", "REMOVE"},
                  [](const ClientConfig& c) { EXPECT_EQ(c.service_actions, 8u); }},
        ParseCase{"ConsoleThenDaemon", {"-Zd"}, [](const ClientConfig& c) { EXPECT_EQ(c.run_as_service, 1); }},
        ParseCase{"Addresses", {"-Z", "-g", "10.1.2.3", "-C", "255.255.255.255"},
                  [](const ClientConfig& c) {
                      EXPECT_STREQ(c.bind_addr, "10.1.2.3");
                      // The all-ones address must be accepted even though inet_addr returns the
                      // same value for it as for an unreadable string.
                      EXPECT_STREQ(c.control_addr, "255.255.255.255");
                  }},
        ParseCase{"WorkDirIsACopy", {"-Z", "-w", "some/dir", "-w", "other"},
                  [](const ClientConfig& c) {
                      ASSERT_NE(c.work_dir, nullptr);
                      EXPECT_STREQ(c.work_dir, "other");
                  }}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseOptionsAgain, StartsFromScratchAndScannerContinues) {
    ClientConfig config{};
    g_config = &config;
    kestrane::getopt_reset_for_tests();
    // Six words, all consumed, so the scanner stops at index 6. There is deliberately no reset
    // before the second parse.
    Argv first({"prog", "-Z", "-p", "4000", "-w", "one"});
    ASSERT_EQ(parse_options(first.argc(), first.argv(), &config), 0);
    EXPECT_EQ(config.control_port, 4000);
    // A second parse (the service's start parameters) rebuilds the record;
    // the scanner goes on at the index where the first one stopped.
    Argv second({"svc", "-c", "-D", "8", "-s", "9", "-S", "2", "-t", "5"});
    // Scanning resumes at index 6, so only "-S 2 -t 5" is read. The -c, -D 8 and -s 9 before it
    // have no effect, and the port and -Z of the first parse must not carry over.
    ASSERT_EQ(parse_options(second.argc(), second.argv(), &config), 0);
    EXPECT_EQ(config.run_as_service, 1);
    EXPECT_EQ(config.control_port, expected_default_port());
    EXPECT_EQ(config.stdin_session, 0);  // argv[1..5] skipped
    EXPECT_EQ(config.deck_size, 100);
    EXPECT_EQ(config.deck_cache_size, 2);
    EXPECT_EQ(config.idle_timeout, 5000);
    ASSERT_NE(config.work_dir, nullptr);
    EXPECT_EQ(std::string(config.work_dir), current_dir() + "/work");
    free(config.work_dir);
    g_config = nullptr;
    g_log_mask = 0;
    kestrane::getopt_reset_for_tests();
}

TEST(ParseOptionsServiceMode, InvalidLineReturnsOne) {
    ClientConfig config{};
    g_config = &config;
    kestrane::getopt_reset_for_tests();
    std::string root = "/tmp/kestrane-options-" + std::to_string(getpid());
    // Points the service root at a directory named after this process, so parallel runs do not
    // share one. The last argument replaces a value already in the environment.
    setenv("KESTRANE_SERVICE_ROOT", root.c_str(), 1);
    Argv a({"prog", "-h"});
    // Without -Z the config stays in service mode, and there -h makes the parse return 1 rather
    // than 0.
    EXPECT_EQ(parse_options(a.argc(), a.argv(), &config), 1);
    unsetenv("KESTRANE_SERVICE_ROOT");
    std::string cmd = "rm -rf '" + root + "'";
    // rm -f also succeeds when the directory does not exist, so this holds whether or not the
    // parse created it.
    EXPECT_EQ(system(cmd.c_str()), 0);
    free(config.work_dir);
    g_config = nullptr;
    kestrane::getopt_reset_for_tests();
}

}  // namespace
