// The control thread's side of a diagnostic command in the tests: one
// command line through the tokenizer and the dispatcher, on a connection
// record of its own, with its reply and what was logged meanwhile.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "abstract.h"
#include "client.h"
#include "client_state.h"
#include "parse.h"
#include "test_connection.h"
#include "util.h"

namespace httptest {

// The control thread's side of one command line: the reply as the
// connection's output holds it, and what was logged meanwhile.
struct Control : TestConnection {
    Event* stop = event_create(true, false);
    FILE* log = tmpfile();

    Control() : TestConnection(0, 0) {
        thread_context()->stop_event = stop;
        thread_context()->log_file = log;
    }
    ~Control() {
        thread_context()->log_file = nullptr;
        thread_context()->stop_event = nullptr;
        event_destroy(stop);
        fclose(log);
    }
    std::string command(const std::string& line) {
        cs->output.len = 0;
        cs->output.start = 0;
        TestConnection::command(line);
        return replies();
    }
    std::string logged() {
        fflush(log);
        std::string out;
        rewind(log);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, log)) > 0) out.append(buf, n);
        return out;
    }
};

}  // namespace httptest
