// Whether the test is built with AddressSanitizer or ThreadSanitizer (the
// programs it starts are then built the same way): KESTRANE_SANITISER_BUILD
// is 1 or 0.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRANE_SANITISED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KESTRANE_SANITISED)
#define KESTRANE_SANITISER_BUILD 1
#else
#define KESTRANE_SANITISER_BUILD 0
#endif
