// WRITEFILE and READFILE end to end: files of the client's work directory,
// stored and sent byte for byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client_process.h"
#include "net.h"

namespace {

const std::string OK = "200 OK\r\n";
const std::string SENTINEL = "foobarbaz\n200 OK\r\n";

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_client(client)) << client.result.err;
        fd = connect_client(client);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        EXPECT_EQ(stop_client(client), 0) << client.result.err;
    }
    // What is answered to `bytes`, up to the reply of a RESULT sent behind
    // them.
    std::string exchange(const std::string& bytes) {
        EXPECT_TRUE(send_all(fd, bytes + "RESULT\r\n"));
        std::string got = recv_until(fd, SENTINEL, 20000);
        EXPECT_GE(got.size(), SENTINEL.size());
        EXPECT_EQ(got.compare(got.size() - std::min(got.size(), SENTINEL.size()), SENTINEL.size(), SENTINEL), 0)
            << got;
        return got.size() >= SENTINEL.size() ? got.substr(0, got.size() - SENTINEL.size()) : got;
    }
    std::string path(const std::string& name) { return client.work_dir + "/" + name; }
    bool exists(const std::string& name) {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0;
    }
    ClientProcess client;
    int fd = -1;
};

TEST_F(Files, WriteFileStoresLinesAsReceived) {
    // Data lines, dot lines that do not end the file, then the end line and
    // a command, all in one segment.
    std::string data = "first line\r\n..x\r\n.abc\n. \r\nno line end at all\rstill the same line\n";
    EXPECT_EQ(exchange("WRITEFILE Data_1.txt\r\n" + data + ".\r\nRESET\r\n"), "200 OK\n" + OK);
    EXPECT_EQ(read_file(path("Data_1.txt")), data);

    // The end line with LF alone; an existing file is replaced.
    EXPECT_EQ(exchange("WRITEFILE Data_1.txt\r\nshort\n.\n"), "200 OK\n");
    EXPECT_EQ(read_file(path("Data_1.txt")), "short\n");

    // An empty file.
    EXPECT_EQ(exchange("writefile EMPTY\r\n.\r\n"), "200 OK\n");
    EXPECT_TRUE(exists("EMPTY"));
    EXPECT_EQ(read_file(path("EMPTY")), "");
}

TEST_F(Files, WriteFileDataOverSeveralSegments) {
    ASSERT_TRUE(send_all(fd, "WRITEFILE parts\r\nQUERY\r\n"));
    EXPECT_EQ(recv_for(fd, 150), "") << "no reply before the end line";
    ASSERT_TRUE(send_all(fd, "RESULT\r"));
    ASSERT_TRUE(send_all(fd, "\n."));
    EXPECT_EQ(recv_for(fd, 150), "");
    EXPECT_EQ(exchange("\r\n"), "200 OK\n");
    // Commands sent while the file was open are data.
    EXPECT_EQ(read_file(path("parts")), "QUERY\r\nRESULT\r\n");
}

TEST_F(Files, ReadFileSendsContentsAndTerminator) {
    struct Case {
        const char* name;
        std::string content;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"no_final_lf", "a\nb", "a\nb\n.\n" + OK},
        {"final_lf", "a\nb\n", "a\nb\n.\n" + OK},
        {"empty", "", ".\n" + OK},
        {"dot_line_inside", "x\n.\ny\r\n", "x\n.\ny\r\n.\n" + OK},
        {"CRLF_and_bytes", std::string("\x01\x7f\r\n\xff\xfe", 6), std::string("\x01\x7f\r\n\xff\xfe", 6) + "\n.\n" + OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.content);
        EXPECT_EQ(exchange(std::string("READFILE ") + c.name + "\r\n"), c.reply);
    }
}

TEST_F(Files, WrittenFileReadsBackTheSame) {
    std::string data = "line one\r\nline two\n..\n";
    EXPECT_EQ(exchange("WRITEFILE roundTrip\r\n" + data + ".\r\n"), "200 OK\n");
    EXPECT_EQ(exchange("READFILE roundTrip\r\n"), data + ".\n" + OK);
}

TEST_F(Files, RefusedNames) {
    const std::string must = "': Filename must be [a-zA-Z0-9_-]+\r\n";
    struct Case {
        std::string argument;  // as sent
        std::string reply;     // for both commands, after the keyword's own part
    };
    const std::vector<Case> cases = {
        {"a/b", "404 ERROR opening file 'a/b" + must},
        {"..\\x", "404 ERROR opening file '..\\x" + must},
        {"/etc/passwd", "404 ERROR opening file '/etc/passwd" + must},
        {"x*y", "404 ERROR opening file 'x*y" + must},
        {"\"\"", "404 ERROR opening file '" + must},  // an empty name
        {"\"a b\"", ""},                               // two tokens: usage reply
    };
    for (const std::string keyword : {"WRITEFILE", "READFILE"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(keyword + " " + c.argument);
            std::string expected =
                c.reply.empty() ? "400 USAGE: " + keyword + " [file]\r\n" : c.reply;
            EXPECT_EQ(exchange(keyword + " " + c.argument + "\r\n"), expected);
        }
        EXPECT_EQ(exchange(keyword + "\r\n"), "400 USAGE: " + keyword + " [file]\r\n");
    }
    // Nothing was created, and the connection is still in command mode.
    DIR* dir = opendir(client.work_dir.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "log") names.push_back(n);
    }
    closedir(dir);
    EXPECT_TRUE(names.empty()) << names.front();
}

TEST_F(Files, DirectoriesAndMissingFiles) {
    const std::string is_dir = ": Is a directory\r\n";
    EXPECT_EQ(exchange("READFILE .\r\n"), "401 ERROR opening file '.'" + is_dir);
    EXPECT_EQ(exchange("READFILE ..\r\n"), "401 ERROR opening file '..'" + is_dir);
    EXPECT_EQ(exchange("WRITEFILE .\r\n"), "401 ERROR opening file '.'" + is_dir);
    EXPECT_EQ(exchange("WRITEFILE ..\r\n"), "401 ERROR opening file '..'" + is_dir);
    EXPECT_EQ(exchange("READFILE nosuch\r\n"), "401 ERROR opening file 'nosuch': No such file or directory\r\n");
    // A name longer than the system allows.
    std::string huge(300, 'n');
    EXPECT_EQ(exchange("READFILE " + huge + "\r\n"), "401 ERROR opening file '" + huge + "': File name too long\r\n");
}

// A client whose work directory holds a regular file whose first read fails:
// the process's own memory image (at address 0), mounted over the file "mem"
// in a mount namespace of the client's own.  False when this system lets no
// test make one.
bool start_client_with_unreadable_file(ClientProcess& client) {
    const char* unshare = access("/usr/bin/unshare", X_OK) == 0 ? "/usr/bin/unshare" : "/bin/unshare";
    client.work_dir = make_temp_dir("client");
    write_file(client.work_dir + "/mem", "");
    // $$ is the shell, which then becomes the client (same process).
    const std::string script = "mount --bind /proc/$$/mem \"$0/mem\" && exec \"$@\"";
    return start_client(client, {}, 10000, {unshare, "-Urm", "/bin/sh", "-c", script, client.work_dir});
}

TEST(FilesReadError, ReadErrorStillEndsTheBlock) {
    // The block is ended with its terminator line, and the error replaces
    // "200 OK"; the connection goes on.
    ClientProcess client;
    if (!start_client_with_unreadable_file(client)) {
        GTEST_SKIP() << "no private mount namespace here: " << client.result.err;
    }
    int fd = connect_client(client);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(send_command(fd, "READFILE mem", "\r\n"), ".\n401 ERROR reading file 'mem': Input/output error\r\n");
    EXPECT_EQ(send_command(fd, "RESET"), OK);
    close(fd);
    EXPECT_EQ(stop_client(client), 0) << client.result.err;
}

TEST_F(Files, FileLargerThanTheOutputArrivesWhole) {
    // 3 MB of numbered lines: several times the output buffer.
    std::string content;
    for (int i = 0; content.size() < 3u * 1024 * 1024; i++) content += "line " + std::to_string(i) + "\n";
    write_file(path("big"), content);
    // The command behind READFILE is answered after the whole file.
    std::string expected = content + ".\n" + OK + "foobarbaz\n" + OK;
    ASSERT_TRUE(send_all(fd, "READFILE big\r\nRESULT\r\n"));
    std::string got = recv_count(fd, expected.size(), 30000);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "contents differ";
    EXPECT_EQ(recv_for(fd, 100), "");
}

// The descriptors of the client process that refer to this file.
int open_descriptors_of(pid_t pid, const std::string& file) {
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    if (!dir) return -1;
    int count = 0;
    char real[PATH_MAX];
    std::string wanted = realpath(file.c_str(), real) ? real : file;
    while (dirent* e = readdir(dir)) {
        char target[PATH_MAX];
        ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (wanted == target) count++;
    }
    closedir(dir);
    return count;
}

// Polls until the client holds `want` descriptors of the file (at most 5 s);
// returns the last count seen.
int wait_open_descriptors(pid_t pid, const std::string& file, int want) {
    int count = -1;
    for (int i = 0; i < 500; i++) {
        count = open_descriptors_of(pid, file);
        if (count == want) break;
        usleep(10000);
    }
    return count;
}

TEST_F(Files, ClosedDuringWriteFileKeepsDataAndDescriptor) {
    ASSERT_TRUE(send_all(fd, "WRITEFILE partial\r\nkept line\r\n"));
    // Wait until the line has reached the file.
    for (int i = 0; i < 500 && read_file(path("partial")) != "kept line\r\n"; i++) usleep(10000);
    EXPECT_EQ(read_file(path("partial")), "kept line\r\n");
    EXPECT_EQ(open_descriptors_of(client.child.pid, path("partial")), 1);
    close(fd);
    fd = -1;
    EXPECT_EQ(wait_open_descriptors(client.child.pid, path("partial"), 0), 0);
    EXPECT_EQ(read_file(path("partial")), "kept line\r\n");
    // The client goes on serving.
    fd = connect_client(client);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange("RESET\r\n"), OK);
}

TEST_F(Files, ClosedDuringLargeReadFileReleasesTheFile) {
    std::string content(4u * 1024 * 1024, 'z');
    write_file(path("huge"), content);
    int reader = connect_client(client);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(send_all(reader, "READFILE huge\r\n"));
    // The file stays open while its reply waits for the reader.
    EXPECT_EQ(wait_open_descriptors(client.child.pid, path("huge"), 1), 1);
    close(reader);
    EXPECT_EQ(wait_open_descriptors(client.child.pid, path("huge"), 0), 0);
    EXPECT_EQ(exchange("RESET\r\n"), OK);
}

}  // namespace
