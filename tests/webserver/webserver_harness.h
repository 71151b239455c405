// Test harness for the reference web server: starting and stopping it, a
// plain OpenSSL client (SSL 3.0, RC4-SHA) and a plain TCP client that read
// whole HTTP replies, and an independent check that a reply body is the
// file the client asked for, judged the way the benchmark client judges it.
#pragma once

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "net.h"
#include "proc.h"

namespace ws_test {

// The built server; KESTRANE_WEBSERVER_UNDER_TEST may name another build of
// it (a sanitizer build, for instance).
inline const std::string& server_path() {
    static const std::string p = [] {
        const char* other = getenv("KESTRANE_WEBSERVER_UNDER_TEST");
        return std::string(other && *other ? other : KESTRANE_WEBSERVER_PATH);
    }();
    return p;
}

// --- the server process ---

struct ServerProcess {
    ChildProcess child;
    int port = -1;
    int http_port = -1;

    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server with a small key (quick start-up) and two loops,
    // plus `extra`; waits for its "listening on" lines.
    bool start(const std::vector<std::string>& extra = {}, bool http = false) {
        std::vector<std::string> args = {server_path(), "--port", "0", "--threads", "2", "--key-bits", "1024"};
        if (http) {
            args.push_back("--http-port");
            args.push_back("0");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        child = start_program(args);
        static const std::regex tls_line("listening on (\\d+)\n");
        static const std::regex http_line("listening on (\\d+) \\(http\\)\n");
        for (int waited = 0; waited < 20000; waited += 10) {
            std::string out = read_file(child.out_path);
            std::smatch m;
            if (std::regex_search(out, m, tls_line)) port = std::stoi(m[1]);
            if (http && std::regex_search(out, m, http_line)) http_port = std::stoi(m[1]);
            if (port > 0 && (!http || http_port > 0)) return true;
            if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
                child.pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string output() const { return read_file(child.out_path); }

    // SIGINT, then waits for the exit; the result holds the final counters.
    ProcResult stop(int sig = SIGINT) {
        kill_program(child, sig);
        return wait_program(child, 15000);
    }

    // A server still running at the end of a test must stop cleanly too.
    ~ServerProcess() {
        if (child.pid > 0) {
            ProcResult r = stop();
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
};

// A counter "name=N" from a counters line; -1 when absent.
inline long long counter(const std::string& text, const std::string& name) {
    std::regex re("(^| )" + name + "=(\\d+)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return -1;
    return std::stoll(m[2]);
}

// --- clients ---

inline SSL_CTX* client_context() {
    static SSL_CTX* ctx = [] {
        // A write to a connection the server has reset must fail, not kill the test.
        signal(SIGPIPE, SIG_IGN);
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(c, 0);
        SSL_CTX_set_min_proto_version(c, SSL3_VERSION);
        SSL_CTX_set_max_proto_version(c, SSL3_VERSION);
        SSL_CTX_set_cipher_list(c, "RC4-SHA");
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

enum ReadEnd { READ_DATA = 1, READ_CLOSED = 0, READ_ERROR = -1, READ_TIMEOUT = -2 };

// One connection, SSL or plain, with a byte buffer for replies.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending;   // received and not yet consumed

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close_now(); }

    bool open_plain(int port) {
        fd = connect_loopback(port, 5000);
        return fd >= 0;
    }

    // SSL 3.0 handshake; offers `resume` when given.
    bool open_tls(int port, SSL_SESSION* resume = nullptr) {
        fd = connect_loopback(port, 5000);
        if (fd < 0) return false;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl = SSL_new(client_context());
        SSL_set_fd(ssl, fd);
        if (resume) SSL_set_session(ssl, resume);
        ERR_clear_error();
        return SSL_connect(ssl) == 1;
    }

    bool reused() const { return ssl && SSL_session_reused(ssl) == 1; }
    std::string cipher() const { return ssl ? SSL_get_cipher_name(ssl) : ""; }
    std::string version() const { return ssl ? SSL_get_version(ssl) : ""; }

    bool send(const std::string& data) {
        if (!ssl) return send_all(fd, data);
        ERR_clear_error();
        return SSL_write(ssl, data.data(), (int)data.size()) == (int)data.size();
    }

    // Reads what arrives within timeout_ms into `pending`.
    int read_some(int timeout_ms) {
        char buf[16384];
        if (!ssl || SSL_pending(ssl) == 0) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r == 0) return READ_TIMEOUT;
            if (r < 0) return READ_ERROR;
        }
        if (ssl) {
            ERR_clear_error();
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, (size_t)n);
                return READ_DATA;
            }
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN) return READ_CLOSED;
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return READ_CLOSED;
            return READ_ERROR;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            pending.append(buf, (size_t)n);
            return READ_DATA;
        }
        return n == 0 ? READ_CLOSED : READ_ERROR;
    }

    // True when the server ends the connection within timeout_ms without
    // sending anything more.
    bool closed_by_server(int timeout_ms = 5000) {
        for (;;) {
            size_t before = pending.size();
            int r = read_some(timeout_ms);
            if (r == READ_CLOSED) return pending.size() == before;
            if (r != READ_DATA) return false;
            if (pending.size() != before) return false;
        }
    }

    // Sends the close alert (so that the session stays resumable) and closes.
    void close_now() {
        if (ssl && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Header {
    std::string name;
    std::string value;
};

struct HttpReply {
    bool ok = false;                 // a status line and a head arrived
    std::vector<int> statuses;       // every status line, 1xx included
    int status = 0;                  // the final status
    std::string version;             // of the final status line
    std::vector<Header> headers;     // of the final reply
    std::string body;
    bool has_length = false;
    long long length = -1;
    int end = READ_DATA;             // READ_DATA: ended by Content-Length; else how the stream ended
    double elapsed_ms = 0;           // from the call to the last byte
    int reads = 0;                   // reads that brought data
};

inline std::string lower(std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

inline std::vector<std::string> header_values(const HttpReply& r, const std::string& name) {
    std::vector<std::string> v;
    for (const Header& h : r.headers)
        if (lower(h.name) == lower(name)) v.push_back(h.value);
    return v;
}

inline std::string header(const HttpReply& r, const std::string& name) {
    std::vector<std::string> v = header_values(r, name);
    return v.empty() ? std::string() : v[0];
}

// Reads one reply: status line(s) with heads, then the body by
// Content-Length or up to the end of the stream.  `head_only` for HEAD.
inline HttpReply read_reply(Connection& c, bool head_only = false, int timeout_ms = 10000) {
    HttpReply r;
    auto t0 = std::chrono::steady_clock::now();
    auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return ms > 0 ? (int)ms : 0;
    };
    for (;;) {
        size_t eoh;
        while ((eoh = c.pending.find("\r\n\r\n")) == std::string::npos) {
            int e = c.read_some(left());
            if (e != READ_DATA) {
                r.end = e;
                return r;
            }
            r.reads++;
        }
        std::string head = c.pending.substr(0, eoh + 2);
        c.pending.erase(0, eoh + 4);
        size_t nl = head.find("\r\n");
        std::string line = head.substr(0, nl);
        char version[16] = {0};
        int status = 0;
        if (sscanf(line.c_str(), "HTTP/%15s %d", version, &status) != 2) {
            r.end = READ_ERROR;
            return r;
        }
        r.statuses.push_back(status);
        r.headers.clear();
        size_t pos = nl + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string h = head.substr(pos, e - pos);
            pos = e + 2;
            size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ') ++v;
            r.headers.push_back({h.substr(0, colon), h.substr(v)});
        }
        if (status / 100 == 1) continue;
        r.status = status;
        r.version = std::string("HTTP/") + version;
        break;
    }
    r.ok = true;
    std::string cl = header(r, "Content-Length");
    if (!cl.empty()) {
        r.has_length = true;
        r.length = std::stoll(cl);
    }
    if (head_only) {
        r.end = READ_DATA;
        return r;
    }
    for (;;) {
        if (r.has_length && (long long)c.pending.size() >= r.length) {
            r.body = c.pending.substr(0, (size_t)r.length);
            c.pending.erase(0, (size_t)r.length);
            r.end = READ_DATA;
            break;
        }
        int e = c.read_some(left());
        if (e != READ_DATA) {
            r.body = c.pending;
            c.pending.clear();
            r.end = e;
            break;
        }
        r.reads++;
    }
    r.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

// --- what the benchmark client asks for ---

inline long file_size(int cls, int file) {
    static const long base[4] = {1024, 10240, 102400, 1024000};
    return (file + 1) * base[cls] / 10;
}

inline std::string file_path(int dir, int cls, int file) {
    char p[64];
    snprintf(p, sizeof p, "file_set/dir%05d/class%d_%d", dir, cls, file);
    return p;
}

inline std::string get_request(const std::string& target, const std::string& version = "HTTP/1.1",
                               const std::string& extra = "") {
    return "GET " + target + " " + version + "\r\n" + extra + "Accept: */*\r\nHost: localhost\r\n\r\n";
}

inline std::string cookie_header(int user, int last_ad) {
    return "Cookie: my_cookie=user_id=" + std::to_string(user) + "&last_ad=" + std::to_string(last_ad) + "\r\n";
}

inline std::string post_request(const std::string& target, const std::string& form, int user,
                                const std::string& version = "HTTP/1.1") {
    std::string r = "POST " + target + " " + version + "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
    if (user != 0) r += cookie_header(user, 5);
    r += "Content-type: application/x-www-form-urlencoded\r\nAccept: */*\r\nHost: localhost\r\n";
    r += "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
    return r;
}

inline std::string post_form(int dir, int cls, int file, int user, const std::string& root = "") {
    char f[256];
    snprintf(f, sizeof f, "urlroot=%s/file_set/&dir=%05d&class=%d&num=%d&client=%d", root.c_str(), dir, cls, file, user);
    return f;
}

// What is wrong with a body that should be `path` of `size` bytes (wrapped
// in the dynamic page and its 23-byte trailer when `wrapped`); "" when
// nothing.  `query_must_name_path`: the "<p>QUERY_STRING" lines must contain
// the path (not so for POST).
inline std::string body_problem(const std::string& body, const std::string& path, long size, bool wrapped,
                                bool query_must_name_path = true) {
    size_t pos = 0;
    auto next_line = [&](std::string* line) {
        size_t nl = body.find('\n', pos);
        if (nl == std::string::npos) return false;
        *line = body.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };
    std::string line;
    if (wrapped) {
        if (!next_line(&line) || line != "<html>") return "wrapper: first line is not <html>";
        bool query_seen = false;
        for (;;) {
            if (!next_line(&line)) return "wrapper: no <pre> line";
            if (line == "<pre>") break;
            if (line.empty()) return "wrapper: empty line";
            if (line.compare(0, 15, "<p>QUERY_STRING") == 0) {
                query_seen = true;
                if (query_must_name_path && line.find(path) == std::string::npos) return "wrapper: query line lacks the path";
            }
        }
        if (!query_seen) return "wrapper: no QUERY_STRING line";
    }
    if (!next_line(&line)) return "no size line";
    long number = -1;
    char name[128] = {0};
    if (sscanf(line.c_str(), "%ld %127s", &number, name) != 2) return "bad size line";
    if (number != size) return "size line: size " + std::to_string(number);
    if (path != name) return std::string("size line: path ") + name;
    long size_line = (long)line.size() + 1;
    std::string rest = body.substr(pos);
    long expected_rest = size - size_line + (wrapped ? 23 : 0);
    for (size_t k = 0; k * 4096 < rest.size(); ++k) {
        if (rest[k * 4096] != path[k % path.size()]) return "signature: offset " + std::to_string(k * 4096);
    }
    for (size_t i = 0; i < rest.size(); ++i) {
        unsigned char ch = (unsigned char)rest[i];
        if ((ch < 0x20 || ch > 0x7e) && ch != '\n') return "filler: byte " + std::to_string(i) + " not printable";
    }
    if ((long)rest.size() != expected_rest)
        return "length: " + std::to_string(rest.size()) + " bytes after the size line, expected " +
               std::to_string(expected_rest);
    return "";
}

// The client's judgement of a found_cookie's expired flag, for the ranges
// that the expired list "a,b" gives.
struct Ranges {
    int low[3];
    int high[3];
};

inline Ranges expired_ranges(int a, int b) {
    if (b + 24 > 359) return Ranges{{0, a, b}, {b - 336, a + 24, 359}};
    return Ranges{{a, b, b}, {a + 24, b + 24, b + 24}};
}

inline bool expired_flag_ok(const Ranges& r, int ad, int flag) {
    for (int i = 0; i < 3; ++i) {
        if (flag == 1 && r.high[i] >= ad) return ad >= r.low[i];
        if (flag != 1 && r.high[i] > ad) return ad < r.low[i];
    }
    return true;
}

struct FoundCookie {
    bool present = false;
    int ad = -1, weight = -1, expired = -1;
};

inline FoundCookie found_cookie(const HttpReply& r) {
    FoundCookie f;
    for (const std::string& v : header_values(r, "Set-Cookie")) {
        if (v.compare(0, 13, "found_cookie=") != 0) continue;
        f.present = true;
        sscanf(v.c_str() + 13, "Ad_id=%d&Ad_weight=%d&Expired=%d", &f.ad, &f.weight, &f.expired);
    }
    return f;
}

// The number in "my_cookie=N"; -1 when absent.
inline long long my_cookie(const HttpReply& r) {
    for (const std::string& v : header_values(r, "Set-Cookie"))
        if (v.compare(0, 10, "my_cookie=") == 0) return std::stoll(v.substr(10));
    return -1;
}

}  // namespace ws_test
