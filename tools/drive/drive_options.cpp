/*
 * Turns the command line into a DriveOptions record, and that record into two lines of the control
 * protocol. parse_drive_options walks getopt_long over kOptions, checks values as they come and
 * stores them; after the loop it fills in the defaults that depend on the server. tlsproto_line
 * and workload99_line read the finished record, so they need a parse that returned 0: before that
 * the URL fields may still be empty. Both lines separate their fields with blanks, which is why
 * one_token guards the URLs, the class names and the cipher list.
 */
#include "drive_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "tool_common.h"

namespace {

// Codes that getopt_long returns for the long options. They start at 1000 to stay clear of
// character codes, above all the '?' it returns for an unknown option or a missing argument, which
// must reach the default case. A new option needs a code here, a row in kOptions and a case in
// parse_drive_options.
enum {
    OPT_CLIENT = 1000, OPT_SERVER, OPT_SERVER_NAME, OPT_GENERATORS, OPT_RAMPUP, OPT_RUN, OPT_RAMPDOWN, OPT_SEED,
    OPT_HTTP, OPT_URL_ROOT, OPT_POST_URL, OPT_GET_SCRIPT, OPT_COOKIE_SCRIPT, OPT_CGI_SCRIPT, OPT_DIRS, OPT_DYNAMIC,
    OPT_POST, OPT_COOKIE, OPT_CGI, OPT_KEEPALIVE, OPT_REQUESTS_PER_KA, OPT_LINE_SPEED, OPT_SPEED_LIMIT, OPT_EXPIRED,
    OPT_CLASSES, OPT_QUIET, OPT_TERMINATE, OPT_TIMEOUT, OPT_HELP, OPT_JSON, OPT_CSV, OPT_REPORT, OPT_CLIENTS,
    OPT_CONNECT_TIMEOUT, OPT_HEARTBEAT, OPT_HEARTBEAT_TIMEOUT, OPT_PREFLIGHT, OPT_PREFLIGHT_PORT, OPT_WITHOUT_FAILED, OPT_OUTLIER_SHARE, OPT_TLS, OPT_CIPHERS
};

// With a null third column getopt_long returns the fourth instead of storing it. The last row ends
// the table; without it the search would run past the array. An exact name wins over a longer one,
// so --client is not taken for --clients. Unambiguous beginnings such as --gen work too, so a new
// name can make a beginning ambiguous that worked before.
const struct option kOptions[] = {
    {"client", required_argument, nullptr, OPT_CLIENT},
    {"server", required_argument, nullptr, OPT_SERVER},
    {"server-name", required_argument, nullptr, OPT_SERVER_NAME},
    {"generators", required_argument, nullptr, OPT_GENERATORS},
    {"rampup", required_argument, nullptr, OPT_RAMPUP},
    {"run", required_argument, nullptr, OPT_RUN},
    {"rampdown", required_argument, nullptr, OPT_RAMPDOWN},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"http", required_argument, nullptr, OPT_HTTP},
    {"url-root", required_argument, nullptr, OPT_URL_ROOT},
    {"post-url", required_argument, nullptr, OPT_POST_URL},
    {"get-script", required_argument, nullptr, OPT_GET_SCRIPT},
    {"cookie-script", required_argument, nullptr, OPT_COOKIE_SCRIPT},
    {"cgi-script", required_argument, nullptr, OPT_CGI_SCRIPT},
    {"dirs", required_argument, nullptr, OPT_DIRS},
    {"dynamic", required_argument, nullptr, OPT_DYNAMIC},
    {"post", required_argument, nullptr, OPT_POST},
    {"cookie", required_argument, nullptr, OPT_COOKIE},
    {"cgi", required_argument, nullptr, OPT_CGI},
    {"keepalive", required_argument, nullptr, OPT_KEEPALIVE},
    {"requests-per-ka", required_argument, nullptr, OPT_REQUESTS_PER_KA},
    {"line-speed", required_argument, nullptr, OPT_LINE_SPEED},
    {"speed-limit", required_argument, nullptr, OPT_SPEED_LIMIT},
    {"expired", required_argument, nullptr, OPT_EXPIRED},
    {"classes", required_argument, nullptr, OPT_CLASSES},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"terminate", no_argument, nullptr, OPT_TERMINATE},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"tls", required_argument, nullptr, OPT_TLS},
    {"ciphers", required_argument, nullptr, OPT_CIPHERS},
    {"help", no_argument, nullptr, OPT_HELP},
    {"json", required_argument, nullptr, OPT_JSON},
    {"csv", required_argument, nullptr, OPT_CSV},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"clients", required_argument, nullptr, OPT_CLIENTS},
    {"connect-timeout", required_argument, nullptr, OPT_CONNECT_TIMEOUT},
    {"heartbeat", required_argument, nullptr, OPT_HEARTBEAT},
    {"heartbeat-timeout", required_argument, nullptr, OPT_HEARTBEAT_TIMEOUT},
    {"preflight", required_argument, nullptr, OPT_PREFLIGHT},
    {"preflight-port", required_argument, nullptr, OPT_PREFLIGHT_PORT},
    {"without-failed", no_argument, nullptr, OPT_WITHOUT_FAILED},
    {"outlier-share", required_argument, nullptr, OPT_OUTLIER_SHARE},
    {nullptr, 0, nullptr, 0},
};

const char* const PROGRAM = "kestrane-drive";

using tool::to_int;

// Reads the whole text as a number in lo..hi, both ends included. *out is written only on success.
// For 0..1, "0.3" passes while "0.3x", "1.5" and an empty string do not.
bool to_real(const char* text, double lo, double hi, double* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an older error would make
    // a good value fail.
    errno = 0;
    double v = strtod(text, &end);
    // *end catches trailing text, and also input without a number, where end stays at the first
    // character. isfinite is needed for nan, which is neither below lo nor above hi and would pass
    // the range test.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A word the control protocol can carry as one token: no blanks, no line
// ends, not empty.
bool one_token(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// *out is cleared first, so --classes replaces the default list or an earlier one instead of
// adding to it. On false it may hold the items read before the bad one and must not be used.
bool parse_classes(const char* text, std::vector<WorkloadClassSpec>* out) {
    out->clear();
    std::string all = text;
    size_t pos = 0;
    // pos may equal the length: a trailing comma gives one more, empty item, which has no colon
    // and is refused. So "a:1," fails, and so does an empty list.
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // The last colon splits the item, so a name may hold colons itself: "a:b:0.5" gives the
        // name a:b and 0.5. A colon at position 0 means an empty name.
        size_t colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0) return false;
        WorkloadClassSpec c;
        c.name = item.substr(0, colon);
        if (!one_token(c.name) || c.name.find('"') != std::string::npos) return false;
        if (!to_real(item.c_str() + colon + 1, 0.0, 1.0, &c.probability)) return false;
        out->push_back(c);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    double sum = 0.0;
    for (const WorkloadClassSpec& c : *out) sum += c.probability;
    // Compared with a tolerance, because shares such as 0.35 or 0.01 have no exact binary form and
    // their sum can miss 1 by a rounding error. A real gap is still refused: 0.35, 0.50 and 0.14
    // give 0.99.
    return !out->empty() && std::fabs(sum - 1.0) < 1e-6;
}

// Hands back the result of tool::usage_error, so that a check can report and leave in one return
// statement. format needs exactly one %s for arg; a fixed message is passed as arg with "%s" as
// the format.
int usage_error(const char* format, const char* arg) { return tool::usage_error(PROGRAM, format, arg); }

// Up to ten significant digits without trailing zeros: 0.50 becomes 0.5, 1000000 stays 1000000 and
// 1e12 becomes 1e+12.
std::string fraction_text(double v) {
    char b[64];
    snprintf(b, sizeof b, "%.10g", v);
    return b;
}

}  // namespace

// Splits at the last colon, so colons inside the host stay with the host. "web:443" gives web and
// 443; "web", ":443" and "web:70000" are refused. *out is written only after both parts have
// passed.
bool parse_endpoint(const std::string& text, Endpoint* out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    int32_t port = 0;
    if (!one_token(host) || !to_int(text.c_str() + colon + 1, 1, 65535, &port)) return false;
    out->host = host;
    out->port = port;
    return true;
}

// Stops at the first bad line; endpoints added before it stay in *out. Adding at the end lets
// --client and --clients be mixed in command line order. A file without entries returns true, and
// parse_drive_options then checks whether there is a client at all.
bool read_clients_file(const std::string& path, std::vector<Endpoint>* out, std::string* error) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        *error = "cannot read --clients " + path + ": " + strerror(errno);
        return false;
    }
    char buf[4096];
    int number = 0;
    bool ok = true;
    while (ok && fgets(buf, sizeof buf, f)) {
        // Counted before blank lines are skipped, so that the number in the message is the real
        // line number in the file.
        number++;
        std::string line = buf;
        size_t hash = line.find('#');
        // Cut before trimming, so that the blanks in front of the # go as well: "c1:7000  # spare"
        // ends up as "c1:7000".
        if (hash != std::string::npos) line.erase(hash);
        // fgets keeps the line end, and a file with CR LF ends may bring a \r too; untrimmed, they
        // would end up in the port text.
        size_t first = line.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r\n");
        std::string word = line.substr(first, last - first + 1);
        Endpoint e;
        if (!parse_endpoint(word, &e)) {
            *error = "--clients " + path + " line " + std::to_string(number) + ": '" + word + "' is not HOST:PORT";
            ok = false;
        } else {
            out->push_back(e);
        }
    }
    // A bad line ends the loop through ok and not by a return, so the file is closed on that path
    // too.
    fclose(f);
    return ok;
}

// The text is a printf format: its two %s take program, and a percent sign added to it has to be
// doubled. The defaults and ranges are written out by hand, so a change in DriveOptions or in the
// checks of parse_drive_options has to be repeated here.
void print_drive_usage(const char* program) {
    printf(
        "Usage: %s --client HOST:PORT [--client HOST:PORT ...] --server HOST:PORT [options]\n"
        "       %s --clients FILE --server HOST:PORT [options]\n"
        "\n"
        "Drives one benchmark run on each client through its control port, all clients\n"
        "at once, each on its own connection: connects to every client, lets each one\n"
        "fetch a file from the web server (with --preflight), sends each the run\n"
        "description (server, generators, times, workload, seed, AUTOADV 0) and INIT,\n"
        "and once every client's load generators wait at the start, sends AUTOADV 1\n"
        "and then DORAMPUP to all clients back to back, so that their runs start\n"
        "together; the phases then advance by the clients' own timers.  While the run\n"
        "goes on it asks every client STATS (QUERY with --quiet and no output file,\n"
        "or when the client does not know STATS) as the heartbeat, prints each phase\n"
        "once every client has reached it and a progress line, fetches RESULTS and\n"
        "the last STATS from each client in RESULT, prints the RESULTS lines, a\n"
        "summary with response-time percentiles, bad operations by cause and the\n"
        "handshake mix, one line per client, and ends each control connection with\n"
        "QUIT.  Client i (from 0, in the order given) gets CLIENTNUM i, the seed\n"
        "N + i and the name drive-i.\n"
        "\n"
        "A client that closes its connection, stays silent for --heartbeat-timeout or\n"
        "does not reach RESULT in time is named and left out; the others go on.\n"
        "\n"
        "The clients:\n"
        "  --client HOST:PORT     control port of a client; repeat for several clients\n"
        "  --clients FILE         the clients listed in FILE, one HOST:PORT a line\n"
        "                         (blank lines and text after # ignored)\n"
        "  --connect-timeout S    longest wait for a connection and greeting (default 10)\n"
        "  --timeout S            longest wait for the reply to one command (default 60)\n"
        "  --heartbeat S          heartbeat interval during the run, seconds (default 0.5)\n"
        "  --heartbeat-timeout S  a client that does not answer the heartbeat within\n"
        "                         S seconds is lost (default 5)\n"
        "  --preflight URL        before INIT each client fetches URL (FETCHURL, plain\n"
        "                         HTTP); a client that cannot is named and the run does\n"
        "                         not start\n"
        "  --preflight-port PORT  the same with http://HOST:PORT/file_set/dir00000/class0_0\n"
        "                         (HOST of --server; the server's plain HTTP port)\n"
        "  --without-failed       run with the clients that got ready; leave out those\n"
        "                         that cannot be reached or fail pre-flight, set-up or\n"
        "                         INIT (the run then ends as partial)\n"
        "  --outlier-share F      flag a client whose operations per second or mean\n"
        "                         response time is more than F away from the clients'\n"
        "                         median, as a share of the median (default 0.25)\n"
        "\n"
        "The run:\n"
        "  --server HOST:PORT     the web server under test, its SSL port\n"
        "  --server-name NAME     SERVER value sent (Host header); default: HOST\n"
        "  --generators N         load generators per client, LOADGEN (default 4)\n"
        "  --rampup S             ramp-up seconds (default 2)\n"
        "  --run S                measured seconds, at least 1 (default 5)\n"
        "  --rampdown S           ramp-down seconds (default 1)\n"
        "  --seed N               SRANDOM of client 0 (default 1)\n"
        "  --http 10|11           HTTP/1.0 or HTTP/1.1 (default 11)\n"
        "  --tls VERSION          ssl3, 1.2 or 1.3 (also tls1.2, tls1.3): TLSPROTO sent\n"
        "                         to every client (default: none, SSL 3.0 with RC4-SHA)\n"
        "  --ciphers LIST         cipher list of TLSPROTO: cipher names for ssl3 and 1.2,\n"
        "                         TLS 1.3 suites for 1.3 (default: the version's own)\n"
        "\n"
        "The workload (WORKLOAD99):\n"
        "  --url-root URL         root of the static files (default https://HOST:PORT)\n"
        "  --post-url URL         target of the POSTs (default https://HOST:PORT/post)\n"
        "  --get-script URL       dynamic GET script (default https://HOST:PORT/get)\n"
        "  --cookie-script URL    cookie GET script (default https://HOST:PORT/cookie)\n"
        "  --cgi-script URL       CGI GET script (default https://HOST:PORT/cgi)\n"
        "  --dirs N               directories of the file set, MAX_DIR (default 10); the\n"
        "                         server must have at least as many\n"
        "  --dynamic F            share of dynamic requests, 0..1 (default 0.3)\n"
        "  --post F               share of POSTs among the dynamic ones (default 0.3)\n"
        "  --cookie F             share of cookie GETs among them (default 0.3)\n"
        "  --cgi F                share of CGI GETs among them (default 0.1); the rest\n"
        "                         are plain dynamic GETs\n"
        "  --keepalive F          share of requests on keep-alive connections (default 0.5)\n"
        "  --requests-per-ka N    requests per keep-alive connection (default 5)\n"
        "  --line-speed BITS      line speed of one emulated user, bits/s (default 1000000)\n"
        "  --speed-limit BITS     operations slower than this count as slow (default 800000)\n"
        "  --expired A,B          expired advertisement windows (default 10,100); the\n"
        "                         server must be given the same\n"
        "  --classes SPEC         NAME:PROB,... summing to 1 (default\n"
        "                         class0:0.35,class1:0.50,class2:0.14,class3:0.01)\n"
        "\n"
        "Output and end:\n"
        "  --quiet                leave out the RESULTS lines and the progress line;\n"
        "                         phases and summary only\n"
        "  --json FILE            write the whole run as one JSON document\n"
        "  --csv FILE             write one row per client, generator and class\n"
        "  --report DIR           write report.html (plots made with gnuplot), run.json\n"
        "                         and the SVG plots into DIR\n"
        "  --terminate            end each client with TERMINATE instead of QUIT\n"
        "  --help                 this text\n"
        "\n"
        "Exit status: 0 after a complete run, the results of every client printed;\n"
        "3 (partial) when the run took place and the results of at least one client\n"
        "are printed but at least one client is missing (named on standard error);\n"
        "1 when no run took place or no client's results arrived: a client could not\n"
        "be reached, failed the pre-flight, refused a command (its reply is printed),\n"
        "closed its connection or did not answer in time; 2 for a bad command line.\n",
        program, program);
}

// Starts from a fresh record and returns at the first error, which leaves *o half filled; use it
// only after a 0. When an option is repeated the last value counts, except for --client and
// --clients, which add up.
int parse_drive_options(int argc, char** argv, DriveOptions* o) {
    *o = DriveOptions();
    // The result is not looked at, so an edit of this list must keep the sum of the shares at 1.
    parse_classes("class0:0.35,class1:0.50,class2:0.14,class3:0.01", &o->classes);
    // getopt_long keeps its position in the global optind; 1 starts the scan after the program
    // name even if it ran before. With opterr at 0 it prints nothing itself, and the default case
    // below reports the error.
    optind = 1;
    opterr = 0;
    bool have_server = false;
    int c;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        // optarg is null for an option declared no_argument, so the cases of those options must
        // not touch a.
        const char* a = optarg;
        switch (c) {
        case OPT_CLIENT: {
            Endpoint e;
            if (!parse_endpoint(a, &e)) return usage_error("bad --client '%s' (HOST:PORT)", a);
            o->clients.push_back(e);
            break;
        }
        case OPT_SERVER:
            if (!parse_endpoint(a, &o->server)) return usage_error("bad --server '%s' (HOST:PORT)", a);
            have_server = true;
            break;
        case OPT_SERVER_NAME:
            if (!one_token(a) || strlen(a) > 255) return usage_error("bad --server-name '%s'", a);
            o->server_name = a;
            break;
        case OPT_GENERATORS:
            if (!to_int(a, 1, 100000, &o->generators)) return usage_error("bad --generators '%s' (1 .. 100000)", a);
            break;
        case OPT_RAMPUP:
            if (!to_int(a, 0, 86400, &o->rampup_s)) return usage_error("bad --rampup '%s' (seconds)", a);
            break;
        case OPT_RUN:
            if (!to_int(a, 1, 86400, &o->run_s)) return usage_error("bad --run '%s' (seconds, at least 1)", a);
            break;
        case OPT_RAMPDOWN:
            if (!to_int(a, 0, 86400, &o->rampdown_s)) return usage_error("bad --rampdown '%s' (seconds)", a);
            break;
        case OPT_SEED:
            // By the help text client i gets the seed N + i. The limit is 2147482646, so the sum
            // still fits an int32_t up to client 1001: 2147482646 + 1001 = 2147483647.
            if (!to_int(a, 1, 2147483646 - 1000, &o->seed)) return usage_error("bad --seed '%s'", a);
            break;
        case OPT_HTTP:
            if (!to_int(a, 10, 11, &o->http_level)) return usage_error("bad --http '%s' (10 or 11)", a);
            break;
        case OPT_TLS:
            // Keeps the protocol's spelling, which tlsproto_line copies as it is: "tls1.3" is
            // stored as TLS1.3. An unknown version comes back empty and has to be refused here,
            // since an empty field means that --tls was not given.
            o->tls_version = tls_version_name(a);
            if (o->tls_version.empty()) return usage_error("bad --tls '%s' (ssl3, 1.2 or 1.3)", a);
            break;
        case OPT_CIPHERS:
            if (!one_token(a) || strlen(a) > 511) return usage_error("bad --ciphers '%s'", a);
            o->ciphers = a;
            break;
        case OPT_URL_ROOT:
        case OPT_POST_URL:
        case OPT_GET_SCRIPT:
        case OPT_COOKIE_SCRIPT:
        case OPT_CGI_SCRIPT: {
            if (!one_token(a)) return usage_error("bad URL '%s'", a);
            // one_token has refused an empty URL, so a field that is still empty after the loop
            // belongs to an option that was not given and gets its default there.
            std::string* field = c == OPT_URL_ROOT      ? &o->url_root
                                 : c == OPT_POST_URL    ? &o->post_url
                                 : c == OPT_GET_SCRIPT  ? &o->get_script
                                 : c == OPT_COOKIE_SCRIPT ? &o->cookie_script
                                                          : &o->cgi_script;
            *field = a;
            break;
        }
        case OPT_DIRS:
            if (!to_int(a, 1, 100000, &o->dirs)) return usage_error("bad --dirs '%s' (1 .. 100000)", a);
            break;
        case OPT_DYNAMIC:
        case OPT_POST:
        case OPT_COOKIE:
        case OPT_CGI:
        case OPT_KEEPALIVE: {
            // The last branch takes whatever the tests before it leave over, so a new label on
            // this case needs a test of its own.
            double* field = c == OPT_DYNAMIC ? &o->dynamic
                            : c == OPT_POST  ? &o->post
                            : c == OPT_COOKIE ? &o->cookie
                            : c == OPT_CGI    ? &o->cgi
                                              : &o->keepalive;
            if (!to_real(a, 0.0, 1.0, field)) return usage_error("bad share '%s' (0 .. 1)", a);
            break;
        }
        case OPT_REQUESTS_PER_KA:
            if (!to_int(a, 0, 1000000, &o->requests_per_ka)) return usage_error("bad --requests-per-ka '%s'", a);
            break;
        case OPT_LINE_SPEED:
            if (!to_real(a, 1.0, 1e12, &o->line_speed_bits)) return usage_error("bad --line-speed '%s' (bits/s)", a);
            break;
        case OPT_SPEED_LIMIT:
            if (!to_real(a, 0.0, 1e12, &o->speed_limit_bits)) return usage_error("bad --speed-limit '%s' (bits/s)", a);
            break;
        case OPT_EXPIRED: {
            int x = 0, y = 0;
            char rest = 0;
            // The %c catches trailing text: "10,100" converts two values, "10,100x" three and "10"
            // one, and only two are accepted. x and y serve the check alone; the record keeps the
            // text, which goes into the WORKLOAD99 line.
            if (sscanf(a, "%d,%d%c", &x, &y, &rest) != 2 || x < 0 || x > 359 || y < 0 || y > 359) {
                return usage_error("bad --expired '%s' (A,B with 0 <= A,B <= 359)", a);
            }
            o->expired = a;
            break;
        }
        case OPT_CLASSES:
            if (!parse_classes(a, &o->classes)) {
                return usage_error("bad --classes '%s' (NAME:PROB,... with the PROBs summing to 1)", a);
            }
            break;
        case OPT_QUIET:
            o->quiet = true;
            break;
        case OPT_TERMINATE:
            o->terminate = true;
            break;
        case OPT_TIMEOUT:
            if (!to_int(a, 1, 86400 * 7, &o->timeout_s)) return usage_error("bad --timeout '%s' (seconds)", a);
            break;
        case OPT_HELP:
            // Help ends the parse at once: later options are not looked at, and a missing --server
            // is not reported.
            print_drive_usage(PROGRAM);
            return 1;
        case OPT_JSON:
        case OPT_CSV:
        case OPT_REPORT: {
            // write_run_outputs takes an empty path as "not asked for", so an empty name would
            // silently produce no output.
            if (!*a) return usage_error("empty file or directory name '%s'", a);
            std::string* field = c == OPT_JSON ? &o->json_path : c == OPT_CSV ? &o->csv_path : &o->report_dir;
            *field = a;
            break;
        }
        case OPT_CLIENTS: {
            std::string error;
            // The message goes in as the argument and not as the format, so a percent sign in the
            // file name does no harm.
            if (!read_clients_file(a, &o->clients, &error)) return usage_error("%s", error.c_str());
            break;
        }
        case OPT_CONNECT_TIMEOUT:
            if (!to_int(a, 1, 86400, &o->connect_timeout_s)) return usage_error("bad --connect-timeout '%s' (seconds)", a);
            break;
        case OPT_HEARTBEAT:
            if (!to_real(a, 0.01, 3600, &o->heartbeat_s)) return usage_error("bad --heartbeat '%s' (seconds)", a);
            break;
        case OPT_HEARTBEAT_TIMEOUT:
            if (!to_real(a, 0.1, 86400, &o->heartbeat_timeout_s)) {
                return usage_error("bad --heartbeat-timeout '%s' (seconds)", a);
            }
            break;
        case OPT_PREFLIGHT:
            if (!one_token(a) || strlen(a) > 200) return usage_error("bad --preflight '%s' (a URL)", a);
            o->preflight_url = a;
            break;
        case OPT_PREFLIGHT_PORT:
            if (!to_int(a, 1, 65535, &o->preflight_port)) return usage_error("bad --preflight-port '%s'", a);
            break;
        case OPT_WITHOUT_FAILED:
            o->without_failed = true;
            break;
        case OPT_OUTLIER_SHARE:
            if (!to_real(a, 0.0, 100.0, &o->outlier_share)) return usage_error("bad --outlier-share '%s'", a);
            break;
        default: {
            // For a long option getopt_long has already moved optind past the refused word, so
            // that word is one back: --foo if it is unknown, or --run if it stands last without
            // its value. The bounds keep the index inside argv.
            const char* word = (optind > 1 && optind - 1 < argc) ? argv[optind - 1] : "?";
            return usage_error("unknown option or missing argument: %s", word);
        }
        }
    }
    // optind now stands at the first word that is not an option. GNU getopt_long moves such words
    // behind the options while it scans, so a stray word between two options is found here too.
    if (optind < argc) return usage_error("unexpected argument '%s'", argv[optind]);
    if (o->clients.empty()) return usage_error("%s", "at least one --client HOST:PORT (or --clients FILE) is needed");
    if (!have_server) return usage_error("%s", "--server HOST:PORT is needed");
    // The defaults made from the server wait until here because --server may come after any other
    // option.
    if (o->server_name.empty()) o->server_name = o->server.host;
    std::string base = "https://" + o->server.host + ":" + std::to_string(o->server.port);
    if (o->url_root.empty()) o->url_root = base;
    if (o->post_url.empty()) o->post_url = base + "/post";
    if (o->get_script.empty()) o->get_script = base + "/get";
    if (o->cookie_script.empty()) o->cookie_script = base + "/cookie";
    if (o->cgi_script.empty()) o->cgi_script = base + "/cgi";
    // A URL from --preflight wins over --preflight-port. Port 0 cannot be given on the command
    // line, so it marks the option as absent; with neither option the URL stays empty.
    if (o->preflight_url.empty() && o->preflight_port > 0) {
        o->preflight_url = "http://" + o->server.host + ":" + std::to_string(o->preflight_port) +
                           "/file_set/dir00000/class0_0";
    }
    return 0;
}

std::string tls_version_name(const std::string& text) {
    std::string t;
    // tolower needs a value in the range of unsigned char; a plain char above 127 can be negative,
    // and passing that is undefined.
    for (char ch : text) t += (char)tolower((unsigned char)ch);
    if (t == "ssl3" || t == "3") return "SSL3";
    if (t == "1.2" || t == "tls1.2") return "TLS1.2";
    if (t == "1.3" || t == "tls1.3") return "TLS1.3";
    return "";
}

// The cipher list is the second field, so it needs a version in front even when only --ciphers was
// given: RC4-SHA alone makes "TLSPROTO SSL3 RC4-SHA", and --tls 1.3 alone makes "TLSPROTO TLS1.3".
std::string tlsproto_line(const DriveOptions& o) {
    if (o.tls_version.empty() && o.ciphers.empty()) return "";
    std::string line = "TLSPROTO " + (o.tls_version.empty() ? std::string("SSL3") : o.tls_version);
    if (!o.ciphers.empty()) line += " " + o.ciphers;
    return line;
}

// Fields count by position, so their order is fixed and an empty URL would move all later fields
// up by one. With the default workload the part after the URLs reads: 10 9 0.3 0.3 0.3 0.1 0.5 5
// 1000000 800000 10,100 class0 0.35 class1 0.5 class2 0.14 class3 0.01.
std::string workload99_line(const DriveOptions& o) {
    std::string line = "WORKLOAD99 " + o.url_root + " " + o.post_url + " " + o.get_script + " " + o.cookie_script +
                       " " + o.cgi_script + " " + std::to_string(o.dirs) + " 9 " + fraction_text(o.dynamic) + " " +
                       fraction_text(o.post) + " " + fraction_text(o.cookie) + " " + fraction_text(o.cgi) + " " +
                       fraction_text(o.keepalive) + " " + std::to_string(o.requests_per_ka) + " " +
                       fraction_text(o.line_speed_bits) + " " + fraction_text(o.speed_limit_bits) + " " + o.expired;
    // Each class adds two fields, so a different number of classes changes only the end of the
    // line.
    for (const WorkloadClassSpec& c : o.classes) line += " " + c.name + " " + fraction_text(c.probability);
    return line;
}
