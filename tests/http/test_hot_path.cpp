// What a load generator's operation allocates once it is warmed up: nothing
// on the way to a new connection, and otherwise only the line texts of the
// reply, however long the body.  The allocations of the calling thread are
// counted by a malloc of this program's own that hands every call on to the
// C library's allocator; OpenSSL's own allocations (its record layer, the
// SSL 3.0 MAC) go to the C library directly and are not counted.
#include "http_test_support.h"

#include "net.h"

#include <cstring>

#include "sanitiser_build.h"

namespace {
thread_local long t_record_buffers = 0;  // OpenSSL's read buffers taken (counted below)
}  // namespace
#if KESTRANE_SANITISER_BUILD
#define KESTRANE_COUNTS_ALLOCATIONS 0  // the sanitiser owns malloc
#else
#define KESTRANE_COUNTS_ALLOCATIONS 1

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
// OpenSSL's read buffers: the record layer's blocks (ssl3_buffer.c) of a
// whole record's size; its write buffers are a send fragment's.
bool is_read_buffer(size_t size, const char* file) {
    return size >= 16384 && file && strstr(file, "ssl3_buffer.c");
}
}  // namespace

extern "C" void* malloc(size_t size) {
    if (t_counting) ++t_allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    if (t_counting) ++t_allocations;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
    if (t_counting) ++t_allocations;
    return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {
void* ssl_malloc(size_t size, const char* file, int) {
    if (t_counting && is_read_buffer(size, file)) ++t_record_buffers;
    return __libc_malloc(size);
}
void* ssl_realloc(void* p, size_t size, const char* file, int) {
    if (t_counting && is_read_buffer(size, file)) ++t_record_buffers;
    return __libc_realloc(p, size);
}
void ssl_free(void* p, const char*, int) { __libc_free(p); }
// Set before OpenSSL allocates anything, which is when it can still be set.
const int g_openssl_routed = CRYPTO_set_mem_functions(ssl_malloc, ssl_realloc, ssl_free);
}  // namespace
#endif

namespace {

using namespace httptest;

// Allocations the calling thread makes while fn runs.
template <typename Fn>
long allocations_of(Fn fn) {
#if KESTRANE_COUNTS_ALLOCATIONS
    t_allocations = 0;
    t_counting = true;
    fn();
    t_counting = false;
    return t_allocations;
#else
    fn();
    return -1;
#endif
}

#if KESTRANE_COUNTS_ALLOCATIONS
#define REQUIRE_COUNTING() ASSERT_EQ(g_openssl_routed, 1) << "OpenSSL allocated before its functions were set"
#else
#define REQUIRE_COUNTING() GTEST_SKIP() << "allocations are not counted under a sanitiser"
#endif

const std::string kPath = "file_set/dir00004/class1_2";

TEST(HotPath, AConnectionAttemptAllocatesNothing) {
    REQUIRE_COUNTING();
    ensure_client_ssl();
    TestState state;
    http_info* http = http_method("srv");
    http->request->run = &state.cs->http_view;
    http->request->keepalive = 0;
    // Host part, port, socket, options and address: everything up to the
    // TCP connect, which the closed port refuses.
    std::string url = "https://127.0.0.1:" + std::to_string(free_port()) + "/" + kPath;
    http->request->url = url.c_str();
    http->request->abortive_close = 1;
    ASSERT_EQ(HTDoConnect(http), -1);  // warm-up: the first error line sets up the clock texts
    int result = 0;
    long n = allocations_of([&] { result = HTDoConnect(http); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(http->host, "127.0.0.1");
    http_free(http);
}

TEST(HotPath, AnOperationAllocatesOnlyTheLineTextsOfItsReply) {
    REQUIRE_COUNTING();
    // The status line, the Content-Length line, the empty line and the size
    // line: one text each, whatever the length of the body, on a new
    // connection (with its handshake) as on a kept one.
    const int kLineTexts = 4;
    TlsServer server(answer_all([](const std::string& request, int) {
        return reply(make_file(kPath, request.find("?big") != std::string::npos ? 60000 : 3000));
    }));
    TestState state;
    const std::string small = server.url(kPath);
    const std::string big = server.url(kPath + "?big");
    for (int keepalive : {0, 10}) {
        SCOPED_TRACE("keepalive " + std::to_string(keepalive));
        http_info* http = http_method("srv");
        // Warm-up: the SSL object, the session and a first reply.
        prepare(http, state.cs, kPath, 3000);
        ASSERT_EQ(http_execute(http, 1, small.c_str(), "", keepalive, 0, -1, 1, 11), 1);
        for (int size : {3000, 60000}) {
            prepare(http, state.cs, kPath, size);
            const char* url = size == 3000 ? small.c_str() : big.c_str();
            int result = 0;
            long n = allocations_of([&] { result = http_execute(http, 1, url, "", keepalive, 0, -1, 1, 11); });
            ASSERT_EQ(result, 1);
            EXPECT_EQ(n, kLineTexts) << size << "-byte file";
        }
        EXPECT_EQ(http->handshakes, keepalive ? 1 : 3);
        http_free(http);
    }
}

// A connection that keeps its record buffers takes its read buffer once,
// and again only after they were given back for a pause; one in the
// contexts' release mode takes it for every record of a reply.
TEST(HotPath, AKeptReadBufferIsTakenOnlyAfterAPause) {
    REQUIRE_COUNTING();
    TlsServer server(answer_all([](const std::string&, int) { return reply(make_file(kPath, 60000)); }));
    TestState state;
    const std::string url = server.url(kPath);
    auto record_buffers_of_an_operation = [&](http_info* http) {
        prepare(http, state.cs, kPath, 60000);
        t_record_buffers = 0;
        int result = 0;
        allocations_of([&] { result = http_execute(http, 1, url.c_str(), "", 0, 0, -1, 1, 11); });
        EXPECT_EQ(result, 1);
        return t_record_buffers;
    };
    http_info* kept = http_method("srv");
    kept->keep_record_buffers = 1;
    record_buffers_of_an_operation(kept);  // warm-up: the SSL object, its session, its buffers
    EXPECT_EQ(record_buffers_of_an_operation(kept), 0);
    EXPECT_EQ(record_buffers_of_an_operation(kept), 0);
    HT_release_record_buffers(kept);
    EXPECT_EQ(record_buffers_of_an_operation(kept), 1);
    EXPECT_EQ(record_buffers_of_an_operation(kept), 0);
    http_free(kept);

    http_info* released = http_method("srv");
    record_buffers_of_an_operation(released);
    EXPECT_GE(record_buffers_of_an_operation(released), 4) << "a 60,000-byte reply comes in four records or more";
    http_free(released);
}

}  // namespace
