// The run description of kestrane-drive, from its command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Endpoint {
    std::string host;
    int32_t port = 0;
};

struct WorkloadClassSpec {
    std::string name;
    double probability = 0.0;
};

struct DriveOptions {
    std::vector<Endpoint> clients;
    Endpoint server;
    std::string server_name;     // SERVER value; empty: the host of server
    int32_t generators = 4;
    int32_t rampup_s = 2;
    int32_t run_s = 5;
    int32_t rampdown_s = 1;
    int32_t seed = 1;
    int32_t http_level = 11;
    // TLSPROTO version (SSL3, TLS1.2, TLS1.3) and cipher list; both empty:
    // no TLSPROTO is sent and the clients speak SSL 3.0 with RC4-SHA.
    std::string tls_version;
    std::string ciphers;
    // WORKLOAD99 values; empty URLs are made from the server.
    std::string url_root, post_url, get_script, cookie_script, cgi_script;
    int32_t dirs = 10;
    double dynamic = 0.3;
    double post = 0.3;
    double cookie = 0.3;
    double cgi = 0.1;
    double keepalive = 0.5;
    int32_t requests_per_ka = 5;
    double line_speed_bits = 1000000;
    double speed_limit_bits = 800000;
    std::string expired = "10,100";
    std::vector<WorkloadClassSpec> classes;
    bool quiet = false;
    bool terminate = false;
    int32_t timeout_s = 60;      // longest wait for the reply to one command
    std::string json_path;       // --json FILE: the run as one JSON document
    std::string csv_path;        // --csv FILE: one row per client, generator and class
    std::string report_dir;      // --report DIR: report.html, run.json, SVG plots
    // The fleet: how clients are reached, watched and compared.
    int32_t connect_timeout_s = 10;
    double heartbeat_s = 0.5;            // STATS or QUERY interval during the run
    double heartbeat_timeout_s = 5.0;    // a client silent this long is lost
    std::string preflight_url;           // FETCHURL before INIT; empty: none
    int32_t preflight_port = 0;          // builds preflight_url when it is empty
    bool without_failed = false;         // run with the clients that got ready
    double outlier_share = 0.25;         // flag clients this far off the median
};

// 0: run; 1: --help was printed; 2: bad command line (message on stderr).
int parse_drive_options(int argc, char** argv, DriveOptions* out);
void print_drive_usage(const char* program);
// "HOST:PORT" into an endpoint; false when it is not one.
bool parse_endpoint(const std::string& text, Endpoint* out);
// Appends the clients listed in a file (one HOST:PORT a line; blank lines
// and "#" comments ignored).  False with a message in *error.
bool read_clients_file(const std::string& path, std::vector<Endpoint>* out, std::string* error);
// The TLSPROTO name of a --tls value (ssl3, 1.2, 1.3, tls1.2, TLS1.3, ...);
// empty when it names no version.
std::string tls_version_name(const std::string& text);
// The TLSPROTO line of the run; empty when none is to be sent.
std::string tlsproto_line(const DriveOptions& o);
// The WORKLOAD99 line of the run.
std::string workload99_line(const DriveOptions& o);
