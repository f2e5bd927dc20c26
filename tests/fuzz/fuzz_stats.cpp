// Prints the fuzz target's counters at exit when TTYHUB_FUZZ_STATS is set:
// how many lines ran, how often each result of open_port came up, and so on.
// Kept apart from the product headers, which cannot meet <cstdlib>.
#include <cstdio>
#include <cstdlib>

#include "fake_platform.h"

namespace {

void print_stats() {
    const fake::Stats& s = fake::stats;
    if (s.runs == 0) return;  // the parent of -fork workers runs no input itself
    std::fprintf(stderr,
                 "console fuzz stats: runs=%llu sessions=%llu lines=%llu relay_starts=%llu debug_screens=%llu "
                 "would_block=%llu close_failures=%llu open: ok=%llu 13=%llu 14=%llu 15=%llu 16=%llu\n",
                 s.runs, s.sessions, s.lines, s.relay_starts, s.debug_screens, s.would_block, s.close_failures,
                 s.open_results[0], s.open_results[13], s.open_results[14], s.open_results[15], s.open_results[16]);
}

struct AtExit {
    AtExit() {
        if (std::getenv("TTYHUB_FUZZ_STATS") != nullptr) std::atexit(print_stats);
    }
} at_exit;

}  // namespace
