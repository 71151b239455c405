// The command line, the work directory, the SSL client context and the
// control server's start-up and run, which both process modes use.
#include "client.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "HT.h"
#include "HTTls.h"
#include "getopt.h"
#include "service_eventlog.h"
#include "util.h"

// Fills the process configuration from the command line, prepares the one SSL client context and
// carries the control server from its work directory to its end. parse_options sets defaults
// first, then applies the options, then works out the port, directory and idle limit that were not
// given. run_control_server takes that record through steps that each need the one before, and its
// return value names the step that stopped it. release_control_server gives back the directory
// name and the socket kept in the record.
ClientConfig* g_config = nullptr;

// The only seed material the program supplies to OpenSSL's generator.
static const char RAND_SEED_TEXT[65] = "Kestrane client: fixed seed text for the SSL library generator..";

int init_ssl_client_context() {
    if (ssl_client_ctx) return 0;  // one context per process
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // RC4 lives in the legacy provider; both are built into libcrypto.a.
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider by name turns off OpenSSL's automatic loading of the default one, so
    // without this line only the legacy algorithms would be found.
    OSSL_PROVIDER_load(nullptr, "default");
    RAND_seed(RAND_SEED_TEXT, 64);
    if (!ssl_error_bio) ssl_error_bio = BIO_new_fp(stderr, BIO_NOCLOSE);
    const SSL_METHOD* method = SSLv3_client_method();
    SSL_load_error_strings();
    ssl_client_ctx = method ? SSL_CTX_new(method) : nullptr;
    if (ssl_client_ctx) {
        // Level 0 so that any SSL 3.0 server (SHA-1/MD5 signatures, small
        // keys) can be talked to.
        SSL_CTX_set_security_level(ssl_client_ctx, 0);
        HT_tls_context_lean(ssl_client_ctx);
    }
    // "RC4-SHA" and nothing else: the TLS 1.3 suites, which this library
    // keeps in a list of their own, are cleared as well.
    if (!ssl_client_ctx || !SSL_CTX_set_cipher_list(ssl_client_ctx, "RC4-SHA") ||
        !SSL_CTX_set_ciphersuites(ssl_client_ctx, "")) {
        // A context that could not be made also ends here: the pointer is tested first, so neither
        // cipher call ever receives a null context.
        ERR_print_errors(ssl_error_bio);
        return 1;
    }
    return 0;
}

// Returns in service mode but exits with status 1 in console mode, so callers still need their own
// error return. The mode comes from g_config, and a null g_config counts as console.
void usage(const char* program_name) {
    if (g_config && g_config->run_as_service) {
        AddToMessageLog(EVENTLOG_ERROR_TYPE, "Invalid command line parameters.\n");
        return;
    }
    printf("Usage: %s [options]\n", program_name);
    printf("       -h    #   this help screen\n");
    printf("       -D    #   debugging level\n");
    printf("       -g    #   logical IP address to listen to (test traffic)\n");
    printf("       -C    #   logical IP address to listen to (control port)\n");
    printf("       -p    #   control port to listen on\n");
    printf("       -i        use to indicate client is being run out of inetd\n");
    printf("       -t    #   daemon idle timeout (set larger than anticipated run)\n");
    printf("       -c        start a control session on stdin\n");
    printf("       -z install|start|stop|remove actions for the Kestrane client service\n");
    printf("       -Z    #   run the client but not as a Win32 system service\n");
    printf("       -d        start in background as a daemon\n");
    printf("       -w   dir  work directory\n");
    printf("       -s    #   Deck size\n");
    printf("       -S    #   Deck cache size\n");
    fflush(stdout);
    exit(1);
}

static char* copy_text(const char* text) {
    char* copy = strdup(text);
    if (!copy) fatal_printf("Error allocating %d bytes\n", (int)strlen(text) + 1);
    return copy;
}

// Frees the old work_dir before clearing the record, so the record must come in zeroed or from an
// earlier parse, never uninitialised. Returns 0, or 1 when the options are refused or service mode
// cannot read the current directory.
int parse_options(int argc, char** argv, ClientConfig* config) {
    free(config->work_dir);
    memset(config, 0, sizeof *config);
    // Minus one marks port and idle limit as not given. For the socket it means none: the zero
    // left by memset would be descriptor 0, which release_control_server would close.
    config->control_port = -1;
    config->idle_timeout = -1;
    config->control_socket = -1;
    config->deck_size = 100;
    config->deck_cache_size = 10;
    strcpy(config->bind_addr, "INADDR_ANY");
    strcpy(config->control_addr, "INADDR_ANY");
    // Service mode is the default, and the last of -d, -Z and -z decides: "-Z -d" ends in service
    // mode, "-d -Z" in console mode.
    config->run_as_service = 1;
    config->service_actions = 0;

    int c;
    while ((c = kestrane::getopt(argc, argv, "z:Zcdw:it:p:D:hs:S:g:C:")) != -1) {
        switch (c) {
        case 'D':
            config->debug_level = atoi(kestrane::optarg);
            // Takes effect at once, so the address lines logged for -g and -C follow this mask
            // only when -D stands before them.
            g_log_mask = (uint32_t)config->debug_level;
            break;
        case 'p': config->control_port = atoi(kestrane::optarg); break;
        case 'i': config->inetd = 1; break;
        case 't': {
            // Seconds to milliseconds without overflowing: a huge value
            // means "longer than any run", not a negative time-out.
            int64_t ms = (int64_t)atoi(kestrane::optarg) * 1000;
            // For example, -t 3000000 gives 3,000,000,000 ms and is cut to 2,147,483,647, about 24
            // days.
            if (ms > INT32_MAX) ms = INT32_MAX;
            if (ms < INT32_MIN) ms = INT32_MIN;
            config->idle_timeout = (int32_t)ms;
            break;
        }
        case 'c': config->stdin_session = 1; break;
        case 'd': config->run_as_service = 1; break;
        case 'Z': config->run_as_service = 0; break;
        case 'z': {
            const char* w = kestrane::optarg;
            uint32_t action = 0;
            // The values are bits, so "installstart" is 1 + 2 = 3; a word that matches nothing
            // leaves 0 and is refused below.
            if (strcasecmp(w, "install") == 0) action = 1;
            else if (strcasecmp(w, "start") == 0) action = 2;
            else if (strcasecmp(w, "installstart") == 0) action = 3;
            else if (strcasecmp(w, "stop") == 0) action = 4;
            else if (strcasecmp(w, "remove") == 0) action = 8;
            if (!action) {
                usage(argv[0]);
                return 1;
            }
            config->service_actions = action;
            config->run_as_service = 0;
            break;
        }
        case 'w':
            // A repeated -w replaces the earlier directory, whose copy is owned here.
            free(config->work_dir);
            config->work_dir = copy_text(kestrane::optarg);
            break;
        case 's': config->deck_size = atoi(kestrane::optarg); break;
        case 'S': config->deck_cache_size = atoi(kestrane::optarg); break;
        case 'g':
        case 'C': {
            const char* text = kestrane::optarg;
            if (strlen(text) > 15) {
                printf("Error: ipaddress parameter bad: %s \n", text);
                fflush(stdout);
                usage(argv[0]);
                return 1;
            }
            if (c == 'g') {
                strcpy(config->bind_addr, text);
                log_printf(LOG_INFO, "INFO: using bind_addr    '%s'\n", config->bind_addr);
            } else {
                strcpy(config->control_addr, text);
                log_printf(LOG_INFO, "INFO: using control_addr '%s'\n", config->control_addr);
            }
            break;
        }
        case 'h':
        case '?':
        default:
            usage(argv[0]);
            return 1;
        }
    }
    // A deck or cache below one entry would leave the load generators
    // without requests.
    if (config->deck_size < 1 || config->deck_cache_size < 1) {
        usage(argv[0]);
        return 1;
    }

    // Zero, a negative number or text that atoi reads as 0 counts as not given. The services entry
    // holds its port in network byte order, hence ntohs.
    if (config->control_port <= 0) {
        struct servent* entry = getservbyname("kestrane", "tcp");
        config->control_port = entry ? ntohs((uint16_t)entry->s_port) : 2222;
    }

    if (!config->work_dir) {
        // The system's own path limit (the 260 bytes of other systems would
        // refuse ordinary deep directories here).
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            if (config->run_as_service) return 1;
            int e = errno;
            fatal_printf("Error in getcwd: %s(%d)\n", strerror(e), e);
        }
        // Joined with '/': a backslash would make "work" part of the name
        // of a sibling instead of a sub-directory.
        char joined[PATH_MAX + 8];
        snprintf(joined, sizeof joined, "%s/%s", cwd, "work");
        config->work_dir = copy_text(joined);
    }

    // Only a negative limit is replaced: "-i -t 10" keeps 10000, and "-i -t 0" keeps 0, which the
    // control loop takes as no idle limit.
    if (config->inetd && config->idle_timeout < 0) {
        config->idle_timeout = 300;  // milliseconds, not seconds
    }
    return 0;
}

// Moves the whole process into the work directory, so relative paths used later resolve there. A
// second call with a relative work_dir would look for it inside itself.
int init_work_dir(ClientConfig* config) {
    errno = 0;
    if (mkdir(config->work_dir, 0755) != 0 && errno != EEXIST && errno != 0) {
        int e = errno;
        fatal_printf("Can't Initialize Working Directory '%s': %s(%d)\n", config->work_dir, strerror(e), e);
    }
    // An existing name passes the mkdir test even when it is a plain file; this step is what
    // catches that case.
    if (chdir(config->work_dir) != 0) {
        int e = errno;
        fatal_printf("Can't chdir to Working Directory '%s': %s(%d)\n", config->work_dir, strerror(e), e);
    }
    ThreadContext* tc = thread_context();
    if (tc->log_file) {
        fclose(tc->log_file);
        tc->log_file = nullptr;
    }
    // The relative name puts the log in the work directory, so the chdir must come first. Mode
    // "w+" empties a log left by an earlier run.
    FILE* f = fopen("log", "w+");
    if (!f) {
        int e = errno;
        fatal_printf("Can't open log file '%s'!: %s(%d)\n", "log", strerror(e), e);
    }
    tc->log_file = f;
    return 0;
}

// ready runs when the port is already open but before any connection is accepted, so managers that
// connect meanwhile wait in the listen queue. After any failed step the caller still has to call
// release_control_server.
int run_control_server(ClientConfig* config, bool (*ready)(void* context), void* context) {
    if (init_work_dir(config) != 0) return SERVER_WORK_DIR;
    if (open_control_port(config) != 0) return SERVER_CONTROL_PORT;
    if (ready && !ready(context)) return SERVER_NOT_READY;
    if (HandleControlActivity(config) != 0) return SERVER_LOOP;
    return SERVER_DONE;
}

void release_control_server(ClientConfig* config) {
    free(config->work_dir);
    config->work_dir = nullptr;
    // Descriptor 0 is a valid socket here, the one handed over under -i, so the test includes
    // zero.
    if (config->control_socket >= 0) {
        close(config->control_socket);
        config->control_socket = -1;
    }
}
