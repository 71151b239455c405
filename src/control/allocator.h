// The controls of the memory allocator that the load generators use.  The
// client program is linked with jemalloc (its settings are in allocator.cpp);
// the tools, the tests and the sanitizer builds run on the C library's
// malloc, which has none of these controls: there each call does nothing and
// the queries answer as for a thread without a cache.
#pragma once

#include <cstdint>

// True when the process allocates through jemalloc.
bool allocator_has_controls();

// "jemalloc <version>", or "C library malloc".
const char* allocator_name();

// Whether a thread cache of freed blocks pays for itself in a run of
// `threads` load generators: only while there are no more generators than
// processors.  Beyond that most generators wait (for the server, or out
// their line speed's debt) at any moment, and a cache per thread is memory
// that lies idle; the shared arenas serve them instead.
bool allocator_thread_cache_pays(int64_t threads);

// Switches the calling thread's cache off for the rest of its life; the
// blocks it held go back to the shared arenas.  Idempotent.
void allocator_thread_cache_off();

// Whether the calling thread allocates through a cache of its own.
bool allocator_thread_cache_on();
