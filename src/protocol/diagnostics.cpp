// Diagnostic commands: PING sends ICMP echo requests to a host, FETCHURL
// fetches one URL over plain HTTP/1.0 and reports its status.  Both run on
// the control thread and answer with one line.
#include "diagnostics.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HT.h"
#include "HTFormat.h"
#include "HTParse.h"
#include "service_signal.h"
#include "client_state.h"
#include "parse.h"
#include "util.h"

namespace {

// Size of the reply buffer on run_diagnostic's stack. The workers write with snprintf and this
// size, so a longer text, such as a long status line from a web server, is cut rather than written
// past the end.
constexpr size_t REPLY_TEXT_SIZE = 1024;
// 8 bytes of ICMP header plus 32 bytes of payload. MC_Ping fills exactly this much of the packet,
// checksums it and sends it.
constexpr int ECHO_SIZE = 40;
constexpr size_t PING_BUFFER_SIZE = 1024;
constexpr int PING_ATTEMPTS = 5;
constexpr int PING_WAIT_MS = 3000;
// Includes the terminating NUL. The fixed text of the request takes 31 characters, so a path of up
// to 224 fits (224 + 31 = 255) and one of 225 is refused by fetch_status.
constexpr int FETCH_REQUEST_SIZE = 256;

// "<prefix><system text of code>" into reply, cut to its size.
void reply_with_error(char* reply, size_t size, const char* prefix, int code) {
    char text[512];
    system_error_text(text, sizeof text, code);
    snprintf(reply, size, "%s%s", prefix, text);
}

// The Internet checksum (RFC 1071) over n bytes, in the bytes' own order.
uint16_t internet_checksum(const unsigned char* data, int n) {
    // 32 bits hold the carries of the 16-bit additions until they are folded back. The folding has
    // to repeat because it can carry again: 0x1ffff gives 0xffff + 1 = 0x10000, which then gives
    // 1.
    uint32_t sum = 0;
    for (int i = 0; i + 1 < n; i += 2) {
        uint16_t word;
        memcpy(&word, data + i, 2);
        sum += word;
    }
    if (n & 1) sum += data[n - 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

// Opens the ICMP socket: a raw socket, or, without the privilege for it, the
// unprivileged ICMP datagram socket (whose replies carry no IP header).
// Returns the descriptor, or -1 with *error the raw socket's errno.
int open_icmp_socket(bool* datagram, int* error) {
    *datagram = false;
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        // Over loopback the raw socket also sees our own echo request; let
        // only the other ICMP types through.
        struct icmp_filter filter;
        // A set bit blocks the ICMP type of that number, so bit 8 stops echo requests while echo
        // replies (0) and error types such as 3 and 11 still arrive.
        filter.data = 1u << ICMP_ECHO;
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
        return fd;
    }
    *error = errno;
    // Only a refusal for lack of privilege is worth a second try. *error keeps the raw socket's
    // errno even when the datagram socket fails too, so the caller reports the first cause.
    if (*error == EPERM || *error == EACCES) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd >= 0) {
            *datagram = true;
            return fd;
        }
    }
    return -1;
}

// Resolves host to an IPv4 address; false with the 404 reply written.
bool resolve_ping_host(const char* host, struct sockaddr_in* address, char* reply, size_t size) {
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    // The result is a getaddrinfo-style code, not an errno. Only EAI_SYSTEM refers to errno, which
    // is therefore read before another call can change it.
    int gai = HT_resolve_ipv4(host, &address->sin_addr);
    if (gai == 0) return true;
    switch (gai) {
    case EAI_NONAME: snprintf(reply, size, "404 Unable to resolve address: host not found"); break;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        snprintf(reply, size, "404 Unable to resolve address: no address");
        break;
    case EAI_SYSTEM: reply_with_error(reply, size, "404 Unable to resolve address:", errno); break;
    default: snprintf(reply, size, "404 Unable to resolve address:%s (%d)", gai_strerror(gai), gai); break;
    }
    return false;
}

// One receive of the reply datagram into buffer; the length, or -1 with the
// reply text written.  *stopped is set when the stop event ended the wait.
ssize_t receive_echo(int fd, unsigned char* buffer, char* reply, size_t size, bool* stopped) {
    // Tries without waiting first, as the answer may already be queued. Only an empty queue leads
    // to the wait below; other errors end the attempt at once.
    ssize_t n = recv(fd, buffer, PING_BUFFER_SIZE, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        reply_with_error(reply, size, "500 Error receiving reply from server: ", errno);
        return -1;
    }
    int w = HT_wait_socket(fd, POLLIN, PING_WAIT_MS);
    if (w == HT_WAIT_TIMEOUT) {
        snprintf(reply, size, "408 Timed out waiting for reply.");
        return -1;
    }
    if (w == HT_WAIT_STOPPED) {
        snprintf(reply, size, "500 Kestrane98 client received shutdown request.\n");
        *stopped = true;
        return -1;
    }
    if (w != HT_WAIT_READY) {
        snprintf(reply, size, "500 error getting reply (wait failed)");
        return -1;
    }
    // Still non-blocking after the wait reported data: if the datagram is gone by now, the call
    // fails with an error text instead of holding the control thread.
    n = recv(fd, buffer, PING_BUFFER_SIZE, MSG_DONTWAIT);
    if (n < 0) reply_with_error(reply, size, "500 Error getting reply from server: ", errno);
    return n;
}

}  // namespace

// Returns 1 when a matching echo reply arrived, with no success text written, or 2 with the reason
// in reply. With five attempts of one 3000 ms wait each, an unanswered ping holds the control
// thread for about 15 seconds, plus the time for resolving the host.
int MC_Ping(const char* host, char* reply, size_t size) {
    log_printf(LOG_CONTROL, "MC_Ping(): pinging host '%s'", host ? host : "");
    if (!host || host[0] == '\0') {
        snprintf(reply, size, "400 Host name or IP address not set.");
        return 2;
    }

    bool datagram = false;
    int socket_error = 0;
    int fd = open_icmp_socket(&datagram, &socket_error);
    if (fd < 0) {
        reply_with_error(reply, size, "500 Unable to create socket: ", socket_error);
        return 2;
    }

    struct sockaddr_in address;
    if (!resolve_ping_host(host, &address, reply, size)) {
        close(fd);
        return 2;
    }

    // Zeroed memory matters for the packet: the sequence number is never written, and the checksum
    // field must be 0 while the checksum is computed.
    unsigned char* packet = static_cast<unsigned char*>(calloc(1, PING_BUFFER_SIZE));
    unsigned char* buffer = static_cast<unsigned char*>(calloc(1, PING_BUFFER_SIZE));
    if (!packet || !buffer) {
        reply_with_error(reply, size, "500 Unable to allocate memory: ", errno);
        free(packet);
        free(buffer);
        close(fd);
        return 2;
    }

    // The echo request: type 8, code 0, checksum, identifier (low 16 bits of
    // the process id, in the machine's byte order), sequence 0, 32 x 'E'.
    uint16_t id = (uint16_t)(getpid() & 0xffff);
    packet[0] = 8;
    packet[1] = 0;
    memcpy(packet + 4, &id, 2);
    memset(packet + 8, 0x45, 32);
    // Computed once, after all other fields are set, since every attempt sends the same bytes. On
    // a little-endian machine with id 0x1234 the words add up to 0x4668c, fold to 0x6690 and give
    // 0x996f. It is copied in without a byte swap because the sum was taken in memory order.
    uint16_t checksum = internet_checksum(packet, ECHO_SIZE);
    memcpy(packet + 2, &checksum, 2);

    int result = 2;
    bool attempted = false;
    // Each failed attempt overwrites reply, so the caller sees the reason of the last one. As
    // identifier and sequence do not change, a late answer to an earlier attempt also counts as
    // success.
    for (int attempt = 0; attempt < PING_ATTEMPTS && !shutdown_requested; ++attempt) {
        attempted = true;
        bool stopped = false;
        ssize_t sent = sendto(fd, packet, ECHO_SIZE, 0, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        if (sent < 0) {
            reply_with_error(reply, size, "500 Error sending to server: ", errno);
        } else if (sent < ECHO_SIZE) {
            snprintf(reply, size, "500 Didn't send enough data (sent %d, should have been %d).", (int)sent,
                     ECHO_SIZE);
        } else {
            // The datagram socket's replies carry the identifier the system
            // gave the socket in place of ours.
            uint16_t expected = id;
            // Asked after the send because the system assigns the identifier by then. It comes
            // back in the port field in network byte order, just as it lies in the packet, so the
            // two compare without conversion.
            if (datagram) {
                struct sockaddr_in local;
                socklen_t len = sizeof local;
                if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) == 0) expected = local.sin_port;
            }
            ssize_t n = receive_echo(fd, buffer, reply, size, &stopped);
            if (n >= 0) {
                // The low half of the first IP header byte gives the header length in 4-byte
                // words: 0x45 means 5 words, so the ICMP part starts at byte 20 and at least 28
                // bytes are needed.
                int h = datagram ? 0 : 4 * (buffer[0] & 0x0f);
                if (n < h + 8) {
                    snprintf(reply, size, "404 Too few bytes received: expected %d, got %d", h + 8, (int)n);
                } else {
                    // The ICMP type decides. Only type 0 with the expected identifier succeeds;
                    // any other packet uses up this attempt, and the request is sent again instead
                    // of waiting further.
                    switch (buffer[h]) {
                    case 0: {
                        uint16_t got;
                        memcpy(&got, buffer + h + 4, 2);
                        if (got == expected) {
                            result = 1;
                        } else {
                            snprintf(reply, size, "500 Got someone else's packet!  id=%u", (unsigned)got);
                        }
                        break;
                    }
                    case 3: snprintf(reply, size, "404 Destination unreachable"); break;
                    case 5: snprintf(reply, size, "404 ICMP redirect"); break;
                    case 11: snprintf(reply, size, "408 Time exceeded"); break;
                    default: snprintf(reply, size, "404 Invalid ICMP code returned"); break;
                    }
                }
            }
        }
        if (result == 1) break;
        // A stop only suppresses this line. Leaving the loop depends on shutdown_requested in the
        // loop condition.
        if (!stopped) log_printf(LOG_ALWAYS, "MC_Ping(): %s (trying again)\n", reply);
    }
    // Without a single attempt nothing has written reply yet, so the reason is supplied here.
    if (!attempted) snprintf(reply, size, "500 Kestrane98 client is shutting down; no ping sent.");

    free(packet);
    free(buffer);
    close(fd);
    return result;
}

// Returns 1 only for status 200, without touching reply; everything else is -1 with reply filled.
// The socket is left open on all paths after its creation and recorded in http->sockfd, where
// MC_FetchUrl finds it for closing.
int fetch_status(http_info* http, const char* host, int port, char* reply, size_t size) {
    const char* path = http->request->url ? http->request->url : "";
    char request[FETCH_REQUEST_SIZE];
    int request_length = snprintf(request, sizeof request, "GET /%s HTTP/1.0\r\n%s\r\n\r\n", path, "Accept: */*");
    if (request_length < 0 || request_length >= (int)sizeof request) {
        snprintf(reply, size, "500 URL path too long for the request (%d characters, at most %d).", (int)strlen(path),
                 FETCH_REQUEST_SIZE - 1 - (int)strlen("GET / HTTP/1.0\r\nAccept: */*\r\n\r\n"));
        return -1;
    }

    struct sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)(port > 0 ? port : 80));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    http->sockfd = fd;
    http->input->socket = fd;
    http->input->plain = 1;
    if (fd < 0) {
        reply_with_error(reply, size, "500 Unable to create socket: ", errno);
        return -1;
    }

    int gai = HT_resolve_ipv4(host, &target.sin_addr);
    if (gai != 0) {
        char text[512];
        if (gai == EAI_SYSTEM) {
            system_error_text(text, sizeof text, errno);
        } else {
            snprintf(text, sizeof text, "%s (%d)", gai_strerror(gai), gai);
        }
        snprintf(reply, size, "500 Unable to resolve host name '%s':%s", host, text);
        return -1;
    }

    // The connect and every wait of this fetch are bounded, so that a silent
    // server cannot hold the control thread for ever.
    int connected = connect(fd, reinterpret_cast<struct sockaddr*>(&target), sizeof target);
    // A non-blocking connect normally reports EINPROGRESS. Writability only says that the attempt
    // has ended; SO_ERROR tells how. The preset ETIMEDOUT stands when the wait ends neither ready
    // nor stopped.
    if (connected != 0 && errno == EINPROGRESS) {
        int w = HT_wait_socket(fd, POLLOUT, HT_PLAIN_WAIT_MS);
        int error = ETIMEDOUT;
        if (w == HT_WAIT_READY) {
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        } else if (w == HT_WAIT_STOPPED) {
            error = EINTR;
        }
        // Puts the outcome into errno so that the failure branch below serves immediate and
        // delayed errors alike.
        errno = error;
        connected = error == 0 ? 0 : -1;
    }
    if (connected != 0) {
        reply_with_error(reply, size, "500 Unable to connect to web server: ", errno);
        return -1;
    }

    int sent = 0;
    while (sent < request_length) {
        // May take only part of the request, hence the offset. MSG_NOSIGNAL turns a connection
        // closed by the server into an EPIPE error instead of a SIGPIPE.
        ssize_t n = send(fd, request + sent, (size_t)(request_length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            HT_wait_socket(fd, POLLOUT, HT_PLAIN_WAIT_MS) == HT_WAIT_READY) {
            continue;
        }
        // A send that returns 0 sets no errno, so EPIPE stands in for it.
        reply_with_error(reply, size, "500 Unable to send request to web server: ", n < 0 ? errno : EPIPE);
        return -1;
    }

    char* line = HTInputSocket_getStatusLine(http, http->input);
    if (!line) {
        snprintf(reply, size, "500 No recognizable HTTP reply from web server.");
        return -1;
    }
    int version_end = 0;
    int code = 0;
    // %n is not counted in the result, so 1 means that the status code was read. "HTTP/1.1 404 Not
    // Found" gives version_end 8 and code 404.
    if (sscanf(line, "HTTP/%*s%n %d", &version_end, &code) != 1 || version_end == 0) {
        snprintf(reply, size, "500 Bad HTTP reply from web server: %s", line);
        free(line);
        return -1;
    }
    if (code == 200) {
        free(line);
        return 1;
    }
    snprintf(reply, size, "%s", line);  // the server's own status line
    free(line);
    return -1;
}

int MC_FetchUrl(const char* url, char* reply, size_t size) {
    log_printf(LOG_CONTROL, "MC_FetchUrl(): retrieving url '%s'\n", url ? url : "");
    http_info* http = http_method(nullptr);
    if (!http) {
        snprintf(reply, size, "500 http_init() failed.");
        return 2;
    }
    char* path = HTParse(url ? url : "", "", URL_PART_PATH);
    http->request->url = path;
    // Both pointers at the start of the buffer mark the input as empty before the first read.
    http->input->read_pos = http->input->buffer;
    http->input->limit = http->input->buffer;

    char* host = HTParse(url ? url : "", "", URL_PART_HOST);
    int port = cut_host_port(host);

    int result = 2;
    if (fetch_status(http, host, port, reply, size) == 1) {
        snprintf(reply, size, "200 Okay");
        result = 1;
    }

    // Cleanup shared by success and failure.
    if (http->sockfd >= 0) close(http->sockfd);
    http->sockfd = -1;
    // path is freed before http_free runs, so the request must no longer point to it.
    http->request->url = nullptr;
    free(host);
    free(path);
    http_free(http);
    return result;
}

namespace {

// A diagnostic command with its one argument: success is the dispatcher's
// "200 OK", a failure the worker's reply text as the one line.
int32_t run_diagnostic(CommandTokens* tokens, ClientState* cs, const char* keyword, const char* usage,
                       int (*worker)(const char*, char*, size_t)) {
    // Any result other than 1 goes back to the dispatcher unchanged, and the worker runs only once
    // the argument is known to be there.
    int32_t matched = match_command(tokens, cs, keyword, 2, usage);
    if (matched != 1) return matched;
    char reply[REPLY_TEXT_SIZE];
    reply[0] = '\0';
    // On success the reply text is dropped, so the "200 Okay" of MC_FetchUrl does not reach the
    // connection.
    if (worker(tokens->token[1], reply, sizeof reply) == 1) return HANDLED_OK;
    buf_printf(&cs->output, "%s\r\n", reply);
    return HANDLED_REPLIED;
}

}  // namespace

int32_t parse_ping(CommandTokens* tokens, ClientState* cs) {
    return run_diagnostic(tokens, cs, "PING", "PING host", MC_Ping);
}

// Any status but 200 counts as a failure here: a redirect, for example, is not followed, and its
// status line becomes the answer.
int32_t parse_fetchurl(CommandTokens* tokens, ClientState* cs) {
    return run_diagnostic(tokens, cs, "FETCHURL", "FETCHURL url", MC_FetchUrl);
}
