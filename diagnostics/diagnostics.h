// Diagnostics: the lines the server writes for whoever runs it, on the
// debugger channel (the audit trail, the service's lines), on standard
// output (the pumps' device errors, the foreground mode's lines) and on
// standard error (the foreground mode's copy of the audit trail).
//
// Nobody who serves ever waits for their reader: a line is put in a bounded
// queue, and a writer thread of its own writes it out, in the order queued.
// A reader that stops reading (a full pipe, a paused pager, a stalled log
// shipper) stops only that writer. When the queue is full a line is dropped
// and counted; once the writer has caught up it writes
// "ttyhub: N lines dropped\n" where lines were lost.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "platform/platform.h"

// Where a line goes: one place or several (an OR of these).
constexpr unsigned to_debugger = 1;         // OutputDebugStringA
constexpr unsigned to_standard_output = 2;  // the C runtime's stdout
constexpr unsigned to_standard_error = 4;   // the C runtime's stderr

// Queues one line, as it is (its line end included), for `sinks`. Never
// waits for a reader; from any thread. A line longer than 1023 bytes is cut.
// The writer starts with the first line.
void post_diagnostic(unsigned sinks, std::string_view line);

// A line formatted printf-style into `buffer`, cut to fit with room for its
// end; empty when the format fails.
template <std::size_t N, typename... Values>
std::string_view format_line(char (&buffer)[N], const char* format, Values... values) {
    const int n = std::snprintf(buffer, N, format, values...);
    if (n < 0) return {};
    return std::string_view(buffer, static_cast<std::size_t>(n) < N ? static_cast<std::size_t>(n) : N - 1);
}

// Before the process ends: waits until every queued line is written, for as
// long as the writer keeps writing (once `patience_ms` pass without a line
// written, it gives up), then lets the writer end. True when nothing was left
// unwritten. A line after it is written at once, by its caller.
bool finish_diagnostics(DWORD patience_ms);
