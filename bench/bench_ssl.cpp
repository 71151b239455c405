#include "bench_ssl.h"

#include <arpa/inet.h>

#include <cstdio>

#include <openssl/err.h>
#include <openssl/provider.h>

#if defined(__SANITIZE_ADDRESS__)
// The loops that link this file free their OpenSSL context before they exit.
// OpenSSL is built without frame pointers, so the fast unwinder ends an
// allocation's stack inside OpenSSL's allocator; the slow one reaches the
// OpenSSL function that made it, which tests/lsan.supp names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

SSL_CTX* bench_client_context(const std::string& tls) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    SSL_CTX* ctx = nullptr;
    if (tls == "1.2" || tls == "1.3") {
        const int version = tls == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx && (!SSL_CTX_set_min_proto_version(ctx, version) || !SSL_CTX_set_max_proto_version(ctx, version))) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
    } else {
        ctx = SSL_CTX_new(SSLv3_client_method());
        if (ctx) {
            SSL_CTX_set_security_level(ctx, 0);
            if (!SSL_CTX_set_cipher_list(ctx, "RC4-SHA")) {
                SSL_CTX_free(ctx);
                ctx = nullptr;
            }
        }
    }
    if (!ctx) ERR_print_errors_fp(stderr);
    return ctx;
}

bool bench_server_address(const std::string& host, int32_t port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// One step of a xorshift64 generator: cheap, and each caller keeps its own.
static uint64_t next_random(uint64_t* state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

int bench_random_file_request(uint64_t* rng, int32_t dirs, int32_t file_class, const std::string& host,
                              bool keepalive, char* out, size_t cap) {
    const uint64_t x = next_random(rng);
    const int dir = static_cast<int>((x >> 8) % static_cast<uint64_t>(dirs));
    const int file = static_cast<int>((x >> 40) % 9);
    const int n = std::snprintf(out, cap, "GET /file_set/dir%05d/class%d_%d HTTP/1.0\r\n%sAccept: */*\r\nHost: %s\r\n\r\n",
                                dir, static_cast<int>(file_class), file, keepalive ? "Connection: Keep-Alive\r\n" : "",
                                host.c_str());
    return n < 0 || static_cast<size_t>(n) >= cap ? 0 : n;
}
