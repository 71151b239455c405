// Loopback sockets for the tests.
#pragma once

#include <string>

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Connects to 127.0.0.1:port, retrying until timeout_ms; -1 on failure.
int connect_loopback(int port, int timeout_ms = 10000);
bool send_all(int fd, const std::string& data);
// Reads until `terminator` has arrived (returns everything read so far, the
// terminator included), or until the time-out or the peer's close.
std::string recv_until(int fd, const std::string& terminator, int timeout_ms = 10000);
// Reads until exactly `count` bytes arrived, the time-out, or the close.
std::string recv_count(int fd, size_t count, int timeout_ms = 10000);
// Reads whatever arrives within timeout_ms.
std::string recv_for(int fd, int timeout_ms);
// True when the peer has closed the connection within timeout_ms (after
// draining any data, which is returned through `rest` when given).
bool wait_closed(int fd, int timeout_ms, std::string* rest = nullptr);
