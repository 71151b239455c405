// A connection's workload with its classes, and the workload file read by the
// WORKLOAD command.
#pragma once

#include <cstdint>

struct ClientState;

struct UrlName {
    char* name;
    int32_t chosen;
};

struct PoissonSlot {
    int32_t weight;   // cumulative weight of the slot's bucket
    int32_t index;    // name index
};

struct UrlDirectory {
    char* base_url;
    int32_t number_low;
    int32_t number_high;
    UrlName* names;
    int32_t name_count;
    double access_fraction;
    int32_t access_type;      // 0 UNIFORM, 1 POISSON
    int32_t* uniform_list;
    int32_t uniform_count;
    PoissonSlot* poisson_list;
    int32_t poisson_per_bucket;
    int32_t poisson_buckets;
    int32_t poisson_total;
    int32_t poisson_count;
    int32_t line;            // line of its Base URL (for the messages)
    int32_t fraction_line;   // line of its Access Fraction, 0: none
};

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

// Releases the strings and classes of a workload (connection teardown).
void workload_release(Workload* load);

// Whether a deck can be made of the workload's classes: 1, or 2 after the
// numbered refusal written to the connection's output (431: more classes
// than the four that have a file size; 432: probabilities that leave the
// deck empty).  The workload commands refuse such a workload; INIT may ask
// the same of the connection's workload.
int32_t workload_check_classes(ClientState* cs, const Workload* load);

int32_t load_workload_file(ClientState* cs, const char* file_name);
// Reads the file into a workload whose class table is empty (the WORKLOAD
// command reads into a scratch workload and then swaps the classes in).
int32_t workload_file_init(Workload* workload, const char* file_name);
// Puts the MAX_CLASSES entries of `classes` (num_classes of them in use) in
// place of the workload's class table and hands the old table to `old` (of
// MAX_CLASSES entries).  A running deck reads the table under the
// connection's state_mutex: the caller holds it, and releases the old
// classes after it has let it go (workload_release_class_table).
void workload_swap_classes(Workload* workload, WorkloadClass* const* classes, int32_t num_classes,
                           WorkloadClass** old);
// Releases the MAX_CLASSES class records of a table (none: nothing).
void workload_release_class_table(WorkloadClass** classes);
// Releases every class of the workload and clears the table.
void workload_release_classes(Workload* workload);
// Releases one class record with its name, URL and directories (none: nothing).
void workload_class_release(WorkloadClass* c);
// Builds the names and access lists of every MULTIDIR_URL class in use; 1,
// or 2 after the numbered error line.
int32_t workload_build_directories(Workload* workload);
