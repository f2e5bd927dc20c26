// Serial read and write time-outs (see read_timing.h).
#include "read_timing.h"

namespace winapi::detail {

std::int64_t read_deadline(const COMMTIMEOUTS& t, DWORD asked, DWORD received, std::int64_t started_ms,
                           std::int64_t last_byte_ms) {
    const bool total_used = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    if (t.ReadIntervalTimeout == MAXDWORD && !total_used) return started_ms;
    std::int64_t deadline = -1;
    if (total_used) {
        // MAXDWORD multipliers mean "whatever is there, or wait for the
        // constant"; they would overflow, so they count as zero here.
        std::int64_t per_byte = t.ReadTotalTimeoutMultiplier == MAXDWORD ? 0 : t.ReadTotalTimeoutMultiplier;
        deadline = started_ms + per_byte * asked + t.ReadTotalTimeoutConstant;
    }
    if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD && received > 0) {
        std::int64_t gap = last_byte_ms + t.ReadIntervalTimeout;
        if (deadline < 0 || gap < deadline) deadline = gap;
    }
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD && received > 0)
        deadline = last_byte_ms;  // return as soon as any byte is in
    return deadline;
}

std::int64_t write_deadline(const COMMTIMEOUTS& t, DWORD asked, std::int64_t started_ms) {
    if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) return -1;
    return started_ms + static_cast<std::int64_t>(t.WriteTotalTimeoutMultiplier) * asked +
           t.WriteTotalTimeoutConstant;
}

}  // namespace winapi::detail
