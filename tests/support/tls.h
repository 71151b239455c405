// An independent SSL 3.0 peer for the tests: the project's openssl program
// as an "s_server -WWW" on loopback, with a throwaway certificate.
#pragma once

#include <string>

#include "proc.h"

// Makes cert.pem and key.pem (RSA 2048, CN=localhost, two days) in dir.
// The project's OpenSSL installs no openssl.cnf, so a minimal one is
// written next to them.  False with the tool's messages in *error.
bool make_test_certificate(const std::string& dir, std::string* error);

struct Ssl3Server {
    ChildProcess process;
    int port = 0;  // 0: not running
};

// Starts "openssl s_server -provider legacy -provider default -ssl3
// -cipher RC4-SHA:@SECLEVEL=0 -WWW" serving
// the files of dir (which must hold cert.pem and key.pem) on a free
// loopback port, and waits until it accepts connections.  Extra arguments
// are appended.  port stays 0 when it could not be started.
Ssl3Server start_ssl3_server(const std::string& dir, const std::string& extra_args = "");
// Stops the server and reaps it.
void stop_ssl3_server(Ssl3Server* server);
