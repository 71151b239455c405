// ControlAction on one end of a socket pair, driven step by step as the
// control loop would: held input, a full input buffer of complete lines,
// and the output reserve.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "client_state.h"
#include "handlers.h"
#include "parse.h"

namespace {

class Input : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_all_handlers_once(); }
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        cs = client_state_create(nullptr, sv[0]);
    }
    void TearDown() override {
        client_state_destroy(cs);
        close(sv[0]);
        close(sv[1]);
    }
    // Sends what the peer socket takes now; returns the count.
    size_t peer_send(const std::string& data, size_t from = 0) {
        ssize_t n = send(sv[1], data.data() + from, data.size() - from, MSG_NOSIGNAL);
        return n > 0 ? (size_t)n : 0;
    }
    std::string peer_read() {
        std::string got;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    // One turn of the loop for this connection: it is read while its input
    // has room and written while output is pending.
    void turn() {
        int readable = cs->input_start + cs->input_len < INPUT_BUFFER_SIZE - 1 ? 1 : 0;
        ControlAction(readable, cs->output.len > 0 ? 1 : 0, cs->rescan_input, cs);
    }
    std::string pending() { return std::string(cs->output.data + cs->output.start, cs->output.len); }

    int sv[2] = {-1, -1};
    ClientState* cs = nullptr;
};

TEST_F(Input, HeldLinesRunInOrderOnceReleased) {
    cs->input_mode = 2;  // as WAITADV leaves it
    ASSERT_EQ(peer_send("RUN 9\r\nQUERY\r\nRESULT\r\n"), 22u);
    ControlAction(1, 0, 0, cs);
    EXPECT_EQ(pending(), "") << "nothing runs while held";
    EXPECT_EQ(cs->input_len, 22);
    // Released by the schedule: the loop answers the wait and asks for a
    // rescan; no new byte has to arrive.
    cs->input_mode = 0;
    cs->rescan_input = 1;
    buf_write(&cs->output, "200 OK\n", 7);
    ControlAction(0, 0, cs->rescan_input, cs);
    std::string out = pending();
    EXPECT_EQ(out.compare(0, 15, "200 OK\n200 OK\r\n"), 0) << out;
    EXPECT_NE(out.find("Run Time:        9\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 18), "foobarbaz\n200 OK\r\n");
    EXPECT_EQ(cs->input_len, 0);
    EXPECT_EQ(cs->rescan_input, 0);
}

TEST_F(Input, FullBufferOfCompleteLinesIsNotAnOverflow) {
    // More complete lines than the input holds, arriving while the
    // connection is held: the input fills up, but this is no overlong line.
    std::string lines;
    while (lines.size() < 600000) lines += "RESET\r\n";
    size_t sent = 0;
    cs->input_mode = 2;
    for (int i = 0; i < 1000 && cs->input_start + cs->input_len < INPUT_BUFFER_SIZE - 1; i++) {
        sent += peer_send(lines, sent);
        turn();
    }
    ASSERT_EQ(cs->input_start + cs->input_len, INPUT_BUFFER_SIZE - 1);
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(cs->close_after_send, 0);

    // Released: every line runs, held back by the output reserve while the
    // peer does not read, and nothing is lost.
    cs->input_mode = 0;
    cs->rescan_input = 1;
    std::string replies;
    for (int i = 0; i < 100000; i++) {
        if (sent < lines.size()) sent += peer_send(lines, sent);
        turn();
        if (i % 8 == 7) replies += peer_read();  // a slow reader
        if (sent == lines.size() && cs->input_len == 0 && cs->output.len == 0) break;
    }
    replies += peer_read();
    size_t count = lines.size() / 7;
    EXPECT_EQ(cs->close_after_send, 0);
    EXPECT_EQ(cs->wants_close, 0);
    ASSERT_EQ(replies.size(), count * 8);
    EXPECT_EQ(replies.find_first_not_of("200 OK\r\n"), std::string::npos);
}

TEST_F(Input, LineThatFillsTheBufferOverflowsInEveryMode) {
    // One line without its newline fills the whole input: in command mode,
    // while WAITADV holds the connection, and as WRITEFILE data alike.
    const std::string endless(600000, 'x');
    for (int32_t mode : {0, 2, 1}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        int file = -1;
        if (mode == 1) {
            file = open("/dev/null", O_WRONLY);
            ASSERT_GE(file, 0);
            cs->write_fd = file;
        }
        cs->input_mode = mode;
        size_t sent = 0;
        for (int i = 0; i < 1000 && cs->close_after_send == 0; i++) {
            sent += peer_send(endless, sent);
            turn();
        }
        EXPECT_EQ(cs->input_start + cs->input_len, INPUT_BUFFER_SIZE - 1);
        EXPECT_EQ(cs->close_after_send, 1);
        EXPECT_EQ(pending(), "403 ERROR: BUFFER OVERFLOW\n");
        // The reply goes out, then the connection asks to close.
        while (cs->output.len > 0 && cs->wants_close == 0) turn();
        EXPECT_EQ(cs->wants_close, 1);
        EXPECT_EQ(peer_read(), "403 ERROR: BUFFER OVERFLOW\n");
    }
}

TEST_F(Input, OutputReserveHoldsBackTheNextLine) {
    // Pending replies leave less than the reserve free.
    std::string filler(OUTPUT_BUFFER_SIZE - OUTPUT_RESERVE + 1, 'f');
    buf_write(&cs->output, filler.data(), (uint32_t)filler.size());
    ASSERT_EQ(peer_send("RESULT\r\n"), 8u);
    ControlAction(1, 0, 0, cs);
    EXPECT_EQ(cs->output.len, filler.size()) << "the line waits";
    EXPECT_EQ(cs->rescan_input, 1);
    EXPECT_EQ(cs->input_len, 8);
    // Once some of the output has gone, the line runs on the next turn even
    // though no byte arrives.
    ControlAction(0, 1, cs->rescan_input, cs);
    std::string got = peer_read();
    while (cs->output.len > 0) {
        ControlAction(0, 1, cs->rescan_input, cs);
        got += peer_read();
    }
    EXPECT_EQ(got, filler + "foobarbaz\n200 OK\r\n");
    EXPECT_EQ(cs->input_len, 0);
    EXPECT_EQ(cs->rescan_input, 0);
}

TEST_F(Input, PeerCloseAsksToClose) {
    close(sv[1]);
    sv[1] = -1;
    EXPECT_EQ(ControlAction(1, 0, 0, cs), 1);
    EXPECT_EQ(cs->wants_close, 1);
    EXPECT_TRUE(event_is_set(cs->stop_event));
}

}  // namespace
