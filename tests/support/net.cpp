/*
 * Opens loopback TCP connections and moves bytes over them within time limits. The receiving
 * functions turn their time-out into one steady-clock deadline and loop over read_some, which
 * polls for the time left and then makes a single recv, so a peer that sends in small pieces
 * cannot stretch the total wait. They hand back whatever came before the end; wait_closed alone
 * tells a close from a time-out.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Binding port 0 lets the kernel choose a port, which getsockname reads back. The close gives it
// up before the caller can use it, so a caller must be ready to try another.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int connect_loopback(int port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A socket whose connect failed is in an unspecified state, so each attempt takes a new
        // one.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr*)&a, sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into a false result here; SIGPIPE would by default end
        // the whole test process.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

static int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Not below zero, because poll takes a negative time-out as no limit.
    return left.count() > 0 ? (int)left.count() : 0;
}

// Reads one chunk within the deadline; 0 on close or time-out (timed_out set).
static ssize_t read_some(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline,
                         bool* timed_out) {
    *timed_out = false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) {
        *timed_out = true;
        return 0;
    }
    ssize_t got = recv(fd, buf, n, 0);
    // A reset connection reads as a close, so wait_closed counts it as one.
    return got < 0 ? 0 : got;
}

std::string recv_until(int fd, const std::string& terminator, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buf[65536];
    // The search covers all data so far, so a terminator split over two reads is still found.
    while (data.find(terminator) == std::string::npos) {
        bool timed_out;
        ssize_t n = read_some(fd, buf, sizeof buf, deadline, &timed_out);
        if (n <= 0) break;
        data.append(buf, (size_t)n);
    }
    return data;
}

std::string recv_count(int fd, size_t count, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buf[65536];
    while (data.size() < count) {
        bool timed_out;
        // Asking for no more than is missing leaves later bytes in the socket: with a count of
        // 70000, a full first read of 65536 is followed by one of at most 4464.
        ssize_t n = read_some(fd, buf, std::min(sizeof buf, count - data.size()), deadline, &timed_out);
        if (n <= 0) break;
        data.append(buf, (size_t)n);
    }
    return data;
}

std::string recv_for(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    char buf[65536];
    for (;;) {
        bool timed_out;
        ssize_t n = read_some(fd, buf, sizeof buf, deadline, &timed_out);
        if (n <= 0) break;
        data.append(buf, (size_t)n);
    }
    return data;
}

bool wait_closed(int fd, int timeout_ms, std::string* rest) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        bool timed_out;
        ssize_t n = read_some(fd, buf, sizeof buf, deadline, &timed_out);
        if (timed_out) return false;
        if (n <= 0) return true;
        if (rest) rest->append(buf, (size_t)n);
    }
}
