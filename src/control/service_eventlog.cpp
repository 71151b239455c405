// The event log: one line per entry in the file "eventlog" of the service
// layer's folder, and the same entry to syslog.
#include "service_eventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_config.h"
#include "service_layer.h"
#include "util.h"
// Last: syslog.h defines LOG_INFO and friends as macros of its own.
#include <syslog.h>

static const char* type_name(int type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    default: return "information";
    }
}

void AddToMessageLog(int type, const char* message) {
    char text[256];
    const char* root = service_root();
    mkdir(root, 0755);  // an existing folder is fine
    char path[4096];
    snprintf(path, sizeof path, "%s/eventlog", root);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_printf(LOG_REPLY | LOG_WARN | LOG_NO_EVENTLOG, "AddToMessageLog: %s\n",
                   system_error_text(text, sizeof text, errno));
        return;
    }
    // One entry, one line: line ends inside the message become blanks and
    // trailing ones are dropped.
    char body[2200];
    snprintf(body, sizeof body, "%s", message ? message : "");
    size_t n = strlen(body);
    while (n > 0 && (body[n - 1] == '\n' || body[n - 1] == '\r')) body[--n] = '\0';
    for (size_t i = 0; i < n; i++) {
        if (body[i] == '\n' || body[i] == '\r') body[i] = ' ';
    }
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char line[2400];
    int len = snprintf(line, sizeof line, "%s %s %s %s\n", stamp, type_name(type), SERVICE_NAME, body);
    if (len > (int)sizeof line - 1) len = (int)sizeof line - 1;
    ssize_t w = write(fd, line, (size_t)len);  // O_APPEND: one write, one entry
    int e = errno;
    close(fd);
    if (w != len) {
        log_printf(LOG_REPLY | LOG_WARN | LOG_NO_EVENTLOG, "AddToMessageLog: %s",
                   system_error_text(text, sizeof text, w < 0 ? e : EIO));
    }
    int priority = type == EVENTLOG_ERROR_TYPE ? LOG_ERR : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO;
    openlog(SERVICE_NAME, LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", body);
    closelog();
}

bool eventlog_sink(void* config, uint32_t categories, const char* line) {
    const ClientConfig* c = static_cast<const ClientConfig*>(config);
    if (!c || !c->run_as_service || (categories & LOG_NO_EVENTLOG)) return false;
    AddToMessageLog(EVENTLOG_ERROR_TYPE, line);
    return true;
}
