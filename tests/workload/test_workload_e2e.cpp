// WORKLOAD99 and WORKLOAD over a real control connection of the built
// client: replies byte for byte, and refusals that leave the client running.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "client_process.h"
#include "net.h"
#include "proc.h"

namespace {

// The four class probabilities 0.35, 0.50, 0.14 and 0.01 add up to 1.00, so this line stands for a
// workload that has to be accepted.
const std::string WORKLOAD99 =
    "WORKLOAD99 http://srv/root /post?x=1 /get /cookie? /cgi 20 9 0.3 0.16 0.42 0.005 0.5 5 800 400 10,100 "
    "c0 0.35 c1 0.50 c2 0.14 c3 0.01";
const std::string USAGE_REPLY =
    "400 USAGE: WORKLOAD99 [URL_ROOT] [DYNAMIC_ROOT] [DYN_GET_SCRIPT] [DYN_COOKIE_SCRIPT] [DYN_CGI_SCRIPT] "
    "[MAX_DIR] [MAX_FILE] [DYNAMIC] [POST] [COOKIE] [PCT_KA] [REQUESTS_PER_KA] [USER_LINE_SPEED] "
    "[USER_SPEED_LIMIT] [EXPIRED_LIST] [[classname prob] ... ]\r\n";

TEST(WorkloadOverControl, RepliesAndRefusalsKeepTheClientRunning) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client, {"-D", "2"})) << client.result.err;
    write_file(client.work_dir + "/good.txt",
               "Number Of Classes: 2\nClass Name: a\nProbability: 0.4\nClass Name: b\nProbability: 0.6\n");
    // 0.3 and 0.6 leave the sum at 0.9, which the 421 step below expects in its reply.
    write_file(client.work_dir + "/short.txt", "Class Name: a\nProbability: 0.3\nClass Name: b\nProbability: 0.6\n");
    write_file(client.work_dir + "/blank.txt", "Class Name: a\n\nProbability: 1.0\n");

    int fd = connect_client(client);
    ASSERT_GE(fd, 0);
    // The steps share one connection and run in this order, so the accepted lines after the
    // refusals show that a refused workload blocks neither LOAD nor a new WORKLOAD99.
    const struct {
        std::string line;
        std::string reply;
    } steps[] = {
        {WORKLOAD99, "200 OK\r\n"},
        {"workload99 a b c d e 1 2 3 4 5 6 7 8 9 10,20 only 1.0", USAGE_REPLY},
        {"WORKLOAD good.txt", "200 OK\r\n"},
        {"WORKLOAD missing.txt", "420 workload_file_init: bad url file: missing.txt: No such file or directory\r\n"},
        {"WORKLOAD short.txt", "421 Error: config file probabilities sum to 0.900000, should sum to 1.00\r\n"},
        {"WORKLOAD blank.txt", "406 Line 2: Unable to parse line\n"},
        {"LOAD 2.5", "200 OK\r\n"},
        {WORKLOAD99, "200 OK\r\n"},
    };
    for (auto& s : steps) {
        std::string got = send_command(fd, s.line, s.reply);
        EXPECT_EQ(got, s.reply) << s.line;
        // Nothing else follows a reply.
        EXPECT_EQ(recv_for(fd, 50), "") << s.line;
    }
    close(fd);
    // Asked after the control connection is closed, so the client has to outlive its controller as
    // well as the refusals.
    EXPECT_TRUE(client_running(client));

    EXPECT_EQ(stop_client(client), 0);
    // The same text is expected here without the 420 code and with a bare newline in place of the
    // reply's CR LF.
    EXPECT_NE(client.result.err.find("workload_file_init: bad url file: missing.txt: No such file or directory\n"),
              std::string::npos)
        << client.result.err;
    std::string log = client_log(client);
    // The log likewise holds the message without the code 421 and the carriage return.
    EXPECT_NE(log.find("Error: config file probabilities sum to 0.900000, should sum to 1.00\n"), std::string::npos)
        << log;
}

}  // namespace
