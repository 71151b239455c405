// Diagnostic commands: ICMP echo to a host (PING) and one plain HTTP/1.0
// fetch (FETCHURL).
#pragma once

#include <cstddef>
#include <cstdint>

struct ClientState;
struct CommandTokens;
struct http_info;

int32_t parse_ping(CommandTokens* tokens, ClientState* cs);
int32_t parse_fetchurl(CommandTokens* tokens, ClientState* cs);
int MC_Ping(const char* host, char* reply, size_t size);
int MC_FetchUrl(const char* url, char* reply, size_t size);
int fetch_status(http_info* http, const char* host, int port, char* reply, size_t size);
