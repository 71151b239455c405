// The event log: one line per entry in the file "eventlog" of the service
// layer's folder, and the same entry to syslog.
#pragma once

#include <cstdint>

enum : int { EVENTLOG_ERROR_TYPE = 1, EVENTLOG_WARNING_TYPE = 2, EVENTLOG_INFORMATION_TYPE = 4 };

constexpr const char* SERVICE_NAME = "Kestrane98Client";
constexpr const char* SERVICE_DISPLAY_NAME = "Kestrane98 Client";

void AddToMessageLog(int type, const char* message);
// The log sink of the process (log_set_sink; the context is the
// ClientConfig): in service mode a LOG_ALWAYS line without LOG_NO_EVENTLOG
// becomes an error entry of the event log; every other line is left to
// standard error.
bool eventlog_sink(void* config, uint32_t categories, const char* line);

