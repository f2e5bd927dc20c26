// The modem lines of a serial device: what EscapeCommFunction, GetCommState
// and ClearCommError's line errors keep for each handle (modem_lines.cpp).
//
// The driver counts line changes and errors (TIOCGICOUNT); ClearCommError
// reports those counted since its last call. A device that keeps no counts
// (a pseudo-terminal) has no line errors, and its lines (TIOCMGET) read low.
#pragma once

#include "objects.h"
// objects.h first: the system headers below must not see the Windows names.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace winapi::detail {

// One look at the device: the lines, and the driver's counts since it started.
struct LineSample {
    bool has_lines = false;   // TIOCMGET answered
    bool has_counts = false;  // TIOCGICOUNT answered
    DWORD modem = 0;          // MS_CTS_ON .. MS_RLSD_ON
    std::uint32_t cts = 0, dsr = 0, rng = 0, dcd = 0;
    std::uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
};

// The CE_* errors counted between two looks.
DWORD line_errors(const LineSample& before, const LineSample& after);

// The device as it is now: its lines and its counts, where asked for (a
// device that did not answer at the open is not asked again).
LineSample sample_device(int fd, bool lines, bool counts);
// Where the looks come from: the device, or a stand-in that the unit tests
// put there to play a device with modem lines, which no pseudo-terminal has.
using LineSampler = LineSample (*)(int fd, bool lines, bool counts);
extern std::atomic<LineSampler> line_sampler;
inline LineSample sample_lines(int fd, bool lines, bool counts) {
    return line_sampler.load(std::memory_order_relaxed)(fd, lines, counts);
}

struct CommLines {
    // Taken alone: never around an operation's lock, nor inside one.
    std::mutex lock;
    LineSample errors_from;  // the look ClearCommError counts errors from
    // The control modes of the last SetCommState: GetCommState reports them
    // (not the lines, which EscapeCommFunction may have changed since), and
    // with handshaking on a line is not the caller's to change.
    bool control_set = false;
    DWORD dtr_control = DTR_CONTROL_ENABLE;
    DWORD rts_control = RTS_CONTROL_ENABLE;
};

}  // namespace winapi::detail
