// The workload file read by the WORKLOAD command.
#pragma once

#include <cstdint>

struct ClientState;
struct Workload;
struct WorkloadClass;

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

int32_t load_workload_file(ClientState* cs, const char* file_name);
// Reads the file into a workload whose class table is empty (the WORKLOAD
// command reads into a scratch workload and then swaps the classes in).
int32_t workload_file_init(Workload* workload, const char* file_name);
// Releases every class of the workload and clears the table.
void workload_release_classes(Workload* workload);
// Releases one class record with its name, URL and directories (none: nothing).
void workload_class_release(WorkloadClass* c);
// Builds the names and access lists of every MULTIDIR_URL class in use; 1,
// or 2 after the numbered error line.
int32_t workload_build_directories(Workload* workload);
