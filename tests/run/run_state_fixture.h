// A connection record in the process of the test, with the command
// handlers registered: command lines go through the tokenizer and the
// dispatcher, replies are read back from the connection's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client.h"
#include "client_state.h"
#include "command_line.h"
#include "test_connection.h"
#include "load.h"
#include "load_generate.h"
#include "parse.h"
#include "results_report.h"
#include "util.h"

namespace runtest {

// A connection record with the command handlers registered.
using StateFixture = TestConnection;

}  // namespace runtest
