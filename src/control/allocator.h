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
