// Fixtures of the HTTP client tests: a connection record, log capture, the
// files a web server of the benchmark serves, and an in-process SSL 3.0 test
// server on loopback whose every connection is scripted by the test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HT.h"
#include "HTFormat.h"
#include "abstract.h"
#include "client.h"
#include "client_state.h"
#include "proc.h"
#include "test_connection.h"
#include "tls.h"
#include "util.h"

namespace httptest {

// The program's SSL client context, made once per test program.
inline void ensure_client_ssl() {
    static std::once_flag once;
    std::call_once(once, [] {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(init_ssl_client_context(), 0);
    });
}

// A connection record as the load generators see it.
struct TestState : TestConnection {
    TestState() : TestConnection(0, 0) {
        cs->run_state = CS_RUN;
        cs->last_ad = -1;
        cs->http_level = 10;
        thread_context()->reply_sink = nullptr;  // a generator's thread has none
        thread_context()->stop_event = cs->stop_event;
    }
    ~TestState() { thread_context()->stop_event = nullptr; }
};

// Collects what the calling thread logs (with the given extra categories
// enabled) until it goes out of scope.
struct LogCapture {
    FILE* file = tmpfile();
    uint32_t saved_mask = g_log_mask;
    FILE* saved_file = thread_context()->log_file;

    explicit LogCapture(uint32_t mask = 0) {
        g_log_mask = mask;
        thread_context()->log_file = file;
    }
    ~LogCapture() {
        thread_context()->log_file = saved_file;
        g_log_mask = saved_mask;
        if (file) fclose(file);
    }
    std::string text() const {
        if (!file) return "";
        fflush(file);
        long end = ftell(file);
        std::string out((size_t)(end > 0 ? end : 0), '\0');
        fseek(file, 0, SEEK_SET);
        size_t n = fread(&out[0], 1, out.size(), file);
        out.resize(n);
        fseek(file, 0, SEEK_END);
        return out;
    }
    bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }
    size_t count(const std::string& piece) const {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(piece); at != std::string::npos; at = t.find(piece, at + 1)) ++n;
        return n;
    }
};

// A file of the benchmark's file set: its first line gives its size and
// path, and the bytes at offsets 0, 4,096, 8,192 ... after that line spell
// the path over and over.  `size` counts the whole file.
inline std::string make_file(const std::string& path, int size) {
    std::string line = std::to_string(size) + " " + path + "\n";
    std::string rest((size_t)(size - (int)line.size()), 'x');
    size_t k = 0;
    for (size_t off = 0; off < rest.size(); off += 4096, ++k) rest[off] = path[k % path.size()];
    return line + rest;
}

// A dynamic page around a file: "<html>", wrapper lines, "<pre>", the file
// and a 23-byte tail.
inline std::string wrap_page(const std::string& path, const std::string& file, const std::string& query = "") {
    std::string tail = "\n</pre>\n</body></html>\n";  // 23 bytes
    return "<html>\n<head><title>dynamic</title></head>\n<p>QUERY_STRING=" + (query.empty() ? path : query) +
           "\n<pre>\n" + file + tail;
}

// A reply with the given status line, extra header lines (each ended by
// CR LF) and body, with a Content-Length unless told otherwise.
inline std::string reply(const std::string& body, const std::string& headers = "", bool content_length = true,
                         const std::string& status = "HTTP/1.1 200 OK") {
    std::string r = status + "\r\n" + headers;
    if (content_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// The request fields a load generator sets before http_execute, and the
// pacing fields of the reader.
inline void prepare(http_info* http, ClientState* cs, const std::string& path, int size, int dynamic = 0,
                    int user_id = 0, double line_speed_bytes_per_ms = 1e9) {
    static thread_local std::string kept_path;
    kept_path = path;
    http->request->run = &cs->http_view;
    http->request->dynamic = dynamic;
    http->request->user_id = user_id;
    http->request->expect_size = size;
    http->request->path = kept_path.c_str();
    http->input->rated_time = clock_now_ms();
    http->input->sleep_time = 0.0;
    http->input->total_bytes = 0;
    http->input->line_speed = line_speed_bytes_per_ms;
}

// ---- the in-process SSL 3.0 test server ----------------------------------

// The files a test server needs (cert.pem, key.pem), made once.
inline const std::string& certificate_dir() {
    static std::string dir;
    static std::once_flag once;
    std::call_once(once, [] {
        dir = make_temp_dir("http-cert");
        std::string error;
        if (!make_test_certificate(dir, &error)) {
            ADD_FAILURE() << "no test certificate: " << error;
        }
        std::atexit([] { remove_tree(dir); });
    });
    return dir;
}

// One accepted and handshaken connection, as the script sees it.
struct TlsConn {
    SSL* ssl = nullptr;
    int fd = -1;
    bool resumed = false;
    std::string pending;        // bytes read beyond the last request
    enum Close { CLOSE_NOTIFY, PLAIN_CLOSE, RESET } close_mode = CLOSE_NOTIFY;

    // Reads one request: the header block and the body its Content-Length
    // announces.  "" when the client closed first (or 10 s passed).
    std::string read_request() {
        for (;;) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0;
                size_t cl = pending.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) body = (size_t)atoi(pending.c_str() + cl + 16);
                if (pending.size() >= end + 4 + body) {
                    std::string request = pending.substr(0, end + 4 + body);
                    pending.erase(0, end + 4 + body);
                    return request;
                }
            }
            char buf[4096];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, (size_t)n);
        }
    }
    bool write(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            int n = SSL_write(ssl, data.data() + off, (int)std::min<size_t>(data.size() - off, 16384));
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    // Waits until the client has closed or sent its close alert (bounded).
    void wait_client_close() {
        char buf[256];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
    }
};

// Accepts loopback connections one after the other and runs the script on
// each (its number counts from 0); the requests it takes are recorded.
struct TlsServer;
using Script = std::function<void(TlsServer&, TlsConn&, int)>;

struct TlsServer {
    Script script;
    int port = 0;
    int listen_fd = -1;
    SSL_CTX* ctx = nullptr;
    std::thread thread;
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<bool> resumed;   // per accepted connection
    int accepted = 0;
    std::atomic<int> closed{0};  // connections the server has closed

    explicit TlsServer(Script s) : script(std::move(s)) { start(); }
    ~TlsServer() { stop(); }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    std::vector<std::string> seen_requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    std::vector<bool> seen_resumed() {
        std::lock_guard<std::mutex> lock(mutex);
        return resumed;
    }
    int seen_accepted() {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

    // Waits (at most 10 s) until the server has closed n connections.
    bool wait_closed(int n) {
        for (int i = 0; i < 1000 && closed < n; ++i) usleep(10 * 1000);
        return closed >= n;
    }

    // Reads a request on conn and records it.
    std::string take_request(TlsConn& conn) {
        std::string r = conn.read_request();
        if (!r.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(r);
        }
        return r;
    }

    void start() {
        ensure_client_ssl();
        const std::string& dir = certificate_dir();
        ctx = SSL_CTX_new(SSLv3_server_method());
        ASSERT_NE(ctx, nullptr);
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, SSL3_VERSION);
        SSL_CTX_set_max_proto_version(ctx, SSL3_VERSION);
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "RC4-SHA"), 1);
        ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_fd, (sockaddr*)&a, sizeof a), 0);
        ASSERT_EQ(listen(listen_fd, 16), 0);
        socklen_t len = sizeof a;
        getsockname(listen_fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        running = true;
        thread = std::thread([this] { serve(); });
    }

    void stop() {
        if (!running.exchange(false)) return;
        if (thread.joinable()) thread.join();
        close(listen_fd);
        SSL_CTX_free(ctx);
    }

    void serve() {
        int index = 0;
        while (running) {
            pollfd p = {listen_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval tv = {10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            TlsConn conn;
            conn.fd = fd;
            conn.ssl = SSL_new(ctx);
            SSL_set_fd(conn.ssl, fd);
            bool ok = SSL_accept(conn.ssl) == 1;
            conn.resumed = ok && SSL_session_reused(conn.ssl);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++accepted;
                resumed.push_back(conn.resumed);
            }
            if (ok) script(*this, conn, index);
            ++index;
            if (ok && conn.close_mode == TlsConn::CLOSE_NOTIFY) SSL_shutdown(conn.ssl);
            if (conn.close_mode == TlsConn::RESET) {
                linger l = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            SSL_free(conn.ssl);
            close(fd);
            ++closed;
            ERR_clear_error();
        }
    }
};

// A script that answers every request of a connection with
// answer(request, connection number) until the client closes.
inline Script answer_all(std::function<std::string(const std::string&, int)> answer) {
    return [answer](TlsServer& server, TlsConn& conn, int index) {
        for (;;) {
            std::string request = server.take_request(conn);
            if (request.empty()) return;
            if (!conn.write(answer(request, index))) return;
        }
    };
}

}  // namespace httptest
