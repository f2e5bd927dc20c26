// How a fuzz target stops on a broken invariant: the target's name and the
// message on standard error, then a trap, which the fuzzer reports with the
// input that broke it.
#pragma once

#include <cstdarg>

[[noreturn]] void invariant_broken(const char* target, const char* format, va_list args);
