// The workload of a control connection and the commands that define it
// (WORKLOAD99, WORKLOAD, LOAD); register_load_handlers lives here.
#pragma once

#include <cstdint>

struct ClientState;
struct CommandTokens;
struct UrlDirectory;

constexpr int32_t MAX_CLASSES = 100;

struct WorkloadClass {
    char* name;
    int32_t index;
    double probability;
    double cumulative;       // workload file only
    int32_t operation;       // workload file only: 1 GET, 2 HEAD, 3 POST
    int32_t access_speed;    // workload file only: bytes/s, -1 "Inf"
    int32_t validate;        // workload file only
    int32_t url_info_type;   // workload file only: 0 EXPLICIT_URL, 1 MULTIDIR_URL
    char* url;               // workload file only
    int32_t num_dirs;        // workload file only
    int32_t size_range[3];   // workload file only
    UrlDirectory* dirs;      // workload file only, owned
};

struct Workload {
    double dynamic_fraction;
    double post_fraction;
    double cookie_fraction;
    double cgi_fraction;
    int32_t max_file;
    int32_t max_dir;
    int32_t expired_low[3];
    int32_t expired_high[3];
    char* dynamic_url;
    char* dyn_get_script_url;
    char* dyn_cookie_script_url;
    char* dyn_cgi_script_url;
    char* url_root;
    int32_t num_classes;
    double load_value;
    int32_t requests_per_keepalive;
    double pct_keepalive;
    double user_line_speed;    // bytes per second
    double user_speed_limit;   // bytes per second
    WorkloadClass* classes[MAX_CLASSES];
};

int32_t parse_user_workload99(CommandTokens* tokens, ClientState* cs);
int32_t parse_workload(CommandTokens* tokens, ClientState* cs);
int32_t parse_load(CommandTokens* tokens, ClientState* cs);

// Releases the strings and classes of a workload (connection teardown).
void workload_release(Workload* load);

// Whether a deck can be made of the workload's classes: 1, or 2 after the
// numbered refusal written to the connection's output (431: more classes
// than the four that have a file size; 432: probabilities that leave the
// deck empty).  The workload commands refuse such a workload; INIT may ask
// the same of the connection's workload.
int32_t workload_check_classes(ClientState* cs, const Workload* load);
