// The program's own SSL client context against an independent SSL 3.0
// peer: the project's openssl s_server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "HT.h"
#include "client.h"
#include "net.h"
#include "proc.h"
#include "tls.h"

namespace {

const std::string kBody = "kestrane handshake test file\n";

// A throwaway certificate and an SSL 3.0 / RC4-SHA server serving the files
// of a temporary folder; stopped when the fixture ends.
class SslServer : public ::testing::Test {
protected:
    std::string dir = make_temp_dir("ssl");
    Ssl3Server server;
    int port = 0;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        std::string error;
        ASSERT_TRUE(make_test_certificate(dir, &error)) << error;
        write_file(dir + "/hello.txt", kBody);
        server = start_ssl3_server(dir);
        port = server.port;
        ASSERT_NE(port, 0) << "s_server did not start";
        ASSERT_EQ(init_ssl_client_context(), 0);
        ASSERT_NE(ssl_client_ctx, nullptr);
    }

    void TearDown() override {
        stop_ssl3_server(&server);
        remove_tree(dir);
    }

    // A loopback connection whose reads and writes cannot block for ever.
    int connect_bounded() {
        int fd = connect_loopback(port, 10000);
        if (fd < 0) return -1;
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return fd;
    }
};

std::string ssl_errors() {
    std::string text;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        text += buf;
        text += '\n';
    }
    return text;
}

// Sends a GET for the file and reads the reply to its end.
std::string fetch(SSL* ssl, const std::string& path) {
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (SSL_write(ssl, request.data(), (int)request.size()) != (int)request.size()) return "write failed";
    std::string reply;
    char buf[4096];
    for (int i = 0; i < 1000; i++) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, (size_t)n);
    }
    return reply;
}

TEST_F(SslServer, Ssl3Rc4ShaHandshakeAndResumedSessionOnTheSameObject) {
    SSL* ssl = SSL_new(ssl_client_ctx);
    ASSERT_NE(ssl, nullptr);

    // First connection: a full handshake.
    int fd = connect_bounded();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
    ASSERT_EQ(SSL_connect(ssl), 1) << ssl_errors();
    EXPECT_EQ(SSL_version(ssl), SSL3_VERSION);
    EXPECT_STREQ(SSL_get_version(ssl), "SSLv3");
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), "RC4-SHA");
    EXPECT_EQ(SSL_session_reused(ssl), 0);
    std::string reply = fetch(ssl, "/hello.txt");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), kBody.size())), kBody);
    SSL_shutdown(ssl);
    close(fd);

    // Second connection through the same SSL object: cleared, given the new
    // socket, and the session is resumed.
    fd = connect_bounded();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SSL_clear(ssl), 1);
    ASSERT_EQ(SSL_set_fd(ssl, fd), 1);
    ASSERT_EQ(SSL_connect(ssl), 1) << ssl_errors();
    EXPECT_EQ(SSL_session_reused(ssl), 1);
    EXPECT_EQ(SSL_version(ssl), SSL3_VERSION);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), "RC4-SHA");
    reply = fetch(ssl, "/hello.txt");
    EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), kBody.size())), kBody);
    SSL_shutdown(ssl);
    close(fd);
    SSL_free(ssl);
}

TEST(SslContext, OffersOnlyRc4ShaOverSsl3) {
    ASSERT_EQ(init_ssl_client_context(), 0);
    SSL_CTX* first = ssl_client_ctx;
    ASSERT_EQ(init_ssl_client_context(), 0);  // once per process
    EXPECT_EQ(ssl_client_ctx, first);
    SSL* ssl = SSL_new(ssl_client_ctx);
    ASSERT_NE(ssl, nullptr);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    ASSERT_NE(ciphers, nullptr);
    ASSERT_EQ(sk_SSL_CIPHER_num(ciphers), 1);
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, 0)), "RC4-SHA");
    EXPECT_EQ(SSL_CTX_get_security_level(ssl_client_ctx), 0);
    // The version-fixed SSL 3.0 method: nothing else can be negotiated.
    EXPECT_EQ(SSL_CTX_get_ssl_method(ssl_client_ctx), SSLv3_client_method());
    SSL_free(ssl);
}

}  // namespace
