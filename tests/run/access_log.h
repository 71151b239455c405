// Reading the reference web server's access log: every request it received,
// in the order received, split into method, target and body; its reply log:
// every reply it wrote whole, with the request's number and the reply's
// status and bytes.
#pragma once

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"

namespace runtest {

struct LoggedRequest {
    long number = -1;       // the server's record number, from 1
    long connection = -1;
    std::string method;
    std::string target;
    std::string head;   // request line and headers
    std::string body;
    // The connection's handshake: OpenSSL's version and cipher names,
    // whether it resumed a session, the server name sent ("-": none).
    std::string version;
    std::string cipher;
    int resumed = -1;
    std::string sni;
};

// Records "=== request N conn C tls T bytes L version V cipher S resumed R
// sni H", the L bytes, a newline.
inline std::vector<LoggedRequest> read_access_log(const std::string& path) {
    std::vector<LoggedRequest> out;
    std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) break;
        std::string header = text.substr(pos, eol - pos);
        unsigned long long n = 0, conn = 0, len = 0;
        int tls = 0;
        if (sscanf(header.c_str(), "=== request %llu conn %llu tls %d bytes %llu", &n, &conn, &tls, &len) != 4) break;
        pos = eol + 1;
        if (pos + len > text.size()) break;  // a record still being written
        std::string bytes = text.substr(pos, (size_t)len);
        pos += (size_t)len + 1;
        LoggedRequest r;
        r.number = (long)n;
        r.connection = (long)conn;
        char version[64] = "", cipher[128] = "", sni[256] = "";
        int resumed = -1;
        size_t fields = header.find(" version ");
        if (fields != std::string::npos &&
            sscanf(header.c_str() + fields, " version %63s cipher %127s resumed %d sni %255s", version, cipher,
                   &resumed, sni) == 4) {
            r.version = version;
            r.cipher = cipher;
            r.resumed = resumed;
            r.sni = sni;
        }
        size_t head_end = bytes.find("\r\n\r\n");
        r.head = bytes.substr(0, head_end == std::string::npos ? bytes.size() : head_end + 4);
        if (head_end != std::string::npos) r.body = bytes.substr(head_end + 4);
        size_t sp1 = bytes.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : bytes.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            r.method = bytes.substr(0, sp1);
            r.target = bytes.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        out.push_back(r);
    }
    return out;
}

// Waits until the log holds at least n requests; false after timeout_ms.
inline bool wait_for_requests(const std::string& path, size_t n, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_access_log(path).size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct LoggedReply {
    long connection = -1;
    int status = 0;
    long long bytes = 0;
};

// Records "=== reply N conn C status S bytes B", keyed by the request's N.
inline std::map<long, LoggedReply> read_reply_log(const std::string& path) {
    std::map<long, LoggedReply> out;
    std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) break;  // a line still being written
        unsigned long long n = 0, conn = 0;
        long long bytes = 0;
        int status = 0;
        if (sscanf(text.substr(pos, eol - pos).c_str(), "=== reply %llu conn %llu status %d bytes %lld", &n, &conn,
                   &status, &bytes) == 4) {
            out[(long)n] = LoggedReply{(long)conn, status, bytes};
        }
        pos = eol + 1;
    }
    return out;
}

}  // namespace runtest
