// READFILE, WRITEFILE and WORKLOAD work on the work directory's own files
// only: a symbolic link planted in the work directory is never followed,
// whether it leads to a file, to nothing, or to a directory elsewhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client_process.h"
#include "net.h"
#include "work_file.h"

namespace {

const std::string SENTINEL = "foobarbaz\n200 OK\r\n";
const std::string WORKLOAD_TEXT = "Class Name: outside\nProbability: 1.0\n";
const std::string OUTSIDE_TEXT = "kept outside\n";

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A work directory with three links into a scratch folder outside it: one
// to a file, one to a name that does not exist there, one to the folder.
struct PlantedLinks {
    std::string outside;  // the scratch folder
    explicit PlantedLinks(const std::string& work_dir) : outside(make_temp_dir("outside")) {
        write_file(outside + "/secret", OUTSIDE_TEXT);
        write_file(outside + "/wl", WORKLOAD_TEXT);
        EXPECT_EQ(symlink((outside + "/secret").c_str(), (work_dir + "/filelink").c_str()), 0);
        EXPECT_EQ(symlink((outside + "/wl").c_str(), (work_dir + "/wllink").c_str()), 0);
        EXPECT_EQ(symlink((outside + "/created").c_str(), (work_dir + "/dangling").c_str()), 0);
        EXPECT_EQ(symlink(outside.c_str(), (work_dir + "/dirlink").c_str()), 0);
    }
    ~PlantedLinks() { remove_tree(outside); }
    // Nothing outside was written, created or replaced.
    void expect_untouched() const {
        EXPECT_EQ(read_file(outside + "/secret"), OUTSIDE_TEXT);
        EXPECT_EQ(read_file(outside + "/wl"), WORKLOAD_TEXT);
        EXPECT_FALSE(exists(outside + "/created"));
        EXPECT_FALSE(exists(outside + "/written"));
    }
};

TEST(FileLinks, EveryFileCommandRefusesALinkWithItsCannotOpenReply) {
    ClientProcess client;
    ASSERT_TRUE(start_client(client)) << client.result.err;
    PlantedLinks links(client.work_dir);
    int fd = connect_client(client);
    ASSERT_GE(fd, 0);

    const std::string loop = "Too many levels of symbolic links";
    auto open_401 = [&](const std::string& name) { return "401 ERROR opening file '" + name + "': " + loop + "\r\n"; };
    auto bad_420 = [&](const std::string& name) {
        return "420 workload_file_init: bad url file: " + name + ": " + loop + "\r\n";
    };
    // A refused WRITEFILE leaves the connection in command mode, so the
    // data line and the end line that follow are (unknown) commands.
    const std::string data_as_commands = "401 ERROR: UNKNOWN COMMAND\r\n401 ERROR: UNKNOWN COMMAND\r\n";
    struct Case {
        const char* what;
        std::string lines;  // sent as they are
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"READFILE, link to a file", "READFILE filelink\r\n", open_401("filelink")},
        {"READFILE, dangling link", "READFILE dangling\r\n", open_401("dangling")},
        {"READFILE, linked directory", "READFILE dirlink\r\n", open_401("dirlink")},
        {"WRITEFILE, link to a file", "WRITEFILE filelink\r\nwritten\r\n.\r\n",
         open_401("filelink") + data_as_commands},
        {"WRITEFILE, dangling link", "WRITEFILE dangling\r\nwritten\r\n.\r\n", open_401("dangling") + data_as_commands},
        {"WRITEFILE, linked directory", "WRITEFILE dirlink\r\nwritten\r\n.\r\n",
         open_401("dirlink") + data_as_commands},
        {"WORKLOAD, link to a file", "WORKLOAD wllink\r\n", bad_420("wllink")},
        {"WORKLOAD, dangling link", "WORKLOAD dangling\r\n", bad_420("dangling")},
        {"WORKLOAD, file in a linked directory", "WORKLOAD dirlink/wl\r\n", bad_420("dirlink/wl")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(send_all(fd, c.lines + "RESULT\r\n"));
        std::string got = recv_until(fd, SENTINEL, 10000);
        EXPECT_EQ(got, c.reply + SENTINEL);
        links.expect_untouched();
    }
    // The work directory's own files are still served.
    write_file(client.work_dir + "/own", WORKLOAD_TEXT);
    EXPECT_EQ(send_command(fd, "WORKLOAD own"), "200 OK\r\n");
    EXPECT_EQ(send_command(fd, "READFILE own"), WORKLOAD_TEXT + ".\n200 OK\r\n");
    close(fd);
    EXPECT_EQ(stop_client(client), 0) << client.result.err;
}

// The opening itself, both ways the client has: the confined resolution of
// the kernel and the component walk used where the kernel lacks it.
TEST(FileLinks, BothResolutionsRefuseEveryLinkOnTheWay) {
    std::string base = make_temp_dir("base");
    std::string outside = make_temp_dir("outside");
    write_file(outside + "/secret", OUTSIDE_TEXT);
    ASSERT_EQ(mkdir((base + "/sub").c_str(), 0755), 0);
    write_file(base + "/sub/own", "own\n");
    write_file(base + "/top", "top\n");
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (base + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/nothing").c_str(), (base + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (base + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("sub", (base + "/innerlink").c_str()), 0);  // stays inside, still a link
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (base + "/sub/deeplink").c_str()), 0);
    int dir_fd = open(base.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);

    struct Case {
        const char* name;
        int flags;
        int error;         // 0: opens
        const char* text;  // what it reads when it opens
    };
    const std::vector<Case> cases = {
        {"top", O_RDONLY, 0, "top\n"},
        {"sub/own", O_RDONLY, 0, "own\n"},
        {"./sub//own", O_RDONLY, 0, "own\n"},
        {"filelink", O_RDONLY, ELOOP, nullptr},
        {"dangling", O_RDONLY, ELOOP, nullptr},
        {"dangling", O_WRONLY | O_CREAT, ELOOP, nullptr},
        {"dirlink/secret", O_RDONLY, ELOOP, nullptr},
        {"dirlink/made", O_WRONLY | O_CREAT, ELOOP, nullptr},
        {"innerlink/own", O_RDONLY, ELOOP, nullptr},
        {"sub/deeplink", O_RDONLY, ELOOP, nullptr},
        {"top/own", O_RDONLY, ENOTDIR, nullptr},
        {"missing/own", O_RDONLY, ENOENT, nullptr},
        {"../outside", O_RDONLY, EXDEV, nullptr},
        {"sub/../../x", O_RDONLY, EXDEV, nullptr},
    };
    struct Way {
        const char* what;
        int (*open_file)(int, const char*, int, mode_t);
    };
    const Way ways[] = {{"kernel resolution", work_file_open}, {"component walk", work_file_open_by_walk}};
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.what) + ": " + c.name);
            errno = 0;
            int fd = way.open_file(dir_fd, c.name, c.flags, 0644);
            if (c.error == 0) {
                ASSERT_GE(fd, 0) << strerror(errno);
                char buffer[64] = {};
                ssize_t n = read(fd, buffer, sizeof buffer - 1);
                EXPECT_EQ(std::string(buffer, n > 0 ? (size_t)n : 0), c.text);
                close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error) << strerror(errno);
                if (fd >= 0) close(fd);
            }
        }
        EXPECT_FALSE(exists(outside + "/nothing"));
        EXPECT_FALSE(exists(outside + "/made"));
        EXPECT_EQ(read_file(outside + "/secret"), OUTSIDE_TEXT);
    }
    close(dir_fd);
    remove_tree(base);
    remove_tree(outside);
}

}  // namespace
