// The file commands: WRITEFILE receives the lines that follow it into a file
// of the work directory, READFILE sends one back, ended by a line holding a
// single dot.  Files are stored and sent byte for byte.
#include "parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_config.h"
#include "client_state.h"
#include "util.h"

constexpr uint32_t READ_BLOCK = 4096;
// The longest part of a file name echoed in a reply: a name may be as long
// as a command line, and its reply must fit the output's reserve.
constexpr int NAME_ECHO_MAX = 1024;
// The longest reason text of a read error echoed in a reply.
constexpr int REASON_ECHO_MAX = 200;
// Kept free behind a block for what ends the reply: "\n", ".\n" and then
// "200 OK\r\n", or the 401 line of a read error with its name and reason
// (a read may fail when the output is nearly full).
constexpr uint32_t TAIL_ROOM = 3 + 64 + NAME_ECHO_MAX + REASON_ECHO_MAX;
static_assert(TAIL_ROOM < OUTPUT_RESERVE, "a file send must make progress whenever the reserve is free");

// Letters, digits, '-', '_' and '.': never a path separator.
static bool valid_file_name(const char* name) {
    if (!name[0]) return false;
    for (const char* p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The name check shared by both commands; false after replying.
static bool check_file_name(ClientState* cs, const char* name) {
    if (valid_file_name(name)) return true;
    buf_printf(&cs->output, "404 ERROR opening file '%.*s': Filename must be [a-zA-Z0-9_-]+\r\n", NAME_ECHO_MAX,
               name);
    return false;
}

static int32_t open_failed(ClientState* cs, const char* name, int error) {
    buf_printf(&cs->output, "401 ERROR opening file '%.*s': %s\r\n", NAME_ECHO_MAX, name, strerror(error));
    return HANDLED_REPLIED;
}

int32_t parse_writefile(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "WRITEFILE", 2, "WRITEFILE [file]");
    if (r != HANDLED_OK) return r;
    const char* name = tokens->token[1];
    if (!check_file_name(cs, name)) return HANDLED_REPLIED;
    // O_NOFOLLOW: a link (a dangling one included) is refused with ELOOP;
    // the name check sees the name, not where a link in its place leads.
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return open_failed(cs, name, errno);
    cs->write_fd = fd;
    cs->input_mode = 1;  // the lines that follow are the file's data
    return HANDLED_DEFERRED;
}

// A file being sent: what READFILE leaves for the output continuation when
// the file does not fit the output at once.
struct FileSend {
    int fd;
    int32_t ended_with_lf;  // the last byte sent was LF (or nothing was sent)
    char name[NAME_ECHO_MAX + 1];
};

// Appends blocks of the file while the output has room for them.  Returns 1
// at the end of the file, 0 while more is to come, -1 after a read error
// (errno set).
static int32_t send_file_blocks(ClientState* cs, FileSend* fs) {
    OutputBuffer* out = &cs->output;
    for (;;) {
        uint32_t room = buf_room(out);
        if (room <= TAIL_ROOM) return 0;
        uint32_t want = room - TAIL_ROOM;
        if (want > READ_BLOCK) want = READ_BLOCK;
        char block[READ_BLOCK];
        ssize_t n = read(fs->fd, block, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 1;
        buf_write(out, block, (uint32_t)n);
        fs->ended_with_lf = (block[n - 1] == '\n');
    }
}

// Ends the reply: the terminator on a line of its own, then the status.  A
// read error still ends the block, so that the manager's reader stops, and
// replaces the "200 OK" by a 401 line.
static void finish_file_send(ClientState* cs, FileSend* fs, int read_error, bool dispatcher_replies) {
    OutputBuffer* out = &cs->output;
    if (!fs->ended_with_lf) buf_write(out, "\n", 1);
    buf_write(out, ".\n", 2);
    if (read_error) {
        buf_printf(out, "401 ERROR reading file '%s': %.*s\r\n", fs->name, REASON_ECHO_MAX, strerror(read_error));
    } else if (!dispatcher_replies) {
        // The reply is finished here, after the dispatcher has returned:
        // the same reply it writes, through the same path.
        log_printf(LOG_REPLY, "200 OK\r\n");
    }
    close(fs->fd);
    fs->fd = -1;
}

static void release_file_send(ClientState* cs) {
    FileSend* fs = static_cast<FileSend*>(cs->continuation_state);
    if (fs) {
        if (fs->fd >= 0) close(fs->fd);
        free(fs);
    }
    cs->continuation_state = nullptr;
    cs->output_continuation = nullptr;
    cs->continuation_cancel = nullptr;
}

static int32_t continue_file_send(ClientState* cs) {
    FileSend* fs = static_cast<FileSend*>(cs->continuation_state);
    int32_t r = send_file_blocks(cs, fs);
    if (r == 0) return 1;
    finish_file_send(cs, fs, r < 0 ? errno : 0, false);
    release_file_send(cs);
    return 0;
}

int32_t parse_readfile(CommandTokens* tokens, ClientState* cs) {
    int32_t r = match_command(tokens, cs, "READFILE", 2, "READFILE [file]");
    if (r != HANDLED_OK) return r;
    const char* name = tokens->token[1];
    if (!check_file_name(cs, name)) return HANDLED_REPLIED;
    // O_NOFOLLOW as for WRITEFILE: only the work directory's own files.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return open_failed(cs, name, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // "." and ".." pass the name check but are directories.
        int error = (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ? EISDIR : EINVAL;
        close(fd);
        return open_failed(cs, name, error);
    }

    FileSend local;
    local.fd = fd;
    local.ended_with_lf = 1;  // an empty file is answered with ".\n" alone
    snprintf(local.name, sizeof local.name, "%s", name);
    int32_t sent = send_file_blocks(cs, &local);
    if (sent != 0) {
        finish_file_send(cs, &local, sent < 0 ? errno : 0, true);
        return sent < 0 ? HANDLED_REPLIED : HANDLED_OK;
    }

    // Larger than the free room: the rest goes out as the output drains.
    FileSend* fs = static_cast<FileSend*>(malloc(sizeof(FileSend)));
    if (!fs) fatal_printf("Error allocating %d bytes\n", (int)sizeof(FileSend));
    *fs = local;
    cs->continuation_state = fs;
    cs->continuation_cancel = release_file_send;
    cs->output_continuation = continue_file_send;
    return HANDLED_REPLIED;
}
