/*
 * Turns the command line into a ServerConfig. parse_server_options writes the defaults first, lets
 * getopt_long overwrite them one option at a time, then checks what concerns two options together
 * and derives the expired ranges from the final pair. Values are checked for range or length as
 * they are read, and the first bad one ends the parse through usage_error, leaving the
 * configuration partly filled. The scan runs on getopt's global variables, so it must not run on
 * two threads at once.
 */
#include "ws_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include "tool_common.h"

namespace {

// The codes start at 1000, above any character, so none can be mistaken for the '?' that
// getopt_long returns for an error. Each one ties a row of kOptions to its case in the switch.
enum {
    OPT_PORT = 1000, OPT_HTTP_PORT, OPT_BIND, OPT_DIRS, OPT_EXPIRED, OPT_THREADS, OPT_ACCESS_LOG,
    OPT_STATS_FILE, OPT_FAULT, OPT_DELAY, OPT_TRICKLE, OPT_IDLE, OPT_CERT, OPT_KEY, OPT_KEY_BITS,
    OPT_SEED, OPT_TLS, OPT_CIPHERS, OPT_CIPHERSUITES, OPT_HELP, OPT_REPLY_LOG, OPT_HOLD_AFTER, OPT_WRITE_FILE_SET
};

// The null flag pointers make getopt_long return the code instead of storing it, and
// required_argument guarantees a non-null optarg in the option's case. The zero row must stay
// last, since no length is passed. getopt_long also takes unambiguous abbreviations, such as --thr
// for --threads, so a new name can make a shortened one in somebody's script ambiguous.
const struct option kOptions[] = {
    {"port", required_argument, nullptr, OPT_PORT},
    {"http-port", required_argument, nullptr, OPT_HTTP_PORT},
    {"bind", required_argument, nullptr, OPT_BIND},
    {"dirs", required_argument, nullptr, OPT_DIRS},
    {"expired", required_argument, nullptr, OPT_EXPIRED},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"access-log", required_argument, nullptr, OPT_ACCESS_LOG},
    {"stats-file", required_argument, nullptr, OPT_STATS_FILE},
    {"fault", required_argument, nullptr, OPT_FAULT},
    {"delay-ms", required_argument, nullptr, OPT_DELAY},
    {"trickle", required_argument, nullptr, OPT_TRICKLE},
    {"idle-timeout", required_argument, nullptr, OPT_IDLE},
    {"cert", required_argument, nullptr, OPT_CERT},
    {"key", required_argument, nullptr, OPT_KEY},
    {"key-bits", required_argument, nullptr, OPT_KEY_BITS},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"tls", required_argument, nullptr, OPT_TLS},
    {"ciphers", required_argument, nullptr, OPT_CIPHERS},
    {"ciphersuites", required_argument, nullptr, OPT_CIPHERSUITES},
    {"write-file-set", required_argument, nullptr, OPT_WRITE_FILE_SET},
    {"help", no_argument, nullptr, OPT_HELP},
    {"reply-log", required_argument, nullptr, OPT_REPLY_LOG},
    {"hold-after", required_argument, nullptr, OPT_HOLD_AFTER},
    {nullptr, 0, nullptr, 0},
};

using tool::to_int;
using tool::usage_error;

// Copies src with its terminating NUL, or returns false and leaves dst untouched. Empty text is
// refused because an empty field stands for an option not given; the longest text that fits has
// cap - 1 characters.
bool copy_text(char* dst, size_t cap, const char* src) {
    size_t n = strlen(src);
    if (n == 0 || n >= cap) return false;
    memcpy(dst, src, n + 1);
    return true;
}

}  // namespace

// Returns the union of the WS_TLS_ bits, or 0 for a null or empty list or an unknown item. Case
// and repeats do not matter: "TLS1.2,ssl3,tls1.2" gives WS_TLS_1_2 | WS_TLS_SSL3. Spaces are not
// skipped, so "ssl3, tls1.2" is refused.
int32_t parse_tls_versions(const char* list) {
    int32_t bits = 0;
    const char* p = list ? list : "";
    if (!*p) return 0;
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        int32_t bit = 0;
        // An item ends at its comma, not at a NUL, so its length is compared as well; the prefix
        // alone would take "ssl3x" for ssl3.
        if (n == 4 && strncasecmp(p, "ssl3", 4) == 0) bit = WS_TLS_SSL3;
        if (n == 6 && strncasecmp(p, "tls1.2", 6) == 0) bit = WS_TLS_1_2;
        if (n == 6 && strncasecmp(p, "tls1.3", 6) == 0) bit = WS_TLS_1_3;
        // An empty item matches no name, so a leading, doubled or trailing comma makes the whole
        // list invalid.
        if (!bit) return 0;
        bits |= bit;
        if (!comma) return bits;
        p = comma + 1;
    }
}

// The text is a printf format with one %s, so a percent sign added to it must be doubled. Defaults
// and limits are spelled out by hand: a change to them in parse_server_options needs the same
// change here.
void print_server_usage(const char* program) {
    printf(
        "Usage: %s --port P [options]\n"
        "Serves the benchmark file set over SSL 3.0 (cipher RC4-SHA), in the foreground,\n"
        "until SIGINT or SIGTERM.  Prints \"listening on PORT\" when ready.\n"
        "With --tls it speaks TLS 1.2 and/or TLS 1.3 as well or instead.\n"
        "\n"
        "  --port P            SSL port (default 8443); 0 picks a free port\n"
        "  --http-port Q       also serve plain HTTP on port Q (0 picks a free port)\n"
        "  --bind ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
        "  --dirs N            directories file_set/dir00000 .. dir(N-1) (default 1000,\n"
        "                      at most 100000)\n"
        "  --expired A,B       expired advertisement windows, the same A,B as the client's\n"
        "                      expired list (default 10,100; 0 <= A,B <= 359)\n"
        "  --threads T         event-loop threads (default: one per processor)\n"
        "  --access-log FILE   append every request to FILE: a line\n"
        "                      \"=== request N conn C tls T bytes L version V cipher S\n"
        "                      resumed R sni H\" (the connection's protocol, cipher,\n"
        "                      whether its handshake resumed a session, and the server\n"
        "                      name the client sent; \"-\" for what is missing), the L\n"
        "                      bytes of the request as received (head and body), and a\n"
        "                      newline\n"
        "  --stats-file FILE   write the counters to FILE at exit and on SIGUSR1\n"
        "  --reply-log FILE    append a line \"=== reply N conn C status S bytes B\" to FILE\n"
        "                      for every reply written whole: N is the access log's\n"
        "                      number of its request, B the HTTP bytes of the reply\n"
        "  --hold-after N      answer the first N requests; every later one is logged\n"
        "                      and held unanswered until the server gets SIGUSR2, which\n"
        "                      answers all requests held at that moment\n"
        "  --fault SPEC        inject a fault; SPEC is NAME (every applicable request),\n"
        "                      NAME:every=N (every Nth applicable request) or\n"
        "                      NAME:rate=P (applicable requests with chance P);\n"
        "                      may be given many times.  A request may also ask for\n"
        "                      faults itself with a marker \"fault=NAME[,NAME...]\" in its\n"
        "                      URL (e.g. a URL root ending in /fault=short) or form data.\n"
        "  --delay-ms MS       wait MS milliseconds before every reply\n"
        "  --trickle B,MS      the trickle fault sends B bytes every MS milliseconds\n"
        "                      (default 1460,50)\n"
        "  --idle-timeout S    close connections idle for S seconds (default 120)\n"
        "  --cert FILE --key FILE\n"
        "                      PEM certificate and key to use; by default a self-signed\n"
        "                      RSA certificate is made at start-up\n"
        "  --key-bits N        size of the key made at start-up (default 2048)\n"
        "  --seed N            seed of the advertisement and fault-rate draws (default 1)\n"
        "  --tls VERSIONS      protocol versions on the SSL port: a comma list of ssl3,\n"
        "                      tls1.2, tls1.3 (default ssl3)\n"
        "  --ciphers LIST      SSL 3.0 / TLS 1.2 cipher list (default RC4-SHA with ssl3\n"
        "                      alone, RC4-SHA:HIGH:!aNULL:!eNULL with ssl3 and a TLS\n"
        "                      version, OpenSSL's default set without ssl3)\n"
        "  --ciphersuites LIST TLS 1.3 suites (default OpenSSL's)\n"
        "  --write-file-set DIR  write the static files of --dirs directories to\n"
        "                      DIR/file_set/... (for another web server to serve) and end\n"
        "  --help              this text\n"
        "\n"
        "Faults (each applies only to the replies named):\n"
        "  size_line        file replies: wrong size in the size line\n"
        "  path             file replies: wrong path in the size line\n"
        "  signature        file replies: wrong byte at the last 4,096 offset of the file\n"
        "  short            file replies: half of the file after the size line is left\n"
        "                   out (Content-Length fits what is sent)\n"
        "  long             file replies: 100 bytes more than the file\n"
        "  no_my_cookie     POST: no my_cookie\n"
        "  bad_my_cookie    POST: my_cookie of the next user number\n"
        "  no_found_cookie  cookie GET: no found_cookie\n"
        "  ad_id_range      cookie GET: Ad_id=361\n"
        "  ad_weight_range  cookie GET: Ad_weight=76\n"
        "  expired_flag     cookie GET: an advertisement with the wrong Expired flag\n"
        "  conn_close       file replies: \"Connection: close\", then the server closes\n"
        "  close_early      a request on a kept connection (not its first): the server\n"
        "                   closes the connection without answering\n"
        "  continue         file replies: \"100 Continue\" before the reply\n"
        "  not_found        file replies: 404 instead\n"
        "  no_length        file replies: no Content-Length; the server closes after\n"
        "                   the body\n"
        "  trickle          file replies: sent slowly (see --trickle)\n"
        "  reset            file replies: half the body, then a TCP reset\n"
        "\n"
        "URLs: static files /[ROOT/]file_set/dirNNNNN/classC_F; dynamic pages\n"
        "/SCRIPT?[TEXT]/file_set/dirNNNNN/classC_F (a GET carrying the client's\n"
        "Cookie: my_cookie=... gets a found_cookie); POST /SCRIPT with the form data\n"
        "urlroot=...&dir=NNNNN&class=C&num=F&client=U (answered with my_cookie); / is\n"
        "a small index page.\n",
        program);
}

// Returns 0 to go on, 1 after --help, or the value of usage_error. A repeated option replaces its
// earlier value, while each --fault is parsed into the same rule set. --help acts when it is
// reached: a bad option before it is reported instead, one after it is not seen.
int parse_server_options(int argc, char** argv, ServerConfig* cfg) {
    const char* program = "kestrane-webserver";
    memset(cfg->bind_address, 0, sizeof cfg->bind_address);
    strcpy(cfg->bind_address, "127.0.0.1");
    cfg->port = 8443;
    // Outside the range the option accepts, because 0 already asks for a free port.
    cfg->http_port = -1;
    cfg->dirs = 1000;
    cfg->expired_a = 10;
    cfg->expired_b = 100;
    // sysconf returns -1 when it cannot tell, which becomes one thread. The cap matches the limit
    // of --threads: 8 processors give 8 threads, 300 give 256.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    cfg->threads = cpus > 0 ? (int32_t)(cpus > 256 ? 256 : cpus) : 1;
    cfg->delay_ms = 0;
    cfg->trickle_bytes = 1460;
    cfg->trickle_ms = 50;
    cfg->idle_timeout_s = 120;
    cfg->key_bits = 2048;
    cfg->seed = 1;
    // The first byte alone tells whether a name was given, both in main and in the certificate
    // check below.
    cfg->access_log[0] = cfg->stats_file[0] = cfg->cert_file[0] = cfg->key_file[0] = '\0';
    // Must come before the loop, which parses each --fault into this set.
    cfg->faults.count = 0;
    cfg->tls_versions = WS_TLS_SSL3;
    cfg->ciphers[0] = cfg->ciphersuites[0] = cfg->write_file_set[0] = '\0';
    cfg->reply_log[0] = '\0';
    // -1 keeps an absent option apart from --hold-after 0, which holds every request.
    cfg->hold_after = -1;

    // getopt_long keeps its place in globals: optind = 1 starts at the first argument even after
    // an earlier scan, and opterr = 0 silences its own messages, since the default case words the
    // error.
    optind = 1;
    opterr = 0;
    int c;
    char err[256];
    // With no short options listed, something like -p comes back as '?' and ends in the default
    // case.
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (c) {
        case OPT_PORT:
            if (!to_int(optarg, 0, 65535, &cfg->port)) return usage_error(program, "bad --port '%s'", optarg);
            break;
        case OPT_HTTP_PORT:
            if (!to_int(optarg, 0, 65535, &cfg->http_port))
                return usage_error(program, "bad --http-port '%s'", optarg);
            break;
        case OPT_BIND: {
            in_addr a;
            // The length test protects the strcpy below. inet_pton takes four decimal parts only,
            // so "localhost" and "127.1" are refused; the parsed address is dropped and the text
            // kept.
            if (strlen(optarg) >= sizeof cfg->bind_address || inet_pton(AF_INET, optarg, &a) != 1)
                return usage_error(program, "bad --bind '%s' (an IPv4 address)", optarg);
            strcpy(cfg->bind_address, optarg);
            break;
        }
        case OPT_DIRS:
            // At the limit of 100000 the last directory is dir99999, the largest number that five
            // digits hold.
            if (!to_int(optarg, 1, WS_MAX_DIRS, &cfg->dirs))
                return usage_error(program, "bad --dirs '%s' (1 .. 100000)", optarg);
            break;
        case OPT_EXPIRED: {
            const char* comma = strchr(optarg, ',');
            char first[32];
            // first keeps one byte for the NUL, so at most 31 characters may stand before the
            // comma.
            if (!comma || (size_t)(comma - optarg) >= sizeof first)
                return usage_error(program, "bad --expired '%s' (A,B)", optarg);
            // The first number is copied out to get a terminated string without writing into argv.
            // For "10,100" the comma is at offset 2: first becomes "10" and comma + 1 points at
            // "100".
            memcpy(first, optarg, (size_t)(comma - optarg));
            first[comma - optarg] = '\0';
            // Only the range is checked, not the order: A may be greater than B, and
            // make_expired_ranges gets the pair as given.
            if (!to_int(first, 0, WS_AD_COUNT - 1, &cfg->expired_a) ||
                !to_int(comma + 1, 0, WS_AD_COUNT - 1, &cfg->expired_b))
                return usage_error(program, "bad --expired '%s' (A,B with 0 <= A,B <= 359)", optarg);
            break;
        }
        case OPT_THREADS:
            // The count may exceed the processors. It must be at least 1, since main starts one
            // server thread and allocates one counter block for each.
            if (!to_int(optarg, 1, 256, &cfg->threads))
                return usage_error(program, "bad --threads '%s' (1 .. 256)", optarg);
            break;
        case OPT_ACCESS_LOG:
            // Only the name is kept; main opens the file later, so a path that cannot be opened is
            // reported there and not as a usage error.
            if (!copy_text(cfg->access_log, sizeof cfg->access_log, optarg))
                return usage_error(program, "bad --access-log '%s'", optarg);
            break;
        case OPT_STATS_FILE:
            // main writes the counters to this name with ".tmp" appended and renames the result
            // over it, so the directory must allow new files.
            if (!copy_text(cfg->stats_file, sizeof cfg->stats_file, optarg))
                return usage_error(program, "bad --stats-file '%s'", optarg);
            break;
        case OPT_FAULT:
            // The message goes through "%s" because it may hold text of the user's, in which a
            // percent sign must not act as a format.
            if (!fault_rule_parse(&cfg->faults, optarg, err, sizeof err)) return usage_error(program, "%s", err);
            break;
        case OPT_DELAY:
            // The upper limit is one hour.
            if (!to_int(optarg, 0, 3600000, &cfg->delay_ms))
                return usage_error(program, "bad --delay-ms '%s'", optarg);
            break;
        case OPT_TRICKLE: {
            const char* comma = strchr(optarg, ',');
            char first[32];
            // Split as for --expired: "1460,50" gives first "1460" and leaves "50" behind the
            // comma.
            if (!comma || (size_t)(comma - optarg) >= sizeof first)
                return usage_error(program, "bad --trickle '%s' (BYTES,MS)", optarg);
            memcpy(first, optarg, (size_t)(comma - optarg));
            first[comma - optarg] = '\0';
            // Neither number may be 0: steps of no bytes would never reach the end of a reply. The
            // default of 1460 bytes every 50 ms comes to at most 29,200 bytes a second.
            if (!to_int(first, 1, 16384, &cfg->trickle_bytes) || !to_int(comma + 1, 1, 60000, &cfg->trickle_ms))
                return usage_error(program, "bad --trickle '%s' (1..16384 bytes, 1..60000 ms)", optarg);
            break;
        }
        case OPT_IDLE:
            // From one second to one day.
            if (!to_int(optarg, 1, 86400, &cfg->idle_timeout_s))
                return usage_error(program, "bad --idle-timeout '%s'", optarg);
            break;
        case OPT_CERT:
            // Whether --key was given too is checked after the loop, so the two may come in either
            // order.
            if (!copy_text(cfg->cert_file, sizeof cfg->cert_file, optarg))
                return usage_error(program, "bad --cert '%s'", optarg);
            break;
        case OPT_KEY:
            if (!copy_text(cfg->key_file, sizeof cfg->key_file, optarg))
                return usage_error(program, "bad --key '%s'", optarg);
            break;
        case OPT_KEY_BITS:
            if (!to_int(optarg, 512, 8192, &cfg->key_bits))
                return usage_error(program, "bad --key-bits '%s' (512 .. 8192)", optarg);
            break;
        // The seed uses all 64 bits, more than an int holds, so strtoull is called directly.
        case OPT_SEED: {
            char* end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(optarg, &end, 10);
            // strtoull reports overflow through errno alone, which is why it is cleared first:
            // 18446744073709551615 passes, one more fails. end == optarg catches text without
            // digits, *end catches a tail as in "12x", and a leading minus is refused because
            // strtoull would wrap -1 to the largest value.
            if (errno != 0 || *end != '\0' || end == optarg || optarg[0] == '-')
                return usage_error(program, "bad --seed '%s'", optarg);
            cfg->seed = (uint64_t)v;
            break;
        }
        case OPT_TLS:
            // The list replaces the default instead of adding to it: --tls tls1.3 turns SSL 3.0
            // off unless ssl3 is listed as well.
            cfg->tls_versions = parse_tls_versions(optarg);
            if (!cfg->tls_versions)
                return usage_error(program, "bad --tls '%s' (a comma list of ssl3, tls1.2, tls1.3)", optarg);
            break;
        case OPT_CIPHERS:
            // Only emptiness and length are checked; the cipher names are not looked at during
            // parsing.
            if (!copy_text(cfg->ciphers, sizeof cfg->ciphers, optarg))
                return usage_error(program, "bad --ciphers '%s'", optarg);
            break;
        case OPT_CIPHERSUITES:
            // Kept apart from --ciphers because OpenSSL sets the TLS 1.3 suites through a call of
            // their own.
            if (!copy_text(cfg->ciphersuites, sizeof cfg->ciphersuites, optarg))
                return usage_error(program, "bad --ciphersuites '%s'", optarg);
            break;
        case OPT_REPLY_LOG:
            if (!copy_text(cfg->reply_log, sizeof cfg->reply_log, optarg))
                return usage_error(program, "bad --reply-log '%s'", optarg);
            break;
        case OPT_HOLD_AFTER:
            // With 3, the first three requests are answered and the fourth is the first one held.
            if (!to_int(optarg, 0, INT_MAX, &cfg->hold_after))
                return usage_error(program, "bad --hold-after '%s'", optarg);
            break;
        case OPT_WRITE_FILE_SET:
            // When this is set, main writes the files and ends before it makes a certificate or
            // opens a port. The writing waits for the whole command line, so --dirs may follow.
            if (!copy_text(cfg->write_file_set, sizeof cfg->write_file_set, optarg))
                return usage_error(program, "bad --write-file-set '%s'", optarg);
            break;
        case OPT_HELP:
            print_server_usage(argv[0]);
            // main turns this 1 into exit status 0.
            return 1;
        default: {
            // After a bad long option optind stands one past it, so a final "--port" without its
            // value is named itself. The bounds keep the index inside argv.
            const char* bad = (optind > 0 && optind <= argc) ? argv[optind - 1] : "?";
            return usage_error(program, "unknown or incomplete option '%s'", bad);
        }
        }
    }
    // GNU getopt_long moves plain arguments behind the options, so the first one is at optind when
    // the loop ends, wherever it was typed.
    if (optind < argc) return usage_error(program, "unexpected argument '%s'", argv[optind]);
    // Each side is true when its name was given, so the comparison holds when exactly one of them
    // was.
    if ((cfg->cert_file[0] != '\0') != (cfg->key_file[0] != '\0'))
        return usage_error(program, "%s", "--cert and --key go together");
    // Done last because --expired may stand anywhere; before the loop the ranges would be those of
    // the default 10,100.
    cfg->expired = make_expired_ranges(cfg->expired_a, cfg->expired_b);
    return 0;
}
