/*
 * Prints one line from the caller's already started va_list, then traps.
 */
#include "invariant.h"

#include <cstdio>

void invariant_broken(const char* target, const char* format, va_list args) {
    std::fprintf(stderr, "\n%s fuzz invariant broken: ", target);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    // The trap flushes no stdio buffers itself.
    std::fflush(stderr);
    __builtin_trap();
}
