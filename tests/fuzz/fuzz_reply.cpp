// A web server's reply stream through HTTPGetReply and the buffered reader.
// The "server" is the fuzzer itself on the other end of a socket pair: in
// most inputs an SSL 3.0 server on the program's own client context, so
// that the bytes reach the reader through read_from_ssl exactly as in a
// run; in the others the reader's plain mode (that of FETCHURL).
//
// Input: four bytes of request settings, then the byte stream.
//   byte 0: bit 0 validate, bits 1-3 kind (mod 5: static, dynamic GET,
//           POST, cookie GET, CGI GET), bit 4 HTTP/1.0 (else 1.1), bit 5
//           keep-alive, bit 6 SSL (else the plain socket), bit 7 the server ends without
//           close_notify
//   bytes 1-2: the expected file size (little endian)
//   byte 3: bit 0 the run is being stopped; bits 1-7 the line speed
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "HT.h"
#include "HTFormat.h"
#include "abstract.h"

namespace {

const char* const kPath = "file_set/dir00001/class1_2";

SSL_CTX* server_ctx = nullptr;
ClientState* cs = nullptr;

// A throwaway key and self-signed certificate for the in-process server.
void make_server_context() {
    server_ctx = SSL_CTX_new(TLS_server_method());
    if (!server_ctx) abort();
    SSL_CTX_set_security_level(server_ctx, 0);
    SSL_CTX_set_min_proto_version(server_ctx, SSL3_VERSION);
    SSL_CTX_set_max_proto_version(server_ctx, SSL3_VERSION);
    if (!SSL_CTX_set_cipher_list(server_ctx, "RC4-SHA")) abort();
    // Every input makes a full handshake (with a small key, to keep it
    // quick): a growing session cache would look like a leak to the
    // fuzzer's leak check.
    SSL_CTX_set_session_cache_mode(server_ctx, SSL_SESS_CACHE_OFF);
    EVP_PKEY* key = EVP_RSA_gen(512);
    X509* cert = X509_new();
    if (!key || !cert) abort();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256())) abort();
    if (SSL_CTX_use_certificate(server_ctx, cert) != 1 || SSL_CTX_use_PrivateKey(server_ctx, key) != 1) abort();
    X509_free(cert);
    EVP_PKEY_free(key);
}

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::init_process();
    if (init_ssl_client_context() != 0) abort();
    make_server_context();
    cs = client_state_create(fuzz::config(), -1);
    const int32_t low[3] = {10, 100, 100};
    const int32_t high[3] = {34, 124, 124};
    for (int a = 0; a < 3; a++) {
        cs->load.expired_low[a] = low[a];
        cs->load.expired_high[a] = high[a];
    }
    cs->run_state = CS_RUN;
}

// Both ends of the handshake in one thread, on non-blocking sockets.
bool handshake(SSL* client, SSL* server) {
    bool client_done = false, server_done = false;
    for (int i = 0; i < 1000 && !(client_done && server_done); i++) {
        if (!client_done) {
            int r = SSL_connect(client);
            if (r == 1) {
                client_done = true;
            } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
                return false;
            }
        }
        if (!server_done) {
            int r = SSL_accept(server);
            if (r == 1) {
                server_done = true;
            } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
                return false;
            }
        }
    }
    return client_done && server_done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_once();
    if (size < 4) return 0;
    const uint8_t flags = data[0];
    const int validate = flags & 1;
    const int dynamic = ((flags >> 1) & 7) % 5;
    const int http_version = (flags & 0x10) ? 10 : 11;
    const int keepalive = (flags & 0x20) ? 1 : 0;
    const bool plain = (flags & 0x40) == 0;
    const bool abrupt = (flags & 0x80) != 0;
    const int expect_size = data[1] | (data[2] << 8);
    const bool stopping = (data[3] & 1) != 0;
    const double line_speed = (data[3] >> 1) * 10.0;  // bytes per millisecond; 0: no pacing
    const uint8_t* stream = data + 4;
    const size_t stream_size = size - 4;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    int client_fd = sv[0], server_fd = sv[1];
    fcntl(client_fd, F_SETFL, O_NONBLOCK);
    fcntl(server_fd, F_SETFL, O_NONBLOCK);

    SSL* client = nullptr;
    SSL* server = nullptr;
    if (!plain) {
        client = SSL_new(ssl_client_ctx);
        server = SSL_new(server_ctx);
        if (!client || !server) abort();
        SSL_set_fd(client, client_fd);
        SSL_set_fd(server, server_fd);
        if (!handshake(client, server)) abort();
        for (size_t at = 0; at < stream_size;) {
            int n = (int)(stream_size - at < 16384 ? stream_size - at : 16384);
            int w = SSL_write(server, stream + at, n);
            if (w <= 0) break;  // the socket is full: the rest is not sent
            at += (size_t)w;
        }
        if (!abrupt) SSL_shutdown(server);
    } else {
        for (size_t at = 0; at < stream_size;) {
            ssize_t w = send(server_fd, stream + at, stream_size - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w <= 0) break;
            at += (size_t)w;
        }
    }
    shutdown(server_fd, SHUT_WR);

    http_info* http = http_method("srv");
    if (!http) abort();
    http_request* rq = http->request;
    rq->url = plain ? "http://srv/file_set/dir00001/class1_2" : "https://srv/file_set/dir00001/class1_2";
    rq->post_body = "a=b&client=10005";
    rq->user_id = 10005;
    rq->dynamic = dynamic;
    rq->keepalive = keepalive;
    rq->access_speed = -1;
    rq->http_version = http_version;
    rq->validate = validate;
    rq->method = dynamic == 2 ? 3 : 1;
    rq->run = &cs->http_view;
    rq->expect_size = expect_size;
    rq->path = kPath;
    http->ssl = client;
    http->sockfd = client_fd;
    http->connect = 1;
    HTInputSocket* in = http->input;
    in->socket = client_fd;
    in->plain = plain ? 1 : 0;
    in->line_speed = line_speed;
    in->read_pos = in->limit = in->buffer;

    event_reset(cs->stop_event);
    if (stopping) event_set(cs->stop_event);
    thread_context()->stop_event = cs->stop_event;
    cs->last_ad = -1;

    int r = HTTPGetReply(http);
    if (r < -1 || r > 1) abort();
    if (r == 0 && !keepalive) abort();       // a retry is only for a kept-alive connection
    if (r != 1 && http->connect != 0) abort();  // a failed reply never keeps the connection
    if (in->total_bytes < 0 || in->sleep_time < 0.0) abort();
    if (in->read_pos < in->buffer || in->read_pos > in->limit || in->limit > in->buffer + HT_INPUT_BUFFER_SIZE) {
        abort();
    }
    if (cs->last_ad < -1 || cs->last_ad > 360) abort();

    thread_context()->stop_event = nullptr;
    http->ssl = nullptr;
    http->sockfd = -1;
    http->connect = 0;
    http_free(http);
    if (client) SSL_free(client);
    if (server) SSL_free(server);
    ERR_clear_error();
    close(client_fd);
    close(server_fd);
    return 0;
}
