// The STATS command: what the load generators of the connection's run have
// recorded so far (run_insight.h), as one line "700 " and a JSON object,
// read while they work.  Refused with 540 before the run has started.
#pragma once

#include <cstdint>
#include <string>

struct ClientState;
struct CommandTokens;

int32_t parse_stats(CommandTokens* tokens, ClientState* cs);

// The JSON object of the connection's run as STATS sends it.
std::string stats_json(ClientState* cs);
