// Connections of the reference web server: keep-alive for HTTP/1.0 and
// HTTP/1.1, session resumption, the access log and counters, signals, the
// command line, parallel clients, the reply delay and the held requests.
#include "webserver_harness.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

using namespace ws_test;

namespace {

// One row of the keep-alive table. `kept` decides both how many requests are sent on the
// connection and whether silence or a close is expected after them.
struct KeepAliveCase {
    const char* name;
    const char* version;
    const char* connection;     // request header line, "" for none
    bool kept;
    const char* reply_header;   // expected Connection value, "" for none
};

// Takes each row over its own TLS connection to one shared server. HTTP/1.0 is expected to close
// unless the request asks for keep-alive, HTTP/1.1 to stay open unless it asks for close.
TEST(WebserverConnections, KeepAliveFollowsTheVersionAndTheRequest) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    const KeepAliveCase cases[] = {
        {"1.0 plain", "HTTP/1.0", "", false, ""},
        {"1.0 keep-alive", "HTTP/1.0", "Connection: Keep-Alive\r\n", true, "Keep-Alive"},
        {"1.0 keep-alive, other case", "HTTP/1.0", "connection: keep-alive\r\n", true, "Keep-Alive"},
        {"1.1 plain", "HTTP/1.1", "", true, ""},
        {"1.1 close", "HTTP/1.1", "Connection: close\r\n", false, "close"},
    };
    const std::string path = file_path(3, 1, 2);
    for (const KeepAliveCase& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        ASSERT_TRUE(c.open_tls(srv.port));
        // Three rounds on a kept connection show that it serves further requests; where a close is
        // due, a second request would have nowhere to go.
        for (int round = 0; round < (k.kept ? 3 : 1); ++round) {
            ASSERT_TRUE(c.send(get_request("/" + path, k.version, k.connection)));
            HttpReply r = read_reply(c);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.version, k.version);
            EXPECT_EQ(header(r, "Connection"), k.reply_header);
            EXPECT_EQ(body_problem(r.body, path, file_size(1, 2), false), "");
        }
        if (!k.kept) {
            EXPECT_TRUE(c.closed_by_server());
        } else {
            // Still open: nothing arrives and no close within a moment.
            EXPECT_EQ(c.read_some(300), READ_TIMEOUT);
        }
    }
}

// Makes one full handshake, offers its session on two further connections, then connects once
// without it. The client's view (reused) and the server's counters must agree.
TEST(WebserverConnections, OfferedSessionsAreResumed) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    SSL_SESSION* session = nullptr;
    {
        Connection first;
        ASSERT_TRUE(first.open_tls(srv.port));
        EXPECT_FALSE(first.reused());
        ASSERT_TRUE(first.send(get_request("/" + file_path(0, 0, 0), "HTTP/1.0")));
        EXPECT_EQ(read_reply(first).status, 200);
        // The get1 form takes a reference of its own, so the session outlives this connection and
        // needs the SSL_SESSION_free below.
        session = SSL_get1_session(first.ssl);
        ASSERT_NE(session, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        Connection again;
        ASSERT_TRUE(again.open_tls(srv.port, session));
        EXPECT_TRUE(again.reused()) << i;
        ASSERT_TRUE(again.send(get_request("/" + file_path(0, 0, 1), "HTTP/1.0")));
        EXPECT_EQ(read_reply(again).status, 200);
    }
    SSL_SESSION_free(session);
    Connection fresh;
    ASSERT_TRUE(fresh.open_tls(srv.port));
    EXPECT_FALSE(fresh.reused());
    fresh.close_now();
    ProcResult done = srv.stop();
    EXPECT_EQ(done.status, 0);
    // A resumed handshake counts under both names: the first, two resumed and the fresh one make
    // 4, of which 2 are resumed.
    EXPECT_EQ(counter(done.out, "handshakes"), 4);
    EXPECT_EQ(counter(done.out, "resumed"), 2);
}

// Each offer differs from what the server speaks in one respect, the protocol version or the
// cipher, and its handshake has to fail. The client is built by hand here because it must offer
// what the server refuses.
TEST(WebserverConnections, OnlySsl3WithRc4ShaIsSpoken) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    struct Offer {
        const char* name;
        int version;
        const char* ciphers;
    } offers[] = {
        {"TLS 1.2", TLS1_2_VERSION, "ALL:@SECLEVEL=0"},
        {"SSL 3.0 without RC4", SSL3_VERSION, "AES128-SHA:@SECLEVEL=0"},
    };
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.name);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // At a higher security level the client's own library could reject SSL 3.0 or the cipher,
        // and the failure would say nothing about the server.
        SSL_CTX_set_security_level(ctx, 0);
        // Equal lower and upper limits pin the offer to exactly one version.
        SSL_CTX_set_min_proto_version(ctx, o.version);
        SSL_CTX_set_max_proto_version(ctx, o.version);
        SSL_CTX_set_cipher_list(ctx, o.ciphers);
        int fd = connect_loopback(srv.port);
        ASSERT_GE(fd, 0);
        timeval tv{5, 0};
        // A server that stays silent then fails the handshake after five seconds and does not hang
        // the test.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SSL_connect returns 1 only for a completed handshake.
        EXPECT_NE(SSL_connect(ssl), 1);
        SSL_free(ssl);
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
        close(fd);
        SSL_CTX_free(ctx);
    }
    ProcResult done = srv.stop();
    // Both refused offers are counted as failures and neither as a handshake.
    EXPECT_EQ(counter(done.out, "handshake_failures"), 2);
    EXPECT_EQ(counter(done.out, "handshakes"), 0);
}

// Sends three requests over one TLS connection and one over plain HTTP, then checks the server's
// totals and its access log against the exact bytes sent.
TEST(WebserverConnections, AccessLogAndCountersAccountForEveryRequest) {
    std::string dir = make_temp_dir("wslog");
    std::string log = dir + "/access.log";
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--access-log", log}, true));
    std::vector<std::string> sent = {
        get_request("/" + file_path(1, 0, 3), "HTTP/1.1"),
        post_request("/cgi/post", post_form(1, 1, 1, 10004), 10004),
        get_request("/nothing/here", "HTTP/1.1"),
    };
    {
        Connection c;
        ASSERT_TRUE(c.open_tls(srv.port));
        for (const std::string& s : sent) {
            // Reading each reply before sending the next request fixes the order in which the
            // server sees them, and so the order of the log records.
            ASSERT_TRUE(c.send(s));
            ASSERT_TRUE(read_reply(c).ok);
        }
    }
    const std::string plain_req = get_request("/" + file_path(2, 0, 0), "HTTP/1.0");
    {
        Connection p;
        ASSERT_TRUE(p.open_plain(srv.http_port));
        ASSERT_TRUE(p.send(plain_req));
        EXPECT_EQ(read_reply(p).status, 200);
    }
    // Added last because it was sent last: the comparison with the log goes by index.
    sent.push_back(plain_req);
    // The log is read only after the server has ended, so no record is still being written.
    ProcResult done = srv.stop();
    ASSERT_EQ(done.status, 0);
    EXPECT_EQ(counter(done.out, "requests"), 4);
    EXPECT_EQ(counter(done.out, "connections"), 2);
    long long bytes_in = 0;
    for (const std::string& s : sent) bytes_in += (long long)s.size();
    EXPECT_EQ(counter(done.out, "bytes_in"), bytes_in);

    // The log: one record per request, the bytes exactly as sent.
    std::string text = read_file(log);
    size_t pos = 0;
    std::vector<std::string> records;
    std::vector<int> tls_flags;
    // A record is a header line, then as many bytes as that line announces, then a newline. The
    // length has to be used, as requests contain newlines themselves.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl - pos);
        unsigned long long n = 0, conn = 0;
        int tls = -1;
        size_t len = 0;
        ASSERT_EQ(sscanf(line.c_str(), "=== request %llu conn %llu tls %d bytes %zu", &n, &conn, &tls, &len), 4) << line;
        // Requests are numbered from 1 without gaps, so the number is one more than the records
        // already read.
        EXPECT_EQ(n, records.size() + 1);
        // With the header's newline at 40 and a length of 100, the request is bytes 41 to 140, its
        // closing newline is at 141 and the next record starts at 142.
        records.push_back(text.substr(nl + 1, len));
        tls_flags.push_back(tls);
        ASSERT_EQ(text[nl + 1 + len], '\n');
        pos = nl + 1 + len + 1;
    }
    ASSERT_EQ(records.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(records[i], sent[i]) << i;
        // The first three went over TLS, the plain one came last.
        EXPECT_EQ(tls_flags[i], i < 3 ? 1 : 0) << i;
    }
    remove_tree(dir);
}

// Compares the server's bytes_out with what arrived at the client's socket. The plain port is used
// because a TLS socket would carry record and handshake bytes as well.
TEST(WebserverConnections, BytesOutEqualsTheBytesTheClientGot) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({}, true));
    Connection p;
    ASSERT_TRUE(p.open_plain(srv.http_port));
    std::string batch;
    // Nine requests and the closing one go out in a single send, without waiting for replies, so
    // the server has to answer ten from one batch.
    for (int f = 0; f < 9; ++f) batch += get_request("/" + file_path(f, 2, f), "HTTP/1.1");
    batch += get_request("/" + file_path(0, 0, 0), "HTTP/1.1", "Connection: close\r\n");
    ASSERT_TRUE(p.send(batch));
    std::string all;
    // The last request asks for a close, so the end of the stream marks the end of the replies and
    // `all` holds every byte sent, headers included.
    ASSERT_TRUE(wait_closed(p.fd, 10000, &all));
    ProcResult done = srv.stop();
    EXPECT_EQ(counter(done.out, "requests"), 10);
    EXPECT_EQ(counter(done.out, "bytes_out"), (long long)all.size());
}

// SIGUSR1 has to give a report while the server goes on running, SIGTERM a final one with exit
// status 0. Both are checked in the stats file and on standard output.
TEST(WebserverConnections, Sigusr1ReportsAndSigtermEnds) {
    std::string dir = make_temp_dir("wsstats");
    std::string stats = dir + "/stats";
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--stats-file", stats}));
    {
        Connection c;
        ASSERT_TRUE(c.open_tls(srv.port));
        ASSERT_TRUE(c.send(get_request("/" + file_path(0, 1, 0))));
        ASSERT_EQ(read_reply(c).status, 200);
    }
    kill_program(srv.child, SIGUSR1);
    std::string report;
    // The signal is handled in the server's own time, so the file is polled for up to 500 x 10 ms
    // = 5 seconds. Waiting for the newline keeps a half-written line from being parsed.
    for (int i = 0; i < 500 && report.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        report = read_file(stats);
    }
    EXPECT_EQ(counter(report, "requests"), 1);
    EXPECT_EQ(counter(report, "handshakes"), 1);
    // The space behind the number keeps a count such as 10 from matching.
    EXPECT_NE(srv.output().find("stats requests=1 "), std::string::npos);
    ProcResult done = srv.stop(SIGTERM);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.status, 0);
    EXPECT_NE(done.out.find("final requests=1 "), std::string::npos);
    EXPECT_EQ(counter(read_file(stats), "requests"), 1);
    remove_tree(dir);
}

// Stops the server while one connection sits idle after its handshake and another is in the middle
// of a slow reply; neither may hold up the exit.
TEST(WebserverConnections, StopsPromptlyWithConnectionsOpen) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--fault", "trickle", "--trickle", "1,1000"}));
    Connection idle, busy;
    ASSERT_TRUE(idle.open_tls(srv.port));
    ASSERT_TRUE(busy.open_tls(srv.port));
    ASSERT_TRUE(busy.send(get_request("/" + file_path(0, 3, 8))));
    // Waiting for the first data makes sure the reply is under way when the stop comes.
    EXPECT_EQ(busy.read_some(2000), READ_DATA);
    auto t0 = std::chrono::steady_clock::now();
    ProcResult done = srv.stop();
    // timed_out would mean that the server had to be killed.
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.status, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
}

// Looks for each option and fault name in the help text, then starts the server with one bad
// argument set at a time and expects a refusal before it listens.
TEST(WebserverConnections, HelpNamesEveryOptionAndBadOptionsAreRefused) {
    ProcResult help = run_program({server_path(), "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* opt : {"--port", "--http-port", "--bind", "--dirs", "--expired", "--threads", "--access-log",
                            "--stats-file", "--fault", "--delay-ms", "--trickle", "--idle-timeout", "--cert", "--key",
                            "--key-bits", "--seed", "--help"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    for (const char* fault : {"size_line", "path", "signature", "short", "long", "no_my_cookie", "bad_my_cookie",
                              "no_found_cookie", "ad_id_range", "ad_weight_range", "expired_flag", "conn_close",
                              "close_early", "continue", "not_found", "no_length", "trickle", "reset"})
        EXPECT_NE(help.out.find(std::string("  ") + fault + " "), std::string::npos) << fault;

    const std::vector<std::vector<std::string>> bad = {
        {"--port", "70000"},          {"--port", "x"},         {"--dirs", "0"},
        {"--dirs", "100001"},         {"--expired", "10"},     {"--expired", "10,400"},
        {"--expired", "a,b"},         {"--threads", "0"},      {"--fault", "nonsense"},
        {"--fault", "short:every=0"}, {"--fault", "short:rate=2"}, {"--fault", "short:sometimes"},
        {"--trickle", "0,10"},        {"--cert", "c.pem"},     {"--bind", "localhost"},
        {"--frobnicate"},             {"extra-word"},
    };
    for (const std::vector<std::string>& b : bad) {
        std::vector<std::string> args = {server_path(), "--port", "0"};
        // The bad arguments go behind a valid port. Should the server accept them, it would run
        // until the ten seconds are up and be killed, giving status 137 where 2 is expected.
        args.insert(args.end(), b.begin(), b.end());
        ProcResult r = run_program(args, {}, 10000);
        EXPECT_EQ(r.status, 2) << b[0];
        EXPECT_NE(r.err.find("kestrane-webserver: "), std::string::npos) << b[0];
        // The refusal has to come before the server announces a port.
        EXPECT_EQ(r.out.find("listening"), std::string::npos) << b[0];
    }
}

// `first` keeps its port for the whole test, so the second server's bind has to fail. The exit
// status is 1 here, against 2 for a bad option.
TEST(WebserverConnections, PortInUseIsReported) {
    ServerProcess first;
    ASSERT_TRUE(first.start());
    ProcResult r = run_program({server_path(), "--port", std::to_string(first.port), "--key-bits", "1024"}, {}, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
}

// Eight client threads make 25 requests each against four server threads, with a new connection
// for each request. Any failed step leaves that client's count below 25.
TEST(WebserverConnections, ParallelClientsAllGetValidFiles) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--threads", "4"}));
    const int kClients = 8, kRequests = 25;
    // Each thread writes only its own element, so no lock is needed, and the checks can wait until
    // all have been joined.
    std::vector<int> good(kClients, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is taken by reference and
        // lives until the joins.
        threads.emplace_back([&, t] {
            SSL_SESSION* session = nullptr;
            for (int i = 0; i < kRequests; ++i) {
                Connection c;
                if (!c.open_tls(srv.port, session)) continue;
                // Each client keeps the session of its first connection and offers it on all later
                // ones.
                if (!session) session = SSL_get1_session(c.ssl);
                // Spreads the clients over classes and files: client 2 in round 10 asks for class
                // 12 % 3 = 0 and file 10 % 9 = 1. Odd rounds use the dynamic form of the path.
                int cls = (t + i) % 3, file = i % 9;
                std::string path = file_path(t * 10 + i, cls, file);
                bool dynamic = i % 2 == 1;
                if (!c.send(get_request(dynamic ? "/dyn?/" + path : "/" + path, "HTTP/1.0"))) continue;
                HttpReply r = read_reply(c);
                if (r.status == 200 && body_problem(r.body, path, file_size(cls, file), dynamic).empty()) good[t]++;
            }
            if (session) SSL_SESSION_free(session);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kClients; ++t) EXPECT_EQ(good[t], kRequests) << t;
    ProcResult done = srv.stop();
    EXPECT_EQ(counter(done.out, "requests"), kClients * kRequests);
    // Only a client's first handshake is a full one, which leaves 8 x 24 = 192 resumed out of 200.
    EXPECT_EQ(counter(done.out, "resumed"), kClients * (kRequests - 1));
}

// Two requests on the same connection show that the delay applies to later replies as well as to
// the first.
TEST(WebserverConnections, DelayHoldsEveryReply) {
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--delay-ms", "300"}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    for (int i = 0; i < 2; ++i) {
        // Taken before the send, so the whole of the server's delay falls inside the measured
        // time.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.send(get_request("/" + file_path(0, 0, i))));
        HttpReply r = read_reply(c);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_problem(r.body, file_path(0, 0, i), file_size(0, i), false), "");
        // Ten milliseconds below the 300 asked for, as slack for timer differences.
        EXPECT_GE(ms, 290.0);
    }
}

// Whoever sees a held request in the access log may release it at once:
// the release must answer it even when it comes while the server is still
// writing the request's record.  The log here is a pipe of one page that
// the test reads, and the request's record is longer than a page, so the
// server is held inside that write until the test has sent the release.
TEST(WebserverConnections, AReleaseSentWhileTheRequestIsBeingLoggedAnswersIt) {
    std::string dir = make_temp_dir("wshold");
    std::string log = dir + "/access.log";
    // The server opens this path as if it were an ordinary log file, but its writes block once the
    // pipe is full.
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    // Read and write, so that neither end waits for the other to open.
    const int pipe_fd = open(log.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe_fd, 0);
    const std::string request =
        get_request("/" + file_path(0, 0, 1), "HTTP/1.1", "X-Filler: " + std::string(6000, 'f') + "\r\n");
    // The kernel may round the size up, for example on a system with larger pages, and returns
    // what it really set. The checks below stop the test if the request would fit into the pipe,
    // since the server would then not block.
    const int pipe_size = fcntl(pipe_fd, F_SETPIPE_SZ, 4096);
    ASSERT_GE(pipe_size, 4096);
    ASSERT_LT(pipe_size, (int)request.size());
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"--hold-after", "0", "--access-log", log}));
    Connection c;
    ASSERT_TRUE(c.open_tls(srv.port));
    ASSERT_TRUE(c.send(request));

    // Reads the pipe, `chunk` bytes at a time, until `enough` says stop or
    // ten seconds pass.  Small reads leave the pipe too full for the rest of
    // the record, so the server stays in its write.
    std::string logged;
    // Returns the condition's final state, so false means that the ten seconds ran out first.
    // `chunk` must not exceed the size of buf.
    auto read_log = [&](size_t chunk, auto enough) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[4096];
        while (!enough() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_fd, POLLIN, 0};
            // The short wait lets the loop look at the deadline again even when nothing arrives.
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(pipe_fd, buf, chunk);
            if (n > 0) logged.append(buf, (size_t)n);
        }
        return enough();
    };
    // A complete header line proves that the server has begun the record. With a 4096-byte pipe
    // and one read of 256, at most 4352 bytes have been written, while the request alone has over
    // 6000.
    ASSERT_TRUE(read_log(256, [&] { return logged.find('\n') != std::string::npos; }));
    // The 14 characters include the space after the number, so request 10 would not match.
    ASSERT_EQ(logged.compare(0, 14, "=== request 1 "), 0) << logged.substr(0, 80);
    ASSERT_LT(logged.size(), request.size()) << "the record was written whole before the release";
    // SIGUSR2 is the release, sent here while the record is still incomplete.
    kill_program(srv.child, SIGUSR2);
    // The server's main thread takes the release while the worker still
    // waits to write the rest of the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Emptying the pipe lets the worker finish its write. `logged` still holds the earlier part,
    // so the request can be found whole.
    ASSERT_TRUE(read_log(4096, [&] { return logged.find(request) != std::string::npos; }));

    // A release that was lost would leave the request held, and no reply would come within the
    // five seconds.
    HttpReply r = read_reply(c, false, 5000);
    EXPECT_TRUE(r.ok) << "the request stayed held after its release";
    EXPECT_EQ(r.status, 200);
    c.close_now();
    srv.stop();
    // Closed only after the server has stopped, so its log writes do not meet a pipe without a
    // reader.
    close(pipe_fd);
    remove_tree(dir);
}

}  // namespace
