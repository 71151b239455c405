// The control port and the control loop: accepting managers, moving bytes
// between their sockets and buffers, the timed advance of run phases, closing
// connections whose load generators have ended, the idle rule and the
// wind-down on a shutdown request.
#include "client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "abstract.h"
#include "client_state.h"
#include "control_keepalive.h"
#include "load_generate.h"
#include "service_signal.h"
#include "util.h"

std::atomic<int> shutting_down{0};

// "No wake-up scheduled": the largest positive 32-bit value.
constexpr int64_t WAKE_NONE = INT32_MAX;

// The wait set of the loop.  It is large, so it lives outside the stack; the
// loop runs on one thread only.
static WaitSet loop_waits;

// A descriptor kept open so that an accept failing for want of descriptors
// can still take the connection off the queue (and drop it) instead of
// leaving the listening socket ready for ever.
static int spare_fd = -1;

static void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int open_control_port(ClientConfig* config) {
    if (config->inetd) {
        config->control_socket = 0;  // handed over by the super-server
        return 0;
    }
    log_printf(LOG_SOCKET, "Creating Control Socket\n");
    int protocol = 6;
    struct protoent* entry = getprotobyname("tcp");
    if (entry) {
        protocol = entry->p_proto;
    } else {
        error_printf("Unknown protocol 'tcp', trying 6\n");
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) fatal_printf("Can't create socket\n");
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (strcmp(config->control_addr, "INADDR_ANY") == 0) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        // A text the parser rejects gives the all-ones address, which
        // cannot be bound.
        address.sin_addr.s_addr = inet_addr(config->control_addr);
    }
    address.sin_port = htons((uint16_t)config->control_port);
    // The all-ones address is no address to listen on; Linux would bind a
    // TCP socket to it all the same.
    if (address.sin_addr.s_addr == htonl(INADDR_NONE) ||
        bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        fatal_printf("Can't bind to port %d\n", config->control_port);
    }
    if (listen(fd, SOMAXCONN) != 0) fatal_printf("Can't listen to port %d\n", config->control_port);
    config->control_socket = fd;
    return 0;
}

void scheduled_advance(ClientState* cs, int64_t* next_wake) {
    ClientConfig* config = cs->config;
    ClockReading now = clock_read();
    uint32_t elapsed = (uint32_t)clock_diff_ms(now, cs->run_start);
    int64_t start_offset = clock_diff_ms(cs->run_start, config->clock_base);

    while (cs->next_state != CS_NONE && elapsed > cs->advance_at_ms) {
        if (cs->state_mutex) child_lock(cs->state_mutex);
        if (cs->next_state == CS_RESULT && cs->active_generators > 0) {
            // RESULT waits until every generator has filed its statistics.
            int64_t wake = start_offset + (int64_t)elapsed + 500;
            if (wake < *next_wake) *next_wake = wake;
            if (cs->state_mutex) child_unlock(cs->state_mutex);
            break;
        }
        cs_word_store(&cs->run_state, cs->next_state);
        // SHUTDOWN ends the operations still under way: a generator waiting
        // on a server that never answers would otherwise keep the run from
        // ever reaching RESULT.  What they did counts nowhere anyway.
        if (cs->run_state == CS_SHUTDOWN) stop_generators(cs, false);
        if (cs->wait_state != 0 && cs->wait_state <= cs->run_state) {
            // The held WAITADV is answered; the lines behind it run next.
            cs->wait_state = 0;
            cs->input_mode = 0;
            cs->rescan_input = 1;
            buf_write(&cs->output, "200 OK\n", 7);
        }
        if (cs->state_mutex) child_unlock(cs->state_mutex);

        cs->advance_at_ms = 0;
        switch (cs->run_state) {
        case CS_RAMPUP:
            cs->next_state = CS_RUN;
            cs->advance_at_ms = cs->rampup_ms;
            break;
        case CS_RUN:
            cs->next_state = CS_RAMPDOWN;
            cs->advance_at_ms = cs->rampup_ms + cs->run_ms;
            break;
        case CS_RAMPDOWN:
            cs->next_state = CS_SHUTDOWN;
            cs->advance_at_ms = cs->rampup_ms + cs->run_ms + cs->rampdown_ms;
            break;
        case CS_SHUTDOWN:
            cs->next_state = CS_RESULT;
            cs->advance_at_ms = cs->rampup_ms + cs->run_ms + cs->rampdown_ms + 500;
            break;
        default:  // RESULT, or a state outside the schedule: nothing more
            cs->next_state = CS_NONE;
            break;
        }
    }
    // A phase is entered once its time has strictly passed, on whole
    // milliseconds counted from two different origins; waking exactly on
    // the due millisecond would find it not yet passed and fall back to a
    // one-second "Short Wait", starting the phase a second late.  Waking
    // two milliseconds after it always finds it passed.
    if (cs->advance_at_ms != 0 && start_offset + (int64_t)cs->advance_at_ms + 2 < *next_wake) {
        *next_wake = start_offset + (int64_t)cs->advance_at_ms + 2;
    }
}

// Sends what can go out at once of a closing connection's pending output,
// so that a last reply (TERMINATE's, for one) is not dropped with it.
static void flush_before_close(ClientState* cs) {
    OutputBuffer* out = &cs->output;
    while (out->len > 0) {
        ssize_t n = send(cs->sock, out->data + out->start, out->len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->start += (uint32_t)n;
        out->len -= (uint32_t)n;
    }
}

// Closes the socket without a reset: unread bytes in the receive queue make
// the system reset the connection, which can destroy the last reply in
// flight.  The drain is bounded and never waits.
static void close_control_socket(int sock) {
    if (sock < 0) return;
    char scratch[65536];
    for (int i = 0; i < 64; i++) {
        ssize_t n = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    shutdown(sock, SHUT_WR);
    close(sock);
}

// The close pass: releases every connection that wants to close and has no
// active load generator.  Returns whether one is still waiting for its
// generators.
static bool close_pass(ClientConfig* config) {
    bool closing_pending = false;
    ClientState** link = &config->connections;
    while (*link) {
        ClientState* cs = *link;
        if (!cs->wants_close) {
            link = &cs->next;
            continue;
        }
        log_printf(LOG_CONTROL, "Control socket %d wants close, lock=0x%x, active=%d\n", cs->id,
                   (unsigned)(uintptr_t)cs->state_mutex, cs_word_load(&cs->active_generators));
        if (cs->state_mutex) {
            int32_t active;
            {
                ChildLockGuard guard(cs->state_mutex);
                active = cs->active_generators;
            }
            if (active > 0) {
                closing_pending = true;
                link = &cs->next;
                continue;
            }
        }
        log_printf(LOG_CONTROL, "Really closing control socket %d\n", cs->id);
        *link = cs->next;
        int sock = cs->sock;
        int32_t id = cs->id;
        flush_before_close(cs);
        client_state_destroy(cs);
        log_printf(LOG_CONTROL, "Control Socket %d: close\n", id);
        close_control_socket(sock);
    }
    return closing_pending;
}

// Takes one connection off the listening socket's queue.  A failed accept is
// dropped and the loop goes on.  Returns whether a connection was added.
static bool accept_connection(ClientConfig* config) {
    log_printf(LOG_SOCKET, "Accepting new control socket\n");
    int fd = accept4(config->control_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if ((e == EMFILE || e == ENFILE) && spare_fd >= 0) {
            // Out of descriptors: take the connection with the spare one
            // and drop it, so that the queue does not stay ready.
            close(spare_fd);
            spare_fd = -1;
            int dropped = accept(config->control_socket, nullptr, nullptr);
            if (dropped >= 0) close(dropped);
            spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            error_printf("Control connection refused: %s\n", strerror(e));
        } else if (e == ENOTSOCK || e == EINVAL || e == EBADF || e == EOPNOTSUPP) {
            // Not a listening socket (a wrong descriptor 0 under -i): this
            // would never change.
            fatal_printf("Can't accept on control socket %d: %s\n", config->control_socket, strerror(e));
        }
        return false;
    }
    control_keepalive_enable(fd);
    ClientState* cs = client_state_create(config, fd);
    cs->next = config->connections;
    config->connections = cs;
    if (!cs->next) clock_reset(&config->clock_base);  // times count from the first connection
    buf_printf(&cs->output, "100 %s\n", CLIENT_BANNER);
    return true;
}

int HandleControlActivity(ClientConfig* config) {
    if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool listener_ready = false;
    ClockReading last_activity = clock_read();
    WaitSet* set = &loop_waits;

    for (;;) {
        // 1. Start of the iteration.
        waitset_clear(set);
        int shutdown_slot = waitset_add_event(set, MC_ProgramShutdownEvent);
        int listen_slot = -1;
        int64_t next_wake = WAKE_NONE;

        // 2. Accept or wind down.
        if (shutting_down) {
            log_printf(LOG_CONTROL, "Still dying\n");
        } else if (!shutdown_requested) {
            log_printf(LOG_CONTROL, "Will accept control sockets\n");
            if (socket_event_bind(config->listen_event, config->control_socket, WAIT_READ) != 0) {
                fatal_printf("WSAEventSelect() failed, errno = %d\n", errno);
            }
            if (!listener_ready) {
                set_nonblocking(config->control_socket);
                listener_ready = true;
            }
            listen_slot = waitset_add_socket_event(set, config->listen_event);
        } else {
            log_printf(LOG_CONTROL, "Recieved a request to terminate the client\n");
            for (ClientState* cs = config->connections; cs; cs = cs->next) request_close(cs);
            shutting_down = 1;
        }

        // 3. Close pass.
        bool closing_pending = close_pass(config);

        // 4. The end of the wind-down.
        if (shutting_down && !config->connections) break;

        // 5. Idle rule.
        ClockReading now = clock_read();
        if (!config->connections && config->idle_timeout > 0 &&
            clock_diff_ms(now, last_activity) > config->idle_timeout) {
            log_printf(LOG_CONTROL, "We've been idle a while, terminating\n");
            shutdown_requested = 1;
        }

        // 6. Each connection: its schedule and what to wait for.
        for (ClientState* cs = config->connections; cs; cs = cs->next) {
            cs->wait_slot = -1;
            if (cs->auto_advance != 0 && cs->next_state != CS_NONE) scheduled_advance(cs, &next_wake);
            if (cs->wants_close) continue;
            uint32_t wanted = 0;
            // Read (and with it the peer's close) only while the input has
            // room: a close reported on a socket that is not read would wake
            // the wait at once, again and again.
            if (cs->input_start + cs->input_len < INPUT_BUFFER_SIZE - 1) wanted |= WAIT_READ | WAIT_CLOSE;
            if (cs->output.len > 0) wanted |= WAIT_WRITE;
            if (socket_event_bind(cs->select_event, cs->sock, wanted) != 0) {
                fatal_printf("WSAEventSelect() failed (control socket %d), errno = %d\n", cs->id, errno);
            }
            cs->wait_slot = waitset_add_socket_event(set, cs->select_event);
        }

        // 7. Time limit of the wait.
        now = clock_read();
        if (next_wake != WAKE_NONE || closing_pending || shutdown_requested || config->idle_timeout > 0) {
            int64_t wait = next_wake - clock_diff_ms(now, config->clock_base);
            if (wait < 0) wait = 0;
            if (config->idle_timeout > 0 && !config->connections) {
                int64_t idle_left = (int64_t)config->idle_timeout - clock_diff_ms(now, last_activity);
                if (idle_left < 0) idle_left = 0;
                if (idle_left < wait) wait = idle_left;
            }
            if ((wait > 1000 && closing_pending) || shutdown_requested) {
                wait = 1000;
            } else if (wait == 0) {
                log_printf(LOG_WARN, "Short Wait\n");
                wait = 1000;
            }
            if (!wait_timer_arm(MC_WaitTimer, wait)) {
                char text[512];
                fatal_printf("SetWaitableTimer() failed - %s\n", system_error_text(text, sizeof text, errno));
            }
            waitset_add_timer(set, MC_WaitTimer);
        }

        // 8. Wait.
        int ready = waitset_wait(set, -1);
        if (ready < 0) continue;  // interrupted
        if (waitset_ready(set, shutdown_slot) & WAIT_READ) {
            // The event stays signalled until it is seen; the flag was set
            // before it, so the next iteration acts on it.
            event_reset(MC_ProgramShutdownEvent);
        }
        bool sockets_ready = (waitset_ready(set, listen_slot) != 0);
        for (ClientState* cs = config->connections; cs && !sockets_ready; cs = cs->next) {
            if (waitset_ready(set, cs->wait_slot) != 0) sockets_ready = true;
        }

        // 9. Serve the ready sockets.
        bool rescan_wanted = false;
        for (ClientState* cs = config->connections; cs && !rescan_wanted; cs = cs->next) {
            if (cs->rescan_input && !cs->wants_close) rescan_wanted = true;
        }
        if (!sockets_ready && !rescan_wanted) continue;
        log_printf(LOG_SOCKET, "Selecting\n");
        if (sockets_ready) last_activity = clock_read();
        if ((waitset_ready(set, listen_slot) & (WAIT_READ | WAIT_CLOSE)) && accept_connection(config)) {
            last_activity = clock_read();  // the clock may just have been reset
        }
        for (ClientState* cs = config->connections; cs;) {
            ClientState* next = cs->next;
            uint32_t bits = waitset_ready(set, cs->wait_slot);
            int readable = (bits & (WAIT_READ | WAIT_CLOSE)) ? 1 : 0;
            int writable = (bits & WAIT_WRITE) ? 1 : 0;
            if (!cs->wants_close) ControlAction(readable, writable, cs->rescan_input, cs);
            if (bits) last_activity = clock_read();
            cs = next;
        }
    }

    log_printf(LOG_CONTROL, "All my affairs are in order.  Farewell cruel world...\n");
    return 0;
}
