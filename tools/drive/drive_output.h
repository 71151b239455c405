// The outputs of a run that the options ask for: --json, --csv, --report.
#pragma once

#include "drive_record.h"

// Writes what the options ask for (--json, --csv, --report) and says where;
// 0, or 1 after a message on standard error when something could not be
// written.
int write_run_outputs(const RunRecord& run);
