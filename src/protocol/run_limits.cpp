// The limits a run must fit before INIT starts anything: the load-generator
// count against its maximum and against the descriptors, threads and address
// space the process may still have, the directory count of the workload, and
// the length of a scheduled run.
#include "run_limits.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "abstract.h"
#include "client_state.h"
#include "load_generate.h"
#include "util.h"

namespace {

int64_t soft_limit(int resource) {
    struct rlimit r;
    if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
    return r.rlim_cur > (rlim_t)INT64_MAX ? -1 : (int64_t)r.rlim_cur;
}

// The first number of a file (a /proc entry); -1 when it cannot be read.
int64_t read_number(const char* path) {
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    long long v = -1;
    if (fscanf(f, "%lld", &v) != 1) v = -1;
    fclose(f);
    return v;
}

// The value of a "Name:\t..." line of /proc/self/status, as text.
bool status_field(const char* name, char* value, size_t size) {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    size_t n = strlen(name);
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            const char* v = line + n + 1;
            while (*v == ' ' || *v == '\t') v++;
            snprintf(value, size, "%s", v);
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

int64_t descriptors_in_use() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    int64_t count = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

// Whether the kernel holds this process to RLIMIT_NPROC: it does not for a
// process whose real user is root of the first user namespace (also when it
// is seen through another namespace), nor for one with CAP_SYS_ADMIN or
// CAP_SYS_RESOURCE in the first namespace.
bool thread_limit_enforced() {
    FILE* f = fopen("/proc/self/uid_map", "re");
    if (!f) return true;
    const unsigned long long uid = getuid();
    bool first_namespace = false, root_outside = false;
    unsigned long long inside, outside, length;
    while (fscanf(f, "%llu %llu %llu", &inside, &outside, &length) == 3) {
        if (inside == 0 && outside == 0 && length == 4294967295ULL) first_namespace = true;
        if (uid >= inside && uid - inside < length && outside + (uid - inside) == 0) root_outside = true;
    }
    fclose(f);
    if (root_outside) return false;
    if (!first_namespace) return true;
    char caps[64];
    if (!status_field("CapEff", caps, sizeof caps)) return true;
    unsigned long long effective = strtoull(caps, nullptr, 16);
    const unsigned long long admin = 1ULL << 21, resource = 1ULL << 24;
    return (effective & (admin | resource)) == 0;
}

int64_t smallest_limit(int64_t a, int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// "<head>: N Load Generators need <need>, the process may <verb> <limit>".
int32_t refuse_count(OutputBuffer* out, const char* head, int64_t count, int64_t need, const char* verb,
                     int64_t limit) {
    buf_printf(out, "%s: %" PRId64 " Load Generators need %" PRId64 ", the process may %s %" PRId64 "\r\n", head,
               count, need, verb, limit);
    return 2;
}

}  // namespace

void process_limits_read(ProcessLimits* limits) {
    limits->descriptors = soft_limit(RLIMIT_NOFILE);
    limits->descriptors_in_use = descriptors_in_use();

    int64_t threads = thread_limit_enforced() ? soft_limit(RLIMIT_NPROC) : -1;
    threads = smallest_limit(threads, read_number("/proc/sys/kernel/threads-max"));
    threads = smallest_limit(threads, read_number("/proc/sys/kernel/pid_max"));
    limits->threads = threads;
    char value[64];
    limits->threads_in_use = status_field("Threads", value, sizeof value) ? atoll(value) : 1;

    limits->address_space = soft_limit(RLIMIT_AS);
    int64_t pages = read_number("/proc/self/statm");
    limits->address_space_in_use = pages > 0 ? pages * (int64_t)sysconf(_SC_PAGESIZE) : 0;
    // A generator's thread has a stack of its own size behind one guard page.
    limits->stack_bytes = (int64_t)LOAD_GENERATOR_STACK_BYTES + (int64_t)sysconf(_SC_PAGESIZE);
    const char* arena_max = getenv("MALLOC_ARENA_MAX");
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    limits->arenas = arena_max && atoll(arena_max) > 0 ? atoll(arena_max)
                                                       : ARENAS_PER_PROCESSOR * (processors > 0 ? processors : 1);
    // The client's thread system sets the bound itself, over the variable.
    if (malloc_arenas_bounded()) limits->arenas = MALLOC_ARENAS;
}

int32_t run_limits_check(ClientState* cs, const ProcessLimits* limits) {
    OutputBuffer* out = &cs->output;
    const int64_t count = cs->generator_count;
    if (count > MAX_GENERATORS) {
        buf_printf(out, "520 Too many Load Generators: %" PRId64 " asked for, at most %d\r\n", count,
                   MAX_GENERATORS);
        return 2;
    }
    // Generators that are fibers need their carriers' threads, each with an
    // epoll set and a wake-up descriptor, in place of a thread each.
    const int64_t carriers = count <= MAX_GENERATORS ? run_carriers((int32_t)count, cs->load.user_line_speed) : 0;
    if (limits->descriptors >= 0) {
        int64_t need = limits->descriptors_in_use + count * DESCRIPTORS_PER_GENERATOR + DESCRIPTOR_RESERVE +
                       carriers * DESCRIPTORS_PER_CARRIER;
        if (need > limits->descriptors) {
            return refuse_count(out, "521 Not enough file descriptors", count, need, "open", limits->descriptors);
        }
    }
    if (limits->threads >= 0) {
        int64_t need = limits->threads_in_use + (carriers > 0 ? carriers : count);
        if (need > limits->threads) return refuse_count(out, "522 Not enough threads", count, need, "have", limits->threads);
    }
    if (limits->address_space >= 0) {
        const int64_t mib = 1024 * 1024;
        // Each thread may get a heap of its own until the allocator's
        // count of them is reached; a thread that cannot have its stack
        // cannot start.
        int64_t heaps = count < limits->arenas ? count : limits->arenas;
        // A fiber's mapping also holds its record, in a page above its stack.
        const int64_t stack = limits->stack_bytes + (carriers > 0 ? (int64_t)sysconf(_SC_PAGESIZE) : 0);
        int64_t need = count * (stack + GENERATOR_HEAP_BYTES) + heaps * ARENA_BYTES;
        int64_t left = limits->address_space - limits->address_space_in_use;
        if (need > left) {
            buf_printf(out,
                       "523 Not enough memory: %" PRId64 " Load Generators need %" PRId64
                       " MiB of address space, %" PRId64 " MiB are left\r\n",
                       count, (need + mib - 1) / mib, left > 0 ? left / mib : 0);
            return 2;
        }
    }
    // A workload without classes requests nothing, so its MAX_DIR (0 on a
    // new connection) does not matter.
    const int32_t max_dir = cs->load.max_dir;
    if (cs->load.num_classes > 0 && (max_dir < 1 || max_dir > MAX_DIRECTORIES)) {
        buf_printf(out, "524 MAX_DIR %d: the file set must have from 1 to %d directories\r\n", max_dir,
                   MAX_DIRECTORIES);
        return 2;
    }
    if (cs->auto_advance != 0) {
        int64_t total = (int64_t)cs->rampup_ms + (int64_t)cs->run_ms + (int64_t)cs->rampdown_ms + RESULT_DELAY_MS;
        if (total > MAX_SCHEDULE_MS) {
            buf_printf(out, "525 Run too long: RAMPUP, RUN and RAMPDOWN add up to more than %" PRId64 " seconds\r\n",
                       (MAX_SCHEDULE_MS - RESULT_DELAY_MS) / 1000);
            return 2;
        }
    }
    return 1;
}
