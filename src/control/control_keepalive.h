// TCP keep-alive on control connections: a manager that vanishes without a
// close (a partition, a host gone) is noticed by the client, whose control
// loop then sees the connection fail and handles it like a closed one.
#pragma once

#include <cstdint>

struct ControlKeepalive {
    int32_t idle_s;       // silence before the first probe
    int32_t interval_s;   // between unanswered probes
    int32_t count;        // unanswered probes that drop the connection
};

// 60 s idle, 10 s interval, 6 probes: a dead manager is dropped at most
// 120 s after the last byte it acknowledged.
constexpr ControlKeepalive CONTROL_KEEPALIVE_DEFAULT = {60, 10, 6};

// Reads "IDLE,INTERVAL,COUNT" (seconds, seconds, probes; each at least 1)
// or "off".  False when the text is neither; *out is then unchanged.
// *enabled is false for "off".
bool control_keepalive_parse(const char* text, ControlKeepalive* out, bool* enabled);

// Switches keep-alive on for an accepted control socket with the values of
// the environment variable KESTRANE_CONTROL_KEEPALIVE, or the defaults
// when it is unset or unreadable (then said once on standard error).  The
// same bound limits how long sent data may stay unacknowledged.
void control_keepalive_enable(int fd);
