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



