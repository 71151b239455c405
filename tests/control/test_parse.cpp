// The tokenizer, and the effects of the settings commands on the connection
// record, run in-process through the dispatcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client_state.h"
#include "handlers.h"
#include "test_connection.h"
#include "parse.h"
#include "random.h"
#include "util.h"

namespace {

// Checks tokenize_command alone against a table of lines, then checks the setting commands by what
// they do to a ClientState. The Commands tests pass a line to run, which tokenizes it, dispatches
// it on the fixture's record and returns only the bytes that line added to the record's output
// buffer. A test then compares that reply and reads the fields directly. Most state belongs to one
// fixture, but g_workload_file_seed is shared by the whole process, so a test that checks it sets
// it first.
struct TokenCase {
    const char* name;
    std::string line;
    std::vector<std::string> tokens;  // empty: no token list at all
};

TEST(Tokenize, Table) {
    const std::vector<TokenCase> cases = {
        {"empty line", "\n", {}},
        {"nothing at all", "", {}},
        {"blanks tabs and CR", " \t \r\t\r\n", {}},
        {"CR LF alone", "\r\n", {}},
        {"keyword with CR LF", "QUERY\r\n", {"QUERY"}},
        {"keyword without line end", "QUERY", {"QUERY"}},
        {"arguments and runs of blanks", "  RUN \t 60\r\n", {"RUN", "60"}},
        {"quoted keyword", "\"QUIT\"\r\n", {"QUIT"}},
        {"quotes do not group words", "CLIENT \"a b\"\r\n", {"CLIENT", "\"a", "b\""}},
        {"two quotes alone", "CLIENT \"\"\r\n", {"CLIENT", ""}},
        {"quote at one end only", "CLIENT \"abc\r\n", {"CLIENT", "\"abc"}},
        {"single quote character", "CLIENT \"\n", {"CLIENT", "\""}},
        {"line ends at the first LF", "A B\nC D\n", {"A", "B"}},
        {"one-character tokens", "a b c d e\n", {"a", "b", "c", "d", "e"}},
        {"LF right after a token", "HELP\n", {"HELP"}},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a non-null marker shows that tokenize_command itself stores null when a
        // line has no tokens. With nullptr here, the check below would pass even if the pointer
        // were left alone.
        CommandTokens* list = reinterpret_cast<CommandTokens*>(1);
        int count = tokenize_command(c.line.c_str(), &list);
        // Must be fatal: the loop below indexes c.tokens up to count, and a larger count would
        // read past its end.
        ASSERT_EQ(count, (int)c.tokens.size());
        if (c.tokens.empty()) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, count);
        for (int i = 0; i < count; i++) EXPECT_EQ(std::string(list->token[i]), c.tokens[i]);
        // The token array ends with a null entry after the last token, so it can be walked without
        // the count.
        EXPECT_EQ(list->token[count], nullptr);
        EXPECT_EQ(free_command_tokens(list), 0);
    }
    EXPECT_EQ(free_command_tokens(nullptr), 0);
}

// A connection record with the command handlers registered, and a way to run
// one line on it as the control loop would.
class Commands : public ::testing::Test {
protected:

    // The reply to one line.
    std::string run(const std::string& line) {
        OutputBuffer* out = &cs->output;
        // Nothing drains the output between calls, so earlier replies are still in it. The end of
        // the pending bytes is where this reply begins: after one "200 OK\r\n" at start 0, the
        // next reply starts at 8. An offset also stays valid if data moves while the reply is
        // appended.
        uint32_t from = out->start + out->len;
        // Handlers find where to write through the thread context, so this must be set before
        // dispatch. It is cleared afterwards so that no later reply on this thread lands in this
        // record.
        thread_context()->reply_sink = out;
        CommandTokens* tokens = nullptr;
        // A blank line gives no tokens, so nothing is dispatched or freed and the reply is empty.
        if (tokenize_command(line.c_str(), &tokens) > 0) {
            dispatch_command(tokens, cs);
            free_command_tokens(tokens);
        }
        thread_context()->reply_sink = nullptr;
        return std::string(out->data + from, out->start + out->len - from);
    }

    TestConnection connection;
    // Must stay declared after connection: members are initialised in declaration order, and this
    // one reads connection.cs.
    ClientState* cs = connection.cs;
};

TEST_F(Commands, DefaultsOfANewConnection) {
    EXPECT_EQ(cs->run_state, CS_SETUP);
    EXPECT_EQ(cs->generator_count, 2);
    EXPECT_EQ(cs->rampup_ms, 3000u);
    EXPECT_EQ(cs->run_ms, 5000u);
    EXPECT_EQ(cs->rampdown_ms, 0u);
    EXPECT_DOUBLE_EQ(cs->load.load_value, 10.0);
    EXPECT_EQ(cs->random_seed, 2);
    EXPECT_EQ(cs->http_level, 11);
    EXPECT_EQ(cs->abortive_close, 0);
    EXPECT_EQ(cs->next_state, CS_NONE);
    EXPECT_EQ(cs->input_mode, 0);
    EXPECT_EQ(cs->write_fd, -1);
    EXPECT_EQ(cs->deck.capacity, 100);
    EXPECT_EQ(cs->next_deck.capacity, 100);
    EXPECT_EQ(cs->free_entries.capacity, 200);
    EXPECT_NE(cs->stop_event, nullptr);
    EXPECT_NE(cs->select_event, nullptr);
    EXPECT_FALSE(event_is_set(cs->stop_event));
    // Ids go up by one per record created, so no other record may be created between the fixture's
    // and this one.
    ClientState* second = client_state_create(nullptr, -1);
    EXPECT_EQ(second->id, cs->id + 1);
    client_state_destroy(second);
}

TEST_F(Commands, SettingsReachTheirFields) {
    EXPECT_EQ(run("CLIENTNUM 7\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->client_num, 7);
    EXPECT_EQ(cs->last_ad, -1);
    EXPECT_EQ(run("HTTPPROTO 10\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->http_level, 10);
    EXPECT_EQ(run("ABORTIVE_CLOSE 1\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->abortive_close, 1);
    EXPECT_EQ(run("SRANDOM 12345\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->random_seed, 12345);
    // SRANDOM stores the seed twice, in the record and in the process-wide seed, and the second
    // outlives this test.
    EXPECT_EQ(g_workload_file_seed.load(), 12345);
    EXPECT_EQ(run("AUTOADV 1\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->auto_advance, 1);
    EXPECT_EQ(run("LOADGEN 40\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->generator_count, 40);
    // Numbers as atoi reads them: leading sign and blanks, stop at the
    // first other character, 0 without digits.
    EXPECT_EQ(run("CLIENTNUM -3x\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->client_num, -3);
    EXPECT_EQ(run("HTTPPROTO abc\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->http_level, 0);
    // Seconds become milliseconds in 32 bits.
    EXPECT_EQ(run("RAMPDOWN 4294968\r\n"), "200 OK\r\n");
    // 4294968 * 1000 is 4294968000, and taking away 2^32 (4294967296) leaves 704.
    EXPECT_EQ(cs->rampdown_ms, 704u);
    EXPECT_EQ(run("QUIT\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->close_after_send, 1);
}

// Covers a missing argument, one too many, and an argument to a command that takes none. The
// fields are compared with the defaults of a new record.
TEST_F(Commands, RefusalsChangeNothing) {
    EXPECT_EQ(run("CLIENTNUM\r\n"), "400 USAGE: CLIENTNUM [number]\r\n");
    EXPECT_EQ(run("SRANDOM 1 2\r\n"), "400 USAGE: SRANDOM [int]\r\n");
    EXPECT_EQ(run("QUIT now\r\n"), "400 USAGE: QUIT\r\n");
    EXPECT_EQ(cs->client_num, 0);
    EXPECT_EQ(cs->random_seed, 2);
    EXPECT_EQ(cs->close_after_send, 0);
}

TEST_F(Commands, EverySettingRefusesAWrongArgumentCount) {
    // Each setting command, without its argument and with one too many:
    // its own usage line, and not one parameter of the record changes.
    const struct {
        const char* keyword;
        const char* usage;
    } cases[] = {
        {"CLIENT", "CLIENT [name]"},          {"SERVER", "SERVER [name]"},
        {"CLIENTNUM", "CLIENTNUM [number]"},  {"HTTPPROTO", "HTTPPROTO [level*10]"},
        {"RAMPUP", "RAMPUP [time]"},          {"RUN", "RUN [time]"},
        {"RAMPDOWN", "RAMPDOWN [time]"},      {"LOADGEN", "LOADGEN [num]"},
        {"AUTOADV", "AUTOADV [num]"},         {"ABORTIVE_CLOSE", "ABORTIVE_CLOSE [num]"},
        {"SRANDOM", "SRANDOM [int]"},         {"LOAD", "LOAD [val]"},
    };
    // Puts the settings into one string, so a single comparison catches a command that changes its
    // own field or another's. A new setting is covered only once its field is added here.
    auto parameters = [this]() {
        char text[1024];
        snprintf(text, sizeof text, "%s|%s|%d|%d|%u|%u|%u|%d|%d|%d|%d|%d|%f", cs->client_name, cs->server_name,
                 cs->client_num, cs->http_level, cs->rampup_ms, cs->run_ms, cs->rampdown_ms, cs->generator_count,
                 cs->auto_advance, cs->abortive_close, cs->random_seed, cs->last_ad, cs->load.load_value);
        return std::string(text);
    };
    const std::string before = parameters();
    // The shared seed may still hold a value from another test, so it gets a known one before the
    // refused SRANDOM calls.
    random_set_seed(&g_workload_file_seed, 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        const std::string usage = std::string("400 USAGE: ") + c.usage + "\r\n";
        EXPECT_EQ(run(std::string(c.keyword) + "\r\n"), usage);
        // 9 differs from the default of every numeric setting, so a command that stored its first
        // argument before counting them would show in the snapshot.
        EXPECT_EQ(run(std::string(c.keyword) + " 9 9\r\n"), usage);
        EXPECT_EQ(parameters(), before);
    }
    EXPECT_EQ(g_workload_file_seed.load(), 77);
}

TEST_F(Commands, ResetReturnsToSetupUnderTheStateMutex) {
    cs->run_state = CS_RESULT;
    EXPECT_EQ(run("RESET\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->run_state, CS_SETUP);
    // The second RESET runs with a mutex in place, and its lower-case keyword must find the same
    // command.
    cs->state_mutex = CreateChild();
    cs->run_state = CS_RUN;
    EXPECT_EQ(run("reset\r\n"), "200 OK\r\n");
    EXPECT_EQ(cs->run_state, CS_SETUP);
    // The mutex was released again: it can be taken.
    child_lock(cs->state_mutex);
    child_unlock(cs->state_mutex);
}

}  // namespace
