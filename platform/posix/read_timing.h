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

}  // namespace winapi::detail
