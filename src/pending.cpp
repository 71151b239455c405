// TEMPORARY: entry points of modules still being written.  Each module
// deletes its lines here when it lands; this file must be gone before the
// foundation's follow-up issues are closed.
#include <cstdlib>

#include "client_state.h"
#include "diagnostics.h"
#include "load.h"
#include "parse.h"
#include "results_report.h"
#include "service.h"
#include "util.h"

#define PENDING_HANDLER(name) \
    int32_t name(CommandTokens* tokens, ClientState* cs) { return NOT_MINE; }

// settings, run state, files
PENDING_HANDLER(parse_dorampdown)
PENDING_HANDLER(parse_dorampup)
PENDING_HANDLER(parse_dorun)
PENDING_HANDLER(parse_doshutdown)
PENDING_HANDLER(parse_init)
PENDING_HANDLER(parse_waitadv)


PENDING_HANDLER(parse_results)

