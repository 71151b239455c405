// init_work_dir in-process: it changes the current directory, so it runs in
// a death-test child that reports what it saw through its exit status.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "client.h"
#include "proc.h"
#include "util.h"

namespace {

// Exit statuses of the child: 0 when everything held, else the first check
// that failed.
int check_work_dir() {
    std::string root = make_temp_dir("workdir");
    if (root.empty()) return 10;
    std::string dir = root + "/work";
    ClientConfig config{};
    config.work_dir = strdup(dir.c_str());
    ThreadContext* tc = thread_context();
    tc->log_file = nullptr;

    // Missing: created and entered; "log" opened for this thread.
    if (init_work_dir(&config) != 0) return 11;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd) || dir != cwd) return 12;
    FILE* first = tc->log_file;
    if (!first) return 13;
    log_printf(LOG_REPLY, "first run\n");
    fflush(first);
    if (read_file(dir + "/log").find("first run\n") == std::string::npos) return 14;

    // Existing, with the thread's log still open: the old file is closed and
    // "log" is emptied and opened afresh, for reading and writing.
    if (chdir("/") != 0) return 15;
    if (init_work_dir(&config) != 0) return 16;
    if (!tc->log_file) return 17;
    if (read_file(dir + "/log") != "") return 18;
    log_printf(LOG_REPLY, "second run\n");
    rewind(tc->log_file);
    char line[256] = {0};
    if (!fgets(line, sizeof line, tc->log_file)) return 19;
    if (strstr(line, "second run\n") == nullptr) return 20;

    fclose(tc->log_file);
    tc->log_file = nullptr;
    free(config.work_dir);
    remove_tree(root);
    return 0;
}

TEST(InitWorkDir, CreatesEntersAndOpensItsLog) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(_exit(check_work_dir()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
