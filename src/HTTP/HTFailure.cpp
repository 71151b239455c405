/*
 * Names failure codes, classifies failed reads by errno, and keeps the first cause recorded in an
 * attempt.
 */
#include "HTFailure.h"

#include <cerrno>

#include "HT.h"
#include "HTFormat.h"

const char* HT_failure_name(int32_t failure) {
    // Indexed by HTFailure value, so the order must follow the enum.
    static const char* const names[HT_FAIL_COUNT] = {"none",        "connect",     "handshake", "write",
                                                     "read_reset",  "read_eof",    "read_stopped", "status",
                                                     "header",      "body_length", "signature", "cookie",
                                                     "other"};
    if (failure >= 0 && failure < HT_FAIL_COUNT) return names[failure];
    return "other";
}

int32_t HT_read_failure(int error_number) {
    if (error_number == 0) return HT_FAIL_READ_EOF;
    // EINTR without a stop request falls through and counts as a reset.
    if (error_number == EINTR && HT_stop_requested()) return HT_FAIL_READ_STOPPED;
    return HT_FAIL_READ_RESET;
}

void HT_set_failure(http_info* http, int32_t failure) {
    // HTTPDoRequest resets this to HT_FAIL_NONE before each attempt, so a retry records its own
    // cause.
    if (http->failure == HT_FAIL_NONE) http->failure = failure;
}
