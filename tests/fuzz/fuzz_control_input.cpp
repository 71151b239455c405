// The byte stream of a control connection through ControlAction: line
// assembly across segments, command lines, WRITEFILE data, lines held back
// while a WAITADV waits, a manager that does not read, and the overflow of
// the input buffer.  The connection's socket is one end of a socket pair;
// the fuzzer is the manager on the other end.
//
// The input is a sequence of segments, each one control byte c and what it
// says:
//   c == 0xff          n x 8 KiB of byte b follow, for the next two bytes
//                      n and b (lines of up to 2 MiB)
//   c & 0xc0 == 0x80   the WAITADV hold is switched (held: the state a
//                      held WAITADV leaves; released: what the scheduled
//                      advance does when the awaited state comes)
//   c & 0xc0 == 0x40   (c & 0x1f) x 64 bytes of data follow
//   otherwise          (c & 0x1f) bytes of data follow
// c & 0x20 in the last two forms: the manager reads no replies this turn.
#include "fuzz_support.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace {

constexpr int32_t INPUT_LIMIT = INPUT_BUFFER_SIZE - 1;

struct Pair {
    int client = -1;   // the connection's socket
    int manager = -1;  // the fuzzer's end
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        client = sv[0];
        manager = sv[1];
        fcntl(manager, F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        close(client);
        close(manager);
    }
};

void check_record(const ClientState* cs) {
    if (cs->input_len < 0 || cs->input_start < 0 || cs->input_start + cs->input_len > INPUT_LIMIT) abort();
    if (cs->input[cs->input_start + cs->input_len] != '\0') abort();
    if ((uint64_t)cs->output.start + cs->output.len > OUTPUT_BUFFER_SIZE) abort();
    if (cs->input_mode < 0 || cs->input_mode > 2) abort();
    if ((cs->input_mode == 1) != (cs->write_fd >= 0)) abort();
}

// Reads and drops what the client has sent.
void drain(int fd) {
    char sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

// One turn of the control loop for this connection, repeated while it has
// something to do.
void turns(ClientState* cs, Pair& p, bool reading) {
    for (int i = 0; i < 64 && !cs->wants_close; i++) {
        uint32_t out_before = cs->output.len;
        int32_t in_before = cs->input_len;
        int32_t start_before = cs->input_start;
        ControlAction(1, 1, cs->rescan_input, cs);
        check_record(cs);
        if (reading) drain(p.manager);
        if (cs->output.len == out_before && cs->input_len == in_before && cs->input_start == start_before &&
            !cs->rescan_input) {
            break;
        }
    }
}

// Sends bytes as far as the socket takes them, with turns in between.
void feed(ClientState* cs, Pair& p, const char* bytes, size_t n, bool reading) {
    while (n > 0 && !cs->wants_close) {
        ssize_t w = send(p.manager, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (w > 0) {
            bytes += w;
            n -= (size_t)w;
        }
        int32_t before = cs->input_len + cs->input_start;
        turns(cs, p, reading);
        if (w <= 0 && cs->input_len + cs->input_start == before) return;  // nothing moves: the rest is dropped
    }
    turns(cs, p, reading);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_process();
    fuzz::register_handlers();
    Pair p;
    ClientState* cs = client_state_create(fuzz::config(), p.client);
    buf_printf(&cs->output, "100 %s\n", CLIENT_BANNER);
    bool wrote_files = false;
    std::string filler;
    size_t at = 0;
    while (at < size && !cs->wants_close) {
        uint8_t c = data[at++];
        if (c == 0xff) {
            if (at + 2 > size) break;
            filler.assign((size_t)data[at] * 8192, (char)data[at + 1]);
            at += 2;
            feed(cs, p, filler.data(), filler.size(), true);
            continue;
        }
        if ((c & 0xc0) == 0x80) {
            if (cs->input_mode == 0) {
                cs->wait_state = CS_RUN;
                cs->input_mode = 2;
            } else if (cs->input_mode == 2) {
                cs->wait_state = 0;
                cs->input_mode = 0;
                cs->rescan_input = 1;
                buf_write(&cs->output, "200 OK\n", 7);
            }
            turns(cs, p, true);
            continue;
        }
        size_t n = (c & 0x40) ? (size_t)(c & 0x1f) * 64 : (size_t)(c & 0x1f);
        bool reading = (c & 0x20) == 0;
        if (n > size - at) n = size - at;
        if (memmem(data + at, n, "RITEFILE", 8) || memmem(data + at, n, "ritefile", 8)) wrote_files = true;
        feed(cs, p, reinterpret_cast<const char*>(data + at), n, reading);
        at += n;
    }
    // The manager goes away.
    if (!cs->wants_close) {
        shutdown(p.manager, SHUT_WR);
        turns(cs, p, true);
        if (!cs->wants_close) abort();  // the end of the stream must be seen
    }
    client_state_destroy(cs);
    if (wrote_files) fuzz::clean_work_dir();
    return 0;
}
