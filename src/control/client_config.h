// The process configuration: the record the command line fills, read by
// every layer that needs a process-wide setting.
#pragma once

#include <cstdint>
#include "abstract.h"

struct ClientState;
struct SocketEvent;

// The process configuration, one per process.
struct ClientConfig {
    int32_t debug_level;        // -D: log category mask
    int32_t control_port;       // -p, else services entry, else 2222
    int32_t inetd;              // -i: listening socket is descriptor 0
    int32_t idle_timeout;       // ms; -1 none; -t seconds x 1000; 300 under -i
    int32_t stdin_session;      // -c: recorded only
    SocketEvent* listen_event;  // readiness binding of the listening socket
    uint32_t service_actions;   // -z: 1 install, 2 start, 4 stop, 8 remove
    int32_t run_as_service;     // 1 service mode, 0 console mode
    int32_t deck_cache_size;    // -S
    int32_t deck_size;          // -s
    char* work_dir;             // -w, owned copy
    char bind_addr[16];         // -g: recorded and logged only
    char control_addr[16];      // -C: local address of the control port
    int control_socket;         // listening socket (0 under -i)
    ClockReading clock_base;    // stamp zeroed by the last clock reset
    ClientState* connections;   // open control connections, newest first
};
