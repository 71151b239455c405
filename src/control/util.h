// Leveled logging, the reply buffers of the control connections, the
// per-thread context and system error texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstddef>

struct Event;

// Log categories: a message carries a bit set of these.
enum : uint32_t {
    LOG_REPLY       = 0x001,  // always written; also appended to the thread's reply sink
    LOG_WARN        = 0x002,
    LOG_INFO        = 0x008,
    LOG_CONTROL     = 0x010,
    LOG_HTTP        = 0x020,
    LOG_SOCKET      = 0x040,
    LOG_INIT        = 0x080,
    LOG_ALWAYS      = 0x100,  // always written; also to stderr or the event log
    LOG_NO_EVENTLOG = 0x200,  // with LOG_ALWAYS: stderr even in service mode
};

constexpr uint32_t OUTPUT_BUFFER_SIZE = 524288;  // 0x80000

// Pending output of one control connection.  Pending bytes are
// data[start, start + len); start + len <= OUTPUT_BUFFER_SIZE.
struct OutputBuffer {
    uint32_t len;
    uint32_t start;
    char data[OUTPUT_BUFFER_SIZE];
};

// Per-thread slots, all empty when a thread starts.
struct ThreadContext {
    OutputBuffer* reply_sink;  // connection whose command this thread executes
    FILE* log_file;            // this thread's own log file, held open
    Event* stop_event;         // signalled: this thread is to stop
    // This thread's own log file, named instead of held: its lines are
    // appended by opening, writing and closing it, so that the thread holds
    // no descriptor for it between writes (a load generator's only
    // descriptor is then its socket).  Used when log_file is empty.
    const char* log_name;
    // Lines for log_name not written yet.  They are written together, in
    // their order, before the thread waits (every poll_until and sleep_ms),
    // when the next line would not fit, before a fatal error ends the
    // process, and when the file is let go: a thread never waits with lines
    // of its own unwritten, and its file is opened once per burst of lines
    // instead of once per line.
    char* log_pending;
    uint32_t log_pending_used;
};

// Room for unwritten lines of a named log file (allocated at its first line).
constexpr uint32_t LOG_PENDING_BYTES = 8192;

// Creates (or truncates) the file `name` for a thread's log_name; false
// when it cannot be created.
bool log_name_create(const char* name);
// Writes the calling thread's unwritten lines to its log_name file.
void log_flush_pending();
// Writes them and lets the file go: log_name is empty afterwards.
void log_name_release();

ThreadContext* thread_context();

// Process-wide log mask (the -D value).
extern uint32_t g_log_mask;

// True when a message with these categories would be written.  Callers on hot
// paths may test this before preparing arguments; log_printf tests it itself
// before any formatting.
inline bool log_enabled(uint32_t categories) {
    return (categories & (LOG_REPLY | LOG_ALWAYS)) != 0 || (categories & g_log_mask) != 0;
}

void log_printf(uint32_t categories, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Every call tests the filter in place, before its arguments are evaluated:
// a filtered message (most of a load generator's trace lines at -D 0) costs
// one test, not a call.  The function behind it tests again.
#define log_printf(categories, ...) \
    (log_enabled(categories) ? log_printf(categories, __VA_ARGS__) : (void)0)
[[noreturn]] void fatal_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

int buf_printf(OutputBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void buf_write(OutputBuffer* buffer, const void* bytes, uint32_t count);
// Free room behind the pending bytes (what buf_printf can still take).
inline uint32_t buf_room(const OutputBuffer* buffer) {
    return OUTPUT_BUFFER_SIZE - buffer->start - buffer->len;
}

// The C library's text for an errno value as "%s (0x%x)", or
// "error number %d" where there is none.
char* system_error_text(char* out, size_t size, int code);

// Where a LOG_ALWAYS line goes besides the thread's log file: the sink, when
// one is installed and it returns true (it took the line), else standard
// error.  The process entry installs the sink at start-up, before any other
// thread runs; the line is stamped and formatted already.
typedef bool (*LogSink)(void* context, uint32_t categories, const char* line);
void log_set_sink(LogSink sink, void* context);

// Hook used by the tests: where a fatal message ends the process.  The
// default calls exit(1).
extern void (*g_fatal_exit)(int status);
