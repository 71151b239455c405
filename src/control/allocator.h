// The controls of the memory allocator that the load generators use.  The
// client program is linked with jemalloc (its settings are in allocator.cpp);
// the tools, the tests (but this module's own) and the sanitizer builds run
// on the C library's malloc, which has none of these controls: there each
// call does nothing and the queries answer as for a thread without a cache.
#pragma once

#include <cstdint>

// True when the process allocates through jemalloc.
bool allocator_has_controls();

// "jemalloc <version>", or "C library malloc".
const char* allocator_name();

// Whether a cache of freed blocks in every thread surely pays for itself in
// a run of `threads` load generators: while there are no more generators
// than processors.  Beyond that, generators that mostly wait (on the
// server, or sleeping off their line speed's debt) would keep in their
// caches memory that lies idle.
bool allocator_thread_cache_pays(int64_t threads);

// Switches the calling thread's cache on or off.  Off, the blocks it held
// go back to the shared arenas and its cache's own memory is freed; on, a
// new cache fills as the thread frees blocks.  Setting the state it has
// changes nothing.
void allocator_thread_cache(bool on);

// Whether the calling thread allocates through a cache of its own.
bool allocator_thread_cache_on();

// Arenas of their own for the lean generator threads of small runs
// (load_generate.h: those of a run of more generators than processors, which
// start without a cache). Threads that share an arena take their blocks from
// the same pages, so that small blocks of two threads often lie in one cache
// line, which each thread's writes then take from the other's processor; and
// they meet on the arena's locks whenever their caches fill or empty. A
// thread with an arena of its own shares neither. An arena costs its partly
// used pages: little in a run of a few generators, while the mostly waiting
// generators of a large run share the four arenas of the process.
constexpr int32_t ALLOCATOR_OWN_ARENAS = 64;

// Whether the lean threads of a run of `threads` generators each take an
// arena of their own: while there are at most ALLOCATOR_OWN_ARENAS of them.
bool allocator_own_arena_pays(int64_t threads);

// Binds the calling thread to an arena of its own: one that an ended
// thread gave back, or a new one while the process has made fewer than
// ALLOCATOR_OWN_ARENAS.  Returns the arena's number, or -1 when there is
// none to take (every arena is in use, or the process has no jemalloc):
// the thread then stays with the shared arenas.
int32_t allocator_own_arena_take();

// Gives the calling thread's own arena back for a later thread and moves
// the thread, with an empty cache, to the shared arenas.  The blocks it
// still holds stay valid.
void allocator_own_arena_give(int32_t arena);
