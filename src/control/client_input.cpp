// The input of one control connection: sending pending replies, receiving
// bytes, cutting them into lines and handing each line to the command
// dispatcher, to the file being received, or holding it back.
#include "client.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "client_state.h"
#include "load_generate.h"
#include "parse.h"
#include "util.h"

// The most the input may hold: one byte stays free for the NUL behind the
// unconsumed bytes.
constexpr int32_t INPUT_LIMIT = INPUT_BUFFER_SIZE - 1;

void request_close(ClientState* cs) {
    cs->wants_close = 1;
    stop_generators(cs, true);
}

static int remote_close(ClientState* cs) {
    log_printf(LOG_ALWAYS, "ControlAction(): remote close on control socket %d\n", cs->id);
    request_close(cs);
    return 1;
}

// Moves the pending output to the front of its buffer when the room behind
// it has become too small for a reply; buf_printf only writes behind the
// pending bytes.
static void make_output_room(OutputBuffer* out) {
    if (buf_room(out) >= OUTPUT_RESERVE || out->start == 0) return;
    memmove(out->data, out->data + out->start, out->len);
    out->start = 0;
}

static bool output_has_reserve(ClientState* cs) {
    make_output_room(&cs->output);
    return buf_room(&cs->output) >= OUTPUT_RESERVE;
}

// Runs the output continuation while the output has room for it.  Returns
// whether it is still active.
static bool run_continuation(ClientState* cs) {
    while (cs->output_continuation && output_has_reserve(cs)) {
        uint32_t before = cs->output.len;
        if (cs->output_continuation(cs) == 0) {
            cs->output_continuation = nullptr;
            cs->continuation_state = nullptr;
            cs->continuation_cancel = nullptr;
            break;
        }
        if (cs->output.len == before) break;  // made no progress: wait for the next turn
    }
    return cs->output_continuation != nullptr;
}

// Writes lines of a file being received, with their line ends, unchanged.
static void write_file_line(int fd, const char* line, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, line, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write errors are not reported to the manager
        line += n;
        length -= (size_t)n;
    }
}

int ControlAction(int readable, int writable, int rescan, ClientState* cs) {
    OutputBuffer* out = &cs->output;

    // 1. Send.
    if (writable && out->len > 0) {
        ssize_t n = send(cs->sock, out->data + out->start, out->len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            n = -2;  // not ready after all: nothing sent
        }
        if (n == 0 || n == -1) return remote_close(cs);
        if (n > 0) {
            out->len -= (uint32_t)n;
            out->start += (uint32_t)n;
            if (out->len == 0) {
                out->start = 0;
                if (cs->close_after_send == 1) {
                    request_close(cs);
                    return 1;
                }
            }
        }
    }

    // 2. Receive.
    if (readable) {
        int32_t room = INPUT_LIMIT - cs->input_start - cs->input_len;
        if (room <= 0) {
            // Reading is not asked for while the input is full, so what woke
            // us is a broken or reset connection.
            return remote_close(cs);
        }
        ssize_t n = recv(cs->sock, cs->input + cs->input_start + cs->input_len, (size_t)room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            readable = 0;  // nothing there after all
        } else if (n <= 0) {
            return remote_close(cs);
        } else {
            cs->input_len += (int32_t)n;
            cs->input[cs->input_start + cs->input_len] = '\0';
        }
    }
    if (!readable && !rescan) return 0;

    // 3. Replies written as log messages go to this connection.
    ThreadContext* tc = thread_context();
    tc->reply_sink = out;

    // A reply still being produced goes first; no further line runs until
    // it has finished.
    bool held_back = run_continuation(cs);

    // 4. Line loop.  Data lines of a file that follow each other in the
    // input are written with one call: a file of many short lines would
    // otherwise cost the control thread one system call per line.
    const char* data_start = nullptr;
    size_t data_length = 0;
    auto write_data = [&]() {
        if (data_length > 0) write_file_line(cs->write_fd, data_start, data_length);
        data_start = nullptr;
        data_length = 0;
    };
    while (!held_back && cs->input_mode != 2) {
        char* line = cs->input + cs->input_start;
        char* newline = static_cast<char*>(memchr(line, '\n', (size_t)cs->input_len));
        if (!newline) break;
        // A manager that does not read its replies is held back here until
        // they have drained, instead of overrunning its output.
        if (!output_has_reserve(cs)) {
            held_back = true;
            break;
        }
        int32_t length = (int32_t)(newline - line) + 1;
        if (cs->input_mode == 0) {
            CommandTokens* tokens = nullptr;
            if (tokenize_command(line, &tokens) > 0) {
                dispatch_command(tokens, cs);
                free_command_tokens(tokens);
            }
        } else if (cs->input_mode == 1) {
            if (line[0] == '.' && (line[1] == '\n' || line[1] == '\r')) {
                write_data();
                buf_printf(out, "200 OK\n");
                cs->input_mode = 0;
                cs->rescan_input = 1;
                close(cs->write_fd);
                cs->write_fd = -1;
            } else {
                if (data_start && data_start + data_length != line) write_data();
                if (!data_start) data_start = line;
                data_length += (size_t)length;
            }
        } else {
            fatal_printf("Illegal input mode! %d\n", cs->input_mode);
        }
        cs->input_start += length;
        cs->input_len -= length;
        // A command may have started a reply that continues as the output
        // drains.
        if (cs->output_continuation) held_back = true;
    }

    write_data();

    // 5. Nothing left.
    if (cs->input_len == 0) {
        cs->input_start = 0;
        cs->input[0] = '\0';
    }

    // 6. Lines held back are looked at again on the next turn.
    cs->rescan_input = held_back ? 1 : 0;

    // 7. A full input buffer.
    if (cs->input_start + cs->input_len >= INPUT_LIMIT) {
        if (cs->input_start > 0) {
            memmove(cs->input, cs->input + cs->input_start, (size_t)cs->input_len + 1);
            cs->input_start = 0;
        } else if (!memchr(cs->input, '\n', (size_t)cs->input_len) && !cs->close_after_send) {
            // One unfinished line fills the whole buffer, in whatever input
            // mode.  (Complete lines that wait for their turn, held or
            // behind the output reserve, only stop the reading until they
            // have run.)
            buf_printf(out, "403 ERROR: BUFFER OVERFLOW\n");
            cs->close_after_send = 1;
        }
    }

    // 8. Done.
    tc->reply_sink = nullptr;
    return 0;
}
