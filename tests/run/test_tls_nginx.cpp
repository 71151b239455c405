// The client against Debian's nginx, which speaks TLS through Debian's own
// libssl: TLS 1.3 with tickets, TLS 1.2 with tickets and TLS 1.2 with session
// IDs.  Every operation is good, and nginx's own log ($ssl_protocol,
// $ssl_session_reused) shows the version asked for and the session policy.
// nginx runs on loopback high ports with a configuration and prefix of its
// own in a temporary directory, as one process (no workers that change
// user), so it runs the same as root or not.  Skipped when nginx is not
// installed (tools/install-deps.sh installs it).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run_fixture.h"
#include "tls_cells.h"

namespace {

using namespace runtest;

std::string find_nginx() {
    const char* given = getenv("KESTRANE_NGINX");
    if (given && *given) return given;
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

// nginx with two TLS servers serving the file set written by the reference
// server: one with session tickets, one with session IDs only.  A URL root
// /cellN/ is cut off, so that the log tells the runs apart.
struct Nginx {
    std::string dir;
    int tickets_port = 0;
    int ids_port = 0;
    ChildProcess child;

    std::string start(const std::string& program) {
        dir = make_temp_dir("nginx");
        ProcResult files = run_program({ws_test::server_path(), "--write-file-set", dir + "/www", "--dirs", "2"});
        if (files.status != 0) return "writing the file set: " + files.err;
        // A configuration of its own: the build's openssl has none installed.
        write_file(dir + "/req.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
        ProcResult cert = run_program({KESTRANE_OPENSSL_BIN, "req", "-config", dir + "/req.cnf", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days",
                                       "2", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
        if (cert.status != 0) return "making the certificate: " + cert.err;
        tickets_port = free_port();
        ids_port = free_port();
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log notice;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n"
             << "  log_format kestrane '$server_port $connection $connection_requests $ssl_protocol $ssl_cipher "
                "$ssl_session_reused $ssl_server_name $status $server_protocol \"$http_connection\" $request_uri';\n"
             << "  access_log " << dir << "/access.log kestrane;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            conf << "  " << t << "_temp_path " << dir << "/tmp_" << t << ";\n";
        }
        conf << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
             << "  ssl_certificate " << dir << "/cert.pem;\n  ssl_certificate_key " << dir << "/key.pem;\n"
             << "  ssl_protocols TLSv1.2 TLSv1.3;\n";
        const std::string serve = "    root " + dir + "/www;\n    rewrite ^/cell[0-9]+(/.*)$ $1 break;\n";
        conf << "  server {\n    listen 127.0.0.1:" << tickets_port << " ssl;\n    ssl_session_tickets on;\n"
             << serve << "  }\n"
             << "  server {\n    listen 127.0.0.1:" << ids_port << " ssl;\n    ssl_session_tickets off;\n"
             << "    ssl_session_cache shared:kestrane:4m;\n"
             << serve << "  }\n}\n";
        write_file(dir + "/nginx.conf", conf.str());
        child = start_program({program, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
        for (int port : {tickets_port, ids_port}) {
            int fd = connect_loopback(port, 10000);
            if (fd < 0) return "nginx does not listen: " + read_file(dir + "/error.log");
            ::close(fd);
        }
        return "";
    }
    ~Nginx() {
        if (child.pid > 0) {
            kill_program(child, SIGTERM);
            wait_program(child, 10000);
        }
        if (!dir.empty()) remove_tree(dir);
    }
};

// One line of the log format above.
struct NginxLine {
    int port = 0;
    long connection = 0;
    int connection_requests = 0;
    std::string protocol, cipher, reused, server_name, server_protocol, connection_header, uri;
    int status = 0;
};

std::vector<NginxLine> read_nginx_log(const std::string& path) {
    std::vector<NginxLine> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        NginxLine l;
        std::istringstream f(line);
        std::string quoted;
        f >> l.port >> l.connection >> l.connection_requests >> l.protocol >> l.cipher >> l.reused >>
            l.server_name >> l.status >> l.server_protocol >> quoted >> l.uri;
        if (quoted.size() >= 2) l.connection_header = quoted.substr(1, quoted.size() - 2);
        if (!f.fail()) out.push_back(l);
    }
    return out;
}

TEST(TlsNginx, RunsAgainstNginxResumeWithTicketsAndSessionIds) {
    const std::string program = find_nginx();
    if (program.empty()) GTEST_SKIP() << "nginx is not installed (tools/install-deps.sh installs it)";
    Nginx nginx;
    std::string started = nginx.start(program);
    ASSERT_EQ(started, "");

    struct Cell {
        const char* tls;
        bool tickets;       // the server with tickets, or the one with session IDs
        bool keepalive;
        int http;
        const char* protocol;
    };
    const std::vector<Cell> cells = {
        {"TLS1.3", true, true, 11, "TLSv1.3"},  {"TLS1.3", true, false, 10, "TLSv1.3"},
        // HTTP/1.0 keep-alive: nginx confirms it as "Connection: keep-alive".
        {"TLS1.3", true, true, 10, "TLSv1.3"},
        {"TLS1.2", true, true, 11, "TLSv1.2"},  {"TLS1.2", false, true, 11, "TLSv1.2"},
        {"TLS1.2", false, false, 10, "TLSv1.2"},
    };
    ClientProcess client;
    ASSERT_TRUE(start_client(client));
    std::vector<std::string> reports(cells.size()), failures(cells.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cells.size(); ++i) {
        threads.emplace_back([&, i] {
            const Cell& c = cells[i];
            std::string workload = cell_workload(c.tickets ? nginx.tickets_port : nginx.ids_port,
                                                 "/cell" + std::to_string(i), 2, c.keepalive);
            reports[i] = run_cell(client,
                                  {std::string("TLSPROTO ") + c.tls, "SERVER localhost", "LOADGEN 1",
                                   "HTTPPROTO " + std::to_string(c.http), workload},
                                  &failures[i]);
        });
    }
    for (std::thread& t : threads) t.join();

    std::map<size_t, std::map<long, SeenConnection>> seen;
    for (const NginxLine& l : read_nginx_log(nginx.dir + "/access.log")) {
        size_t cell = 0;
        if (sscanf(l.uri.c_str(), "/cell%zu/", &cell) != 1 || cell >= cells.size()) {
            ADD_FAILURE() << "a request of no cell: " << l.uri;
            continue;
        }
        EXPECT_EQ(l.status, 200) << l.uri;
        SeenConnection& s = seen[cell][l.connection];
        if (s.requests == 0) {
            s.id = l.connection;
            s.keepalive = asks_keepalive(l.server_protocol, l.connection_header);
            s.resumed = l.reused == "r" ? 1 : 0;
            s.version = l.protocol;
            s.server_name = l.server_name;
            EXPECT_EQ(l.connection_requests, 1) << "the log starts in the middle of connection " << l.connection;
        }
        s.requests++;
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        SCOPED_TRACE(std::string(c.tls) + (c.tickets ? " tickets" : " session IDs") +
                     (c.keepalive ? " keep-alive" : " no keep-alive") + " HTTP " + std::to_string(c.http));
        std::vector<SeenConnection> conns = cell_connections(reports[i], failures[i], seen[i]);
        for (const SeenConnection& s : conns) {
            EXPECT_EQ(s.version, c.protocol) << "connection " << s.id;
            EXPECT_EQ(s.server_name, "localhost") << "connection " << s.id;
        }
        expect_session_policy(conns, c.keepalive);
    }
    EXPECT_EQ(stop_client(client), 0) << client.result.err;
}

}  // namespace
