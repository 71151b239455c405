/*
 * Runs the openssl tool as an SSL 3.0 server for a test. make_test_certificate must first have put
 * the key and certificate into the directory that start_ssl3_server is given. That function tries
 * up to five free ports and sets server.port only after wait_accepting has made a connection, so a
 * port other than 0 means the server came up.
 */
#include "tls.h"

#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "net.h"

bool make_test_certificate(const std::string& dir, std::string* error) {
    // The section for the name can stay empty because -subj supplies the subject.
    write_file(dir + "/req.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
    ProcResult made = run_program({KESTRANE_OPENSSL_BIN, "req", "-config", dir + "/req.cnf", "-x509", "-newkey",
                                   "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", dir + "/key.pem", "-out",
                                   dir + "/cert.pem", "-days", "2"},
                                  {}, 60000, dir);
    if (made.status != 0 && error) *error = made.err;
    return made.status == 0;
}

// Waits until the server accepts a connection (true) or has ended.
static bool wait_accepting(ChildProcess* process, int port, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        int status;
        // Looking for an exit before connecting lets a server that failed at once be reported
        // without using up the time-out.
        if (waitpid(process->pid, &status, WNOHANG) == process->pid) {
            process->pid = -1;  // reaped: it could not start
            return false;
        }
        int fd = connect_loopback(port, 100);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

Ssl3Server start_ssl3_server(const std::string& dir, const std::string& extra_args) {
    Ssl3Server server;
    std::vector<std::string> extra;
    std::istringstream words(extra_args);
    // Splits at white space only; quotes have no effect, so an argument cannot contain a space.
    for (std::string w; words >> w;) extra.push_back(w);
    // A port that was free a moment ago may be taken before the server
    // binds it: try a few.
    for (int attempt = 0; attempt < 5 && server.port == 0; attempt++) {
        int candidate = free_port();
        // RC4 lives in the legacy provider, which the tool does not load by
        // itself.
        std::vector<std::string> args{KESTRANE_OPENSSL_BIN, "s_server", "-provider", "legacy", "-provider",
                                      "default", "-accept", std::to_string(candidate), "-cert", dir + "/cert.pem",
                                      "-key", dir + "/key.pem", "-ssl3", "-cipher", "RC4-SHA:@SECLEVEL=0", "-WWW",
                                      "-quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        server.process = start_program(args, {}, dir);
        if (wait_accepting(&server.process, candidate, 10000)) {
            // Setting the port also ends the loop.
            server.port = candidate;
        } else if (server.process.pid > 0) {
            // Still running but not accepting: it has to go before the next attempt, and
            // wait_program also removes its output files.
            kill_program(server.process, SIGKILL);
            wait_program(server.process, 5000);
        } else {
            // wait_accepting has reaped this one itself, so wait_program's removal of the output
            // files did not take place.
            unlink(server.process.out_path.c_str());
            unlink(server.process.err_path.c_str());
        }
    }
    return server;
}

void stop_ssl3_server(Ssl3Server* server) {
    if (server->process.pid > 0) {
        kill_program(server->process, SIGTERM);
        // Falls back to SIGKILL after five seconds, and sets pid to -1, so stopping twice does
        // nothing more.
        wait_program(server->process, 5000);
    }
    server->port = 0;
}
