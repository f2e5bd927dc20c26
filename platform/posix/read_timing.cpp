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
    return started_ms + static_cast<std::int64_t>(t.WriteTotalTimeoutMultiplier) * asked + t.WriteTotalTimeoutConstant;
}

// A UART's FIFO hands over 16 bytes or fewer at a time, and a wake-up for
// each would cost more than the bytes. The look never comes later than a
// quarter of the interval time-out after the last one, nor later than the
// buffer would fill at the rate seen so far, so a gap or a full buffer is
// seen at most that late; Windows' own timers are coarser.
constexpr std::int64_t max_look_ms = 5;

std::int64_t next_look_ms(DWORD interval, DWORD left, std::int64_t seen, std::int64_t elapsed_us) {
    if (interval == 0 || interval == MAXDWORD || left == 0) return -1;
    if (elapsed_us <= 0 || seen <= 0) return -1;  // the first piece: no rate seen yet
    std::int64_t wait_ms = static_cast<std::int64_t>(left) * elapsed_us / seen / 1000;
    if (wait_ms > max_look_ms) wait_ms = max_look_ms;
    if (wait_ms > interval / 4) wait_ms = interval / 4;
    return wait_ms < 1 ? -1 : wait_ms;  // the buffer fills soon: see each piece
}

}  // namespace winapi::detail
