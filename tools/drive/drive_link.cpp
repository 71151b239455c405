/*
 * Opens a non-blocking TCP connection and cuts the bytes it receives into lines and replies. There
 * are two ways to read: link_read_line, link_read_reply and link_command wait up to a time limit,
 * while link_receive and link_take_line serve a caller that does its own waiting. Both go through
 * the link's pending buffer, so bytes that arrive behind one line are kept for the next read.
 * link_open comes first, and the descriptor then stays with the link until link_close or the
 * destructor.
 */
#include "drive_link.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tool_common.h"

int64_t drive_now_us() { return tool::now_us(); }

int64_t drive_now_ms() { return drive_now_us() / 1000; }

namespace {

// Waits for `events` on fd until the deadline; 1 ready, 0 time-out, -1 error.
int wait_fd(int fd, short events, int64_t deadline) {
    // The time left is worked out anew on each pass, so signals don't lengthen the wait. One poll
    // is capped at 1000000 ms, which keeps the cast to int in range: a wait of 2500000 ms takes
    // three polls. A deadline already past still polls once with zero, so a ready descriptor is
    // reported as ready.
    for (;;) {
        int64_t left = deadline - drive_now_ms();
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)(left > 1000000 ? 1000000 : left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            if (drive_now_ms() >= deadline) return 0;
            continue;
        }
        return 1;
    }
}

int connect_to(const Endpoint& where, int timeout_ms, std::string* error) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    std::string port = std::to_string(where.port);
    int gai = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0 || !found) {
        *error = std::string("cannot resolve ") + where.host + ": " + gai_strerror(gai);
        return -1;
    }
    // Set once, after name resolution: all addresses share this time, and the lookup is not
    // counted in it.
    int64_t deadline = drive_now_ms() + timeout_ms;
    std::string last = "no address";
    for (struct addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = strerror(errno);
            continue;
        }
        // A non-blocking connect normally returns EINPROGRESS; the wait below is what bounds it.
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last = strerror(errno);
            close(fd);
            continue;
        }
        int w = wait_fd(fd, POLLOUT, deadline);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // A failed connect makes the socket writable too, so SO_ERROR has to confirm success.
        if (w == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
            freeaddrinfo(found);
            int one = 1;
            // Sends short command lines at once instead of holding them back for an earlier
            // acknowledgement.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = w == 0 ? "timed out" : strerror(so_error ? so_error : errno);
        close(fd);
    }
    freeaddrinfo(found);
    *error = "cannot connect: " + last;
    return -1;
}

bool is_ok_line(const std::string& line) { return line == "200 OK\r\n" || line == "200 OK\n"; }

// Needs three digits and a space: "404 x" is a refusal, "4000 x" is not. The size check comes
// first and guards the indexing.
bool is_refusal(const std::string& line) {
    return line.size() >= 4 && (line[0] == '4' || line[0] == '5') && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9' && line[3] == ' ';
}

}  // namespace

ControlLink::~ControlLink() { link_close(this); }

const char* reply_end_text(ReplyEnd end) {
    switch (end) {
    case REPLY_OK:
        return "ok";
    case REPLY_REFUSED:
        return "refused";
    case REPLY_CLOSED:
        return "the client closed the control connection";
    case REPLY_TIMEOUT:
        return "no reply in time";
    default:
        return "error on the control connection";
    }
}

// The limit applies to the connect and again to the greeting, so the call can take about twice
// timeout_ms. After a missing or wrong greeting the descriptor stays open until the link is closed
// or destroyed. `greeting` may be null, `error` may not.
bool link_open(ControlLink* link, const Endpoint& where, int timeout_ms, std::string* greeting, std::string* error) {
    link->name = where.host + ":" + std::to_string(where.port);
    link->fd = connect_to(where, timeout_ms, error);
    if (link->fd < 0) return false;
    ReplyEnd end;
    std::string line;
    if (!link_read_line(link, timeout_ms, &line, &end)) {
        *error = std::string("no greeting: ") + reply_end_text(end);
        return false;
    }
    if (line.compare(0, 4, "100 ") != 0) {
        *error = "unexpected greeting: " + line;
        return false;
    }
    if (greeting) *greeting = line;
    return true;
}

bool link_send(ControlLink* link, const std::string& line) {
    std::string data = line + "\r\n";
    size_t sent = 0;
    while (sent < data.size()) {
        // May send only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(link->fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full; each such wait gets its own 30 seconds.
            if (wait_fd(link->fd, POLLOUT, drive_now_ms() + 30000) != 1) return false;
            continue;
        }
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

bool link_read_line(ControlLink* link, int timeout_ms, std::string* line, ReplyEnd* end) {
    int64_t deadline = drive_now_ms() + timeout_ms;
    for (;;) {
        // Buffered lines come first, without touching the socket. With "100 a\r\n200 OK\r\n"
        // pending, this call returns the first line and the next call the second.
        size_t eol = link->pending.find('\n');
        if (eol != std::string::npos) {
            *line = link->pending.substr(0, eol + 1);
            link->pending.erase(0, eol + 1);
            *end = REPLY_OK;
            return true;
        }
        int w = wait_fd(link->fd, POLLIN, deadline);
        if (w == 0) {
            *end = REPLY_TIMEOUT;
            return false;
        }
        if (w < 0) {
            *end = REPLY_ERROR;
            return false;
        }
        char buf[65536];
        ssize_t n = recv(link->fd, buf, sizeof buf, 0);
        // Readiness can turn out to be empty; wait again under the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0) {
            *end = REPLY_CLOSED;
            return false;
        }
        if (n < 0) {
            *end = REPLY_ERROR;
            return false;
        }
        link->pending.append(buf, (size_t)n);
    }
}

// timeout_ms applies to each line, so a long reply may take longer in total. On a time-out or
// close, *lines keeps what had arrived.
ReplyEnd link_read_reply(ControlLink* link, int timeout_ms, std::vector<std::string>* lines) {
    lines->clear();
    for (;;) {
        std::string line;
        ReplyEnd end;
        if (!link_read_line(link, timeout_ms, &line, &end)) return end;
        if (is_ok_line(line)) return REPLY_OK;
        lines->push_back(line);
        if (is_refusal(line)) return REPLY_REFUSED;
    }
}

// The reply is simply whatever lines come next, so replies to earlier commands must have been read
// before. A failed send returns REPLY_CLOSED with *lines empty.
ReplyEnd link_command(ControlLink* link, const std::string& line, int timeout_ms, std::vector<std::string>* lines) {
    lines->clear();
    if (!link_send(link, line)) return REPLY_CLOSED;
    return link_read_reply(link, timeout_ms, lines);
}

bool link_is_ok_line(const std::string& line) { return is_ok_line(line); }
bool link_is_refusal(const std::string& line) { return is_refusal(line); }

// Does a single receive and never waits. After a 1, call link_take_line until it returns false,
// since one receive can bring several lines or only part of one.
int link_receive(ControlLink* link) {
    for (;;) {
        char buf[65536];
        ssize_t n = recv(link->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return 0;
        if (n < 0) return -1;
        link->pending.append(buf, (size_t)n);
        return 1;
    }
}

bool link_take_line(ControlLink* link, std::string* line) {
    size_t eol = link->pending.find('\n');
    if (eol == std::string::npos) return false;
    *line = link->pending.substr(0, eol + 1);
    link->pending.erase(0, eol + 1);
    return true;
}

void link_close(ControlLink* link) {
    if (link->fd >= 0) close(link->fd);
    // Makes a second close, such as the destructor's, do nothing.
    link->fd = -1;
}
