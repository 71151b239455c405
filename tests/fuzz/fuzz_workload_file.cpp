// Workload files: the input is written to a file of the work directory and
// read with the WORKLOAD command's reader into a connection record, one
// record for the whole run (each file replaces the classes of the one
// before, as a second WORKLOAD does).
#include "fuzz_support.h"

#include <fcntl.h>

#include "load.h"
#include "load_workload.h"
#include "random.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_process();
    int fd = open("wl", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != (ssize_t)size) abort();
    close(fd);

    // The seed of the access lists, as SRANDOM leaves it.
    random_set_seed(&g_workload_file_seed, 12345);
    static ClientState* cs = client_state_create(fuzz::config(), -1);
    cs->output.len = 0;
    cs->output.start = 0;
    thread_context()->reply_sink = &cs->output;
    int32_t r = load_workload_file(cs, "wl");
    if (r != 1 && r != 2) abort();
    if (r == 2 && cs->output.len == 0) abort();  // a refusal says why
    const Workload& w = cs->load;
    if (w.num_classes < 0 || w.num_classes > MAX_CLASSES) abort();
    for (int32_t i = 0; i < w.num_classes; i++) {
        const WorkloadClass* c = w.classes[i];
        if (!c) abort();
        if (r != 1) continue;
        for (int32_t j = 0; j < c->num_dirs && c->url_info_type == 1; j++) {
            const UrlDirectory& d = c->dirs[j];
            for (int32_t k = 0; k < d.uniform_count; k++) {
                if (d.uniform_list[k] < 0 || d.uniform_list[k] >= d.name_count) abort();
            }
            for (int32_t k = 0; k < d.poisson_count; k++) {
                if (d.poisson_list[k].index < 0 || d.poisson_list[k].index >= d.name_count) abort();
            }
        }
    }
    thread_context()->reply_sink = nullptr;
    return 0;
}
