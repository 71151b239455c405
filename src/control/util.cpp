#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "fiber.h"

uint32_t g_log_mask = 0;

static LogSink log_sink = nullptr;
static void* log_sink_context = nullptr;

void log_set_sink(LogSink sink, void* context) {
    log_sink = sink;
    log_sink_context = context;
}

static void default_fatal_exit(int status) { exit(status); }
void (*g_fatal_exit)(int status) = default_fatal_exit;

ThreadContext* thread_context() {
    if (ThreadContext* fiber = fiber_thread_context()) return fiber;  // a fiber has its own
    static thread_local ThreadContext context = {};
    return &context;
}

bool log_name_create(const char* name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Bytes appended to a named log file between an open and a close.
// Failures are ignored, as for every log write.
static void log_name_append(const char* name, const char* bytes, size_t left) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    while (left > 0) {
        ssize_t n = write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += n;
        left -= (size_t)n;
    }
    close(fd);
}

void log_flush_pending() {
    ThreadContext* tc = thread_context();
    if (tc->log_pending_used == 0) return;
    // errno is the caller's: a wait or a failed call is judged by it.
    const int saved_errno = errno;
    if (tc->log_name) log_name_append(tc->log_name, tc->log_pending, tc->log_pending_used);
    tc->log_pending_used = 0;
    errno = saved_errno;
}

void log_name_release() {
    log_flush_pending();
    ThreadContext* tc = thread_context();
    free(tc->log_pending);
    tc->log_pending = nullptr;
    tc->log_name = nullptr;
}

// A line for the thread's named log file: kept with the lines before it
// until the thread next waits; a line too long to be kept is written at once.
static void log_name_line(ThreadContext* tc, const char* line) {
    size_t n = strlen(line);
    if (!tc->log_pending) {
        tc->log_pending = static_cast<char*>(malloc(LOG_PENDING_BYTES));
        tc->log_pending_used = 0;
    }
    if (tc->log_pending && tc->log_pending_used + n > LOG_PENDING_BYTES) log_flush_pending();
    if (!tc->log_pending || n > LOG_PENDING_BYTES) {
        log_name_append(tc->log_name, line, n);
        return;
    }
    memcpy(tc->log_pending + tc->log_pending_used, line, n);
    tc->log_pending_used += (uint32_t)n;
}

// Writes the time-stamped line and routes it by its categories; the message
// is already formatted.
static void log_emit(uint32_t categories, const char* message) {
    char stamp[64];
    time_t now = time(nullptr);
    char* text = ctime_r(&now, stamp);
    char line[2048 + 32];
    // The first 24 characters of ctime's text, a blank, then the message.
    snprintf(line, sizeof line, "%.24s %s", text ? text : "", message);

    ThreadContext* tc = thread_context();
    if (tc->log_file) {
        fputs(line, tc->log_file);
    } else if (tc->log_name) {
        log_name_line(tc, line);
    }
    if (categories & LOG_ALWAYS) {
        if (!log_sink || !log_sink(log_sink_context, categories, line)) {
            fputs(line, stderr);
            fflush(stderr);
        }
    }
    if ((categories & LOG_REPLY) && tc->reply_sink) {
        buf_write(tc->reply_sink, message, (uint32_t)strlen(message));
    }
}

void (log_printf)(uint32_t categories, const char* format, ...) {
    if (!log_enabled(categories)) return;  // before any formatting
    // Callers judge a failed call by errno after logging about it.
    const int saved_errno = errno;
    char message[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    log_emit(categories, message);
    errno = saved_errno;
}

static void vformat_and_log_error(const char* format, va_list args) {
    char message[2048];
    vsnprintf(message, 2047, format, args);  // at most 2,046 characters
    size_t n = strlen(message);
    message[n] = '\n';
    message[n + 1] = '\0';
    log_printf(LOG_ALWAYS | LOG_WARN, "%s", message);
}

void fatal_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vformat_and_log_error(format, args);
    va_end(args);
    ThreadContext* tc = thread_context();
    if (tc->log_file) fflush(tc->log_file);
    log_flush_pending();
    g_fatal_exit(1);
    exit(1);  // g_fatal_exit must not return; make sure
}

void error_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vformat_and_log_error(format, args);
    va_end(args);
}

int buf_printf(OutputBuffer* buffer, const char* format, ...) {
    uint32_t used = buffer->start + buffer->len;
    uint32_t room = OUTPUT_BUFFER_SIZE - used;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    // Formats behind the pending bytes; vsnprintf never writes beyond room.
    int count = vsnprintf(buffer->data + used, room, format, args);
    va_end(args);
    if (count > 0) {
        // The text must fit behind the pending bytes; free room in front of
        // start does not help.
        if ((uint64_t)used + (uint64_t)count > OUTPUT_BUFFER_SIZE) {
            va_end(again);
            fatal_printf("Buffer overflow\n");
        }
        if ((uint32_t)count == room) {
            // Fits exactly, but vsnprintf gave the last byte to the
            // terminator: format once more with room for it.
            char* scratch = static_cast<char*>(malloc((size_t)count + 1));
            if (!scratch) fatal_printf("Error allocating %d bytes\n", count + 1);
            vsnprintf(scratch, (size_t)count + 1, format, again);
            memcpy(buffer->data + used, scratch, (size_t)count);
            free(scratch);
        }
        buffer->len += (uint32_t)count;
    }
    va_end(again);
    return count;
}

void buf_write(OutputBuffer* buffer, const void* bytes, uint32_t count) {
    if ((uint64_t)buffer->len + count > OUTPUT_BUFFER_SIZE) {
        fatal_printf("buf_write; Buffer overflow\n");
    }
    if ((uint64_t)buffer->start + buffer->len + count > OUTPUT_BUFFER_SIZE) {
        memmove(buffer->data, buffer->data + buffer->start, buffer->len);
        buffer->start = 0;
    }
    memcpy(buffer->data + buffer->start + buffer->len, bytes, count);
    buffer->len += count;
}

char* system_error_text(char* out, size_t size, int code) {
    if (size == 0) return out;
    // glibc's strerror_r (GNU form) answers "Unknown error N" for codes it
    // has no text for; those count as having none.
    char scratch[256];
    const char* text = strerror_r(code, scratch, sizeof scratch);
    if (text && strncmp(text, "Unknown error", 13) != 0) {
        snprintf(out, size, "%s (0x%x)", text, (unsigned)code);
    } else {
        snprintf(out, size, "error number %d", code);
    }
    return out;
}
