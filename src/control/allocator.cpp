// jemalloc's controls through its mallctl interface, looked up as a weak
// symbol: a program linked without jemalloc has none, and every control is
// then a no-op.
#include "allocator.h"

#include <cstddef>
#include <cstdio>
#include <unistd.h>

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// The client's allocator settings, read by jemalloc at its start (the
// variable is jemalloc's; a program without jemalloc never reads it).
//   narenas:4        four shared arenas: a thread without a cache takes an
//                    arena's lock for each block, and thousands of mostly
//                    waiting generators meet on four locks rarely, while
//                    fewer arenas hold fewer partly used pages.
//   dirty_decay_ms   pages freed whole go back to the system within about
//                    a second; muzzy (lazily freed) pages are not kept.
extern "C" const char* malloc_conf;
const char* malloc_conf = "narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";

bool allocator_has_controls() { return mallctl != nullptr; }

const char* allocator_name() {
    static char name[96];
    if (!mallctl) return "C library malloc";
    const char* version = nullptr;
    size_t size = sizeof version;
    if (mallctl("version", &version, &size, nullptr, 0) != 0 || !version) return "jemalloc";
    snprintf(name, sizeof name, "jemalloc %s", version);
    return name;
}

bool allocator_thread_cache_pays(int64_t threads) {
    static const long processors = sysconf(_SC_NPROCESSORS_ONLN);  // looked up once, not per generator
    return threads <= (processors > 0 ? processors : 1);
}

void allocator_thread_cache(bool on) {
    if (!mallctl) return;
    mallctl("thread.tcache.enabled", nullptr, nullptr, &on, sizeof on);
}

bool allocator_thread_cache_on() {
    if (!mallctl) return false;
    bool on = false;
    size_t size = sizeof on;
    if (mallctl("thread.tcache.enabled", &on, &size, nullptr, 0) != 0) return false;
    return on;
}
