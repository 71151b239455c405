// The STATS reply of a client taken apart for the tests.
#pragma once

#include <string>

#include "json_value.h"

// The JSON object of a "700 ..." line followed by "200 OK"; false with the
// reason when the reply is not one.
inline bool stats_object(const std::string& reply, JsonValue* out, std::string* why) {
    const std::string ok = "\r\n200 OK\r\n";
    if (reply.compare(0, 4, "700 ") != 0 || reply.size() < 4 + ok.size() ||
        reply.compare(reply.size() - ok.size(), ok.size(), ok) != 0) {
        *why = "not a 700 reply: " + reply.substr(0, 200);
        return false;
    }
    return json_parse(reply.substr(4, reply.size() - 4 - ok.size()), out, why);
}
