// The idle rule of the connection sweep: a connection whose last activity
// lies more than the idle time before the sweep's clock reading is closed.
#pragma once

#include <cstdint>

// The worker reads its clock once per pass, while a timer or a reply of the
// same pass may stamp a connection's activity with a later reading: a last
// activity after `now` is no idleness, and the difference is taken only when
// it cannot wrap.
inline bool ws_idle_expired(uint64_t now_ms, uint64_t last_active_ms, uint64_t idle_ms) {
    return now_ms > last_active_ms && now_ms - last_active_ms > idle_ms;
}
