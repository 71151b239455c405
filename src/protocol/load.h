// The commands that define a connection's workload (WORKLOAD99, WORKLOAD,
// LOAD); register_load_handlers lives here.
#pragma once

#include <cstdint>

#include "load_workload.h"

struct ClientState;
struct CommandTokens;

int32_t parse_user_workload99(CommandTokens* tokens, ClientState* cs);
int32_t parse_workload(CommandTokens* tokens, ClientState* cs);
int32_t parse_load(CommandTokens* tokens, ClientState* cs);
// RESULTS: the report of a finished run (results_report.h).
int32_t parse_results(CommandTokens* tokens, ClientState* cs);
