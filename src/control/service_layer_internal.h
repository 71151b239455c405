// What the two sides of the service layer share: the command-line actions'
// side (service_layer.cpp) and the dispatcher inside a started service
// (service_layer_dispatch.cpp).  Not for use outside the service layer.
#pragma once

#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "service_layer.h"

namespace scm_internal {

// Environment of a started service: the layer's folder, and
// "NAME TOKEN LOCKFD" telling the dispatcher that the layer started it.
extern const char* const ROOT_VARIABLE;
extern const char* const LAUNCH_VARIABLE;
// How long the dispatcher waits for a control request's line.
extern const int CONTROL_REQUEST_MS;

bool read_whole_file(const char* path, std::string* content);
ServiceStatus stopped_status();
bool write_status_file(const char* root, const char* name, const ServiceStatus* s);

// The socket's address.  A folder whose path is too long for a socket
// address is reached through a descriptor of the folder.
struct ControlAddress {
    sockaddr_un addr;
    socklen_t len;
    int dir_fd;
};
bool control_address(const char* root, const char* name, ControlAddress* a);
void release_address(ControlAddress* a);

// Reads one line (without its end) within timeout_ms.
bool read_line(int fd, std::string* line, size_t limit, int timeout_ms);
bool send_text(int fd, const std::string& text);
std::string status_reply(const ServiceStatus* s);
std::string error_reply(int code);
bool parse_start_parameters(const std::string& text, const char* token, std::vector<std::string>* args);

}  // namespace scm_internal
