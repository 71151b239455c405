// The reference server's idle rule: which connections its once-a-second
// sweep closes, and that a kept connection left idle past --idle-timeout is
// closed with the close alert.
#include "webserver_harness.h"

#include <chrono>
#include <cstdint>

#include "../../tools/webserver/ws_idle.h"

using namespace ws_test;

namespace {

struct IdleCase {
    const char* what;
    uint64_t now_ms;
    uint64_t last_active_ms;
    uint64_t idle_ms;
    bool expired;
};

TEST(WebserverIdle, ExpiryRule) {
    const IdleCase cases[] = {
        // A reply finished by a timer in the sweep's own pass stamps the
        // connection with a reading taken after the pass's `now`.
        {"last activity one millisecond after now", 5000, 5001, 1000, false},
        {"last activity a minute after now", 5000, 65000, 1000, false},
        {"active in the sweep's millisecond", 5000, 5000, 1000, false},
        {"idle exactly the time-out", 6000, 5000, 1000, false},
        {"idle one millisecond past the time-out", 6001, 5000, 1000, true},
        {"idle just under the default two minutes", 125999, 6000, 120000, false},
        {"idle since the clock's start", 1000000000, 0, 120000, true},
        {"clock near the top of its range", UINT64_MAX, UINT64_MAX - 1, 1000, false},
    };
    for (const IdleCase& c : cases) {
        EXPECT_EQ(ws_idle_expired(c.now_ms, c.last_active_ms, c.idle_ms), c.expired) << c.what;
    }
}

TEST(WebserverIdle, KeptConnectionIdlePastTheTimeOutIsClosed) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--idle-timeout", "1"}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    ASSERT_TRUE(c.send(get_request("/" + file_path(3, 1, 2), "HTTP/1.1", "")));
    HttpReply r = read_reply(c);
    ASSERT_EQ(r.status, 200);
    auto t0 = std::chrono::steady_clock::now();
    // One second idle, found by a sweep at most a second later.
    EXPECT_TRUE(c.closed_by_server(10000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.9);
}

}  // namespace
