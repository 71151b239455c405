// One control connection of kestrane-drive: connecting, sending command
// lines and reading their replies line by line, each wait bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drive_options.h"

struct ControlLink {
    int fd = -1;
    std::string name;        // "HOST:PORT", for messages
    std::string pending;     // received, not yet handed out as lines
    ~ControlLink();
};

// How a reply ended.
enum ReplyEnd {
    REPLY_OK = 0,        // "200 OK", with CR LF or LF alone
    REPLY_REFUSED,       // a line starting with 4 or 5 (kept as the last line)
    REPLY_CLOSED,        // the client closed the connection
    REPLY_TIMEOUT,
    REPLY_ERROR,         // a socket error
};

// Connects and reads the greeting ("100 ..."); false with a message in *error.
bool link_open(ControlLink* link, const Endpoint& where, int timeout_ms, std::string* greeting, std::string* error);
bool link_send(ControlLink* link, const std::string& line);
// One line with its line end; false on close, error or time-out (*end says which).
bool link_read_line(ControlLink* link, int timeout_ms, std::string* line, ReplyEnd* end);
// Reads the reply of one command: every line up to "200 OK" (not included
// in *lines) or up to a refusal (included).
ReplyEnd link_read_reply(ControlLink* link, int timeout_ms, std::vector<std::string>* lines);
// Sends a line and reads its reply.
ReplyEnd link_command(ControlLink* link, const std::string& line, int timeout_ms, std::vector<std::string>* lines);
void link_close(ControlLink* link);
const char* reply_end_text(ReplyEnd end);

// For drivers that watch many links at once: one receive of what is there
// (1 bytes arrived, 0 closed, -1 error or nothing after all) and the next
// complete line of what has arrived (false when there is none yet).
int link_receive(ControlLink* link);
bool link_take_line(ControlLink* link, std::string* line);
bool link_is_ok_line(const std::string& line);
bool link_is_refusal(const std::string& line);

// Monotonic clock, milliseconds and microseconds.
int64_t drive_now_ms();
int64_t drive_now_us();
