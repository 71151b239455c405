// Inputs of the fuzz targets (tests/fuzz), each kept here with the
// behaviour the client must show for it.  The arithmetic cases show a fault
// as undefined behaviour: under `make test-asan` (UBSan, halting) such a
// fault fails them.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "client.h"
#include "client_state.h"
#include "load.h"
#include "load_workload.h"
#include "parse.h"
#include "proc.h"
#include "random.h"
#include "test_connection.h"
#include "util.h"

namespace {

// A connection record whose replies are collected, in a work directory of
// its own.
struct Connection : TestConnection {
    std::string dir = make_temp_dir("findings");
    char saved_cwd[4096] = {};

    Connection() {
        if (!getcwd(saved_cwd, sizeof saved_cwd)) saved_cwd[0] = '\0';
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~Connection() {
        if (saved_cwd[0]) {
            EXPECT_EQ(chdir(saved_cwd), 0);
        }
        remove_tree(dir);
    }
    std::string take_output() { return replies(); }
    // One command line through the tokenizer and the dispatcher; its replies.
    std::string command(const std::string& line) {
        TestConnection::command(line);
        return replies();
    }
};

// A workload file of one MULTIDIR_URL class whose directories have these
// Number Range lines.
std::string multidir_file(const std::vector<std::string>& ranges) {
    std::string f = "Class Name: class0\nProbability: 1.0\nURL Info Type: MULTIDIR_URL\nNumber Of Directories: " +
                    std::to_string(ranges.size()) + "\n";
    for (size_t i = 0; i < ranges.size(); i++) {
        f += "Base URL: /d" + std::to_string(i) + "/f\nNumber Range: " + ranges[i] +
             "\nAccess Fraction: 0.001\nAccess Type: UNIFORM\n";
    }
    return f;
}

// A Number Range of a billion and more numbers would make the reader
// allocate tens of gigabytes and a text for every name, stalling the
// control thread until the memory runs out: the names a file asks for are
// bounded in all.
TEST(FuzzFindings, WorkloadFileBoundsTheFileNamesItMakes) {
    struct Case {
        const char* what;
        std::vector<std::string> ranges;
        std::string reply;  // empty: accepted
    } cases[] = {
        {"a billion and a half names", {"1 1579388469"},
         "433 Line 6: more than 1000000 file names in the directories of this file\n"},
        {"the bound over two directories", {"0 599999", "0 599999"},
         "433 Line 10: more than 1000000 file names in the directories of this file\n"},
        {"exactly the bound", {"1 400000", "1 600000"}, ""},
    };
    random_set_seed(&g_workload_file_seed, 7);
    {
        // Every directory has a name at least: a hundred million of them
        // (each made as a text when the class is built) are refused too.
        Connection conn;
        write_file(conn.dir + "/wl",
                   "Class Name: c\nProbability: 1\nURL Info Type: MULTIDIR_URL\nNumber Of Directories: 100000000\n");
        EXPECT_EQ(load_workload_file(conn.cs, "wl"), 2);
        EXPECT_EQ(conn.take_output(), "433 Line 4: more than 1000000 file names in the directories of this file\n");
    }
    for (const Case& c : cases) {
        Connection conn;
        write_file(conn.dir + "/wl", multidir_file(c.ranges));
        int32_t r = load_workload_file(conn.cs, "wl");
        std::string out = conn.take_output();
        if (c.reply.empty()) {
            EXPECT_EQ(r, 1) << c.what << ": " << out;
            ASSERT_EQ(conn.cs->load.num_classes, 1) << c.what;
            const WorkloadClass* k = conn.cs->load.classes[0];
            ASSERT_EQ(k->num_dirs, 2) << c.what;
            EXPECT_EQ(k->dirs[0].name_count, 400000) << c.what;
            EXPECT_EQ(k->dirs[1].name_count, 600000) << c.what;
            EXPECT_EQ(k->dirs[1].uniform_count, 600) << c.what;
        } else {
            EXPECT_EQ(r, 2) << c.what;
            EXPECT_EQ(out, c.reply) << c.what;
            // The classes read so far stay, as after every line error, but
            // no name was made.
            const WorkloadClass* k = conn.cs->load.classes[0];
            ASSERT_NE(k, nullptr) << c.what;
            for (int32_t d = 0; d < k->num_dirs; d++) EXPECT_EQ(k->dirs[d].names, nullptr) << c.what;
        }
    }
}

// A POISSON list long enough that the bucket mean to the power of the
// bucket number comes near the largest double would make the per-mille
// weight infinite, and its conversion to an integer undefined (on x86 a
// huge negative weight).  Weights are per mille
// of a probability: each lies in 0..1000 and their running sum never falls.
TEST(FuzzFindings, LongPoissonListsKeepTheirWeightsInRange) {
    random_set_seed(&g_workload_file_seed, 7);
    for (const char* range : {"0 6912", "1 20", "1 30000"}) {
        Connection conn;
        std::string f = multidir_file({range});
        size_t at = f.find("Access Type: UNIFORM");
        f.replace(at, strlen("Access Type: UNIFORM"), "Access Type: POISSON");
        at = f.find("Access Fraction: 0.001");
        f.replace(at, strlen("Access Fraction: 0.001"), "Access Fraction: 1.0");
        write_file(conn.dir + "/wl", f);
        ASSERT_EQ(load_workload_file(conn.cs, "wl"), 1) << range << ": " << conn.take_output();
        const UrlDirectory& d = conn.cs->load.classes[0]->dirs[0];
        ASSERT_EQ(d.poisson_count, d.name_count) << range;
        int32_t previous = 0;
        for (int32_t k = 0; k < d.poisson_buckets; k++) {
            int32_t w = d.poisson_list[k].weight;  // position k lies in bucket k
            EXPECT_GE(w, previous) << range << " bucket " << k;
            EXPECT_LE(w - previous, 1000) << range << " bucket " << k;
            previous = w;
        }
        EXPECT_EQ(d.poisson_total, previous) << range;
        EXPECT_GT(d.poisson_total, 900) << range << ": the weights cover nearly the whole distribution";
        EXPECT_LE(d.poisson_total, 1000) << range;
    }
}

// An EXPIRED_LIST start near the top of the int range, or a MAX_DIR of
// INT_MIN, must not overflow the window and URL length arithmetic: the
// windows end at the top of the range.
TEST(FuzzFindings, Workload99ExtremeNumbersStayDefined) {
    struct Case {
        const char* max_dir;
        const char* expired;
        int32_t low[3], high[3];
    } cases[] = {
        {"10", "0,2147483647", {0, 0, INT_MAX}, {INT_MAX - 336, 24, 359}},
        {"10", "2147483647,0", {INT_MAX, 0, 0}, {INT_MAX, 24, 24}},
        {"10", "2147483630,400", {0, 2147483630, 400}, {64, INT_MAX, 359}},
        {"-2147483648", "10,100", {10, 100, 100}, {34, 124, 124}},
        {"2147483647", "10,100", {10, 100, 100}, {34, 124, 124}},
    };
    for (const Case& c : cases) {
        Connection conn;
        std::string line = std::string("WORKLOAD99 https://s https://s/post https://s/get https://s/cookie https://s/cgi ") +
                           c.max_dir + " 9 0.3 0.2 0.2 0.1 0.5 5 800 400 " + c.expired +
                           " class0 0.5 class1 0.5";
        ASSERT_EQ(conn.command(line), "200 OK\r\n") << c.max_dir << " " << c.expired;
        for (int a = 0; a < 3; a++) {
            EXPECT_EQ(conn.cs->load.expired_low[a], c.low[a]) << c.expired << " range " << a;
            EXPECT_EQ(conn.cs->load.expired_high[a], c.high[a]) << c.expired << " range " << a;
        }
        EXPECT_EQ(conn.cs->load.max_dir, atoi(c.max_dir));
    }
}

// A DYNAMIC_ROOT of more than 255 characters whose POST target and form
// data each fit is refused: the deck copies every URL of the workload into
// 255 characters, which would cut away the query part that goes into the
// form data.
TEST(FuzzFindings, Workload99RefusesADynamicRootTheDeckWouldCut) {
    struct Case {
        size_t target;   // characters before the "?x"
        bool accepted;
    } cases[] = {{253, true}, {254, false}, {300, false}};
    for (const Case& c : cases) {
        Connection conn;
        std::string root = "https://s/" + std::string(c.target - 10, 'p') + "?x";
        std::string line = "WORKLOAD99 https://s " + root +
                           " https://s/get https://s/cookie https://s/cgi 10 9 1 1 0 0 0 0 800 400 10,100 class0 0.5 "
                           "class1 0.5";
        std::string reply = conn.command(line);
        if (c.accepted) {
            EXPECT_EQ(reply, "200 OK\r\n") << root.size();
            EXPECT_EQ(std::string(conn.cs->load.dynamic_url), root);
        } else {
            EXPECT_EQ(reply.substr(0, 32), "430 ERROR: DYNAMIC_ROOT too long") << root.size();
            EXPECT_EQ(conn.cs->load.dynamic_url, nullptr) << "a refused line changes nothing";
        }
    }
}

}  // namespace
