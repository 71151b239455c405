// jemalloc's controls through its mallctl interface, looked up as a weak
// symbol: a program linked without jemalloc has none, and every control is
// then a no-op.
#include "allocator.h"

#include <cstddef>
#include <cstdio>
#include <mutex>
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

// ---- arenas of their own ----------------------------------------------------

namespace {

// The arenas made for generator threads; those no thread holds wait in
// `idle`.  jemalloc has no way to remove an arena that threads have used,
// so the arenas made are kept and handed to later threads.
struct OwnArenas {
    std::mutex lock;
    int32_t made = 0;
    int32_t idle_count = 0;
    unsigned idle[ALLOCATOR_OWN_ARENAS];
};

OwnArenas& own_arenas() {
    static OwnArenas arenas;
    return arenas;
}

bool bind_thread_arena(unsigned arena) {
    return mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena) == 0;
}

}  // namespace

bool allocator_own_arena_pays(int64_t threads) { return threads <= ALLOCATOR_OWN_ARENAS; }

int32_t allocator_own_arena_take() {
    if (!mallctl) return -1;
    OwnArenas& a = own_arenas();
    unsigned arena = 0;
    {
        std::lock_guard<std::mutex> guard(a.lock);
        if (a.idle_count > 0) {
            arena = a.idle[--a.idle_count];
        } else {
            if (a.made >= ALLOCATOR_OWN_ARENAS) return -1;
            size_t size = sizeof arena;
            if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) return -1;
            ++a.made;
        }
    }
    if (!bind_thread_arena(arena)) {
        std::lock_guard<std::mutex> guard(a.lock);
        a.idle[a.idle_count++] = arena;
        return -1;
    }
    return (int32_t)arena;
}

void allocator_own_arena_give(int32_t arena) {
    if (!mallctl || arena < 0) return;
    // The blocks waiting in the thread's cache go back to the arena first:
    // the thread would otherwise go on allocating them while another thread
    // allocates from their arena.  Arena 0 is the first of the shared ones.
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    bind_thread_arena(0);
    OwnArenas& a = own_arenas();
    std::lock_guard<std::mutex> guard(a.lock);
    if (a.idle_count < ALLOCATOR_OWN_ARENAS) a.idle[a.idle_count++] = (unsigned)arena;
}
