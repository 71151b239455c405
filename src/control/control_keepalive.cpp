/*
 * Turns an environment setting into the socket options that let the kernel drop a control
 * connection whose peer has gone silent. The first enabling call parses the variable into one
 * process-wide record. Later calls apply that record as it stands, so changing the variable
 * afterwards has no effect.
 */
#include "control_keepalive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "util.h"

namespace {

// Moves *text past the digits on success, so the caller can check the separator: "60,10,6" gives
// 60 and leaves *text at the first comma. On failure neither *text nor *out changes.
bool read_number(const char** text, long lo, long hi, int32_t* out) {
    const char* s = *text;
    // strtol by itself would accept leading blanks and a sign; this refuses " 60" and "+60".
    if (*s < '0' || *s > '9') return false;
    char* end = nullptr;
    // strtol leaves errno alone on success, so an older error would otherwise reject a good
    // number.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || v < lo || v > hi) return false;
    *out = (int32_t)v;
    *text = end;
    return true;
}

// The values for this process, read once from the environment.
struct Settings {
    bool read = false;
    bool enabled = true;
    ControlKeepalive values = CONTROL_KEEPALIVE_DEFAULT;
};

Settings g_settings;

}  // namespace

bool control_keepalive_parse(const char* text, ControlKeepalive* out, bool* enabled) {
    if (!text) return false;
    if (strcmp(text, "off") == 0) {
        *enabled = false;
        return true;
    }
    // Filled apart from *out, because a later field can still fail after earlier ones were read.
    ControlKeepalive v;
    const char* s = text;
    // The kernel takes at most 32767 s for idle and interval, 127 probes.
    if (!read_number(&s, 1, 32767, &v.idle_s) || *s++ != ',') return false;
    if (!read_number(&s, 1, 32767, &v.interval_s) || *s++ != ',') return false;
    // The text must end here: "60,10,6s" is refused.
    if (!read_number(&s, 1, 127, &v.count) || *s != '\0') return false;
    *out = v;
    *enabled = true;
    return true;
}

void control_keepalive_enable(int fd) {
    if (!g_settings.read) {
        // Set before parsing, so bad text is reported only once; the failed parse writes nothing,
        // which leaves the defaults enabled.
        g_settings.read = true;
        const char* text = getenv("KESTRANE_CONTROL_KEEPALIVE");
        if (text && !control_keepalive_parse(text, &g_settings.values, &g_settings.enabled)) {
            error_printf("KESTRANE_CONTROL_KEEPALIVE '%s' is not IDLE,INTERVAL,COUNT or off; using %d,%d,%d\n", text,
                         CONTROL_KEEPALIVE_DEFAULT.idle_s, CONTROL_KEEPALIVE_DEFAULT.interval_s,
                         CONTROL_KEEPALIVE_DEFAULT.count);
        }
    }
    if (!g_settings.enabled) return;
    const ControlKeepalive& k = g_settings.values;
    int one = 1;
    int user_timeout_ms = (k.idle_s + k.interval_s * k.count) * 1000;
    // Failures leave the connection as it is: without keep-alive it still
    // works, it is only not watched.
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_s, sizeof k.idle_s);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_s, sizeof k.interval_s);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}
