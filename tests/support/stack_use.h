// A call that reaches 64 KiB deep into the stack of whatever runs it (a
// thread or a fiber), for the tests of giving stack pages back.
#pragma once

#include <cstddef>

// Touches 64 KiB of stack below the caller and sums what it wrote.
__attribute__((noinline)) inline unsigned deep_call(unsigned seed) {
    volatile unsigned char block[64 * 1024];
    for (size_t i = 0; i < sizeof block; i++) block[i] = (unsigned char)(seed + i);
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof block; i += 4096) sum += block[i];
    return sum;
}
