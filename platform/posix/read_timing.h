// When an overlapped serial read completes, from the COMMTIMEOUTS rules:
// at a full buffer; when the gap after the last byte exceeds the interval
// time-out; when the total time-out (multiplier x bytes asked + constant)
// has passed since the read started. Zero means "not used"; an interval of
// MAXDWORD with both totals zero returns at once with what is there.
#pragma once

#include <cstdint>

#include "win32.h"

namespace winapi::detail {

// The monotonic time (ms) at which the read completes unless its buffer
// fills first; -1 when it waits for the full buffer.
std::int64_t read_deadline(const COMMTIMEOUTS& t, DWORD asked, DWORD received, std::int64_t started_ms,
                           std::int64_t last_byte_ms);

// The same for a write: -1 when it waits until every byte is written.
std::int64_t write_deadline(const COMMTIMEOUTS& t, DWORD asked, std::int64_t started_ms);

// While a read's bytes trickle in (a line far slower than the reader), it
// looks at the device every few milliseconds instead of at each piece the
// line delivers: when next, in ms after its last byte, or -1 to look at each
// piece. `interval` is its interval time-out, `left` what its buffer still
// takes, and `seen` bytes have come in the `elapsed_us` since its first piece.
std::int64_t next_look_ms(DWORD interval, DWORD left, std::int64_t seen, std::int64_t elapsed_us);

}  // namespace winapi::detail
