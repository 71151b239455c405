// The command handler list for in-process tests.  The list is process-wide
// and built once, as the program's start-up builds it.
#pragma once

#include <mutex>

#include "parse.h"

inline void register_all_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_parse_handlers();
        register_load_handlers();
    });
}
