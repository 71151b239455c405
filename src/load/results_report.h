// The RESULTS report of a finished run.
#pragma once

#include <cstdint>

struct ClientState;
struct CommandTokens;

int32_t parse_results(CommandTokens* tokens, ClientState* cs);
