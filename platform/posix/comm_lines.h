// The modem lines and line events of a serial device: what EscapeCommFunction,
// GetCommModemStatus, SetCommMask, WaitCommEvent and ClearCommError's line
// errors keep for each handle (modem_lines.cpp, comm_events.cpp).
//
// Linux tells of a change on a modem line only to a thread blocked in
// TIOCMIWAIT, and nothing runs in the background here, so a pending
// WaitCommEvent is a source (objects.h) that looks at the device every
// line_poll_ms: at the driver's counters of line changes and errors
// (TIOCGICOUNT), which catch a change even when the line has changed back
// by the next look, and at the lines themselves (TIOCMGET). A device with
// neither (a pseudo-terminal) has no modem lines: they read low, a wait for
// them stays pending, and nothing is polled.
#pragma once

#include "objects.h"
// objects.h first: the system headers below must not see the Windows names.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace winapi::detail {

struct SerialFile;

// How often a pending WaitCommEvent looks at a device that has modem lines.
constexpr std::int64_t line_poll_ms = 10;

// One look at the device: the lines, and the driver's counts since it started.
struct LineSample {
    bool has_lines = false;   // TIOCMGET answered
    bool has_counts = false;  // TIOCGICOUNT answered
    DWORD modem = 0;          // MS_CTS_ON .. MS_RLSD_ON
    std::uint32_t cts = 0, dsr = 0, rng = 0, dcd = 0;
    std::uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
};

// The events of `mask` (EV_*) that happened between two looks. A line whose
// count moved or whose state differs has changed; EV_RING is the end of a
// ring (the driver counts trailing edges, as a UART reports them); EV_ERR
// stands for framing, overrun and parity errors.
DWORD line_events(const LineSample& before, const LineSample& after, DWORD mask);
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

// A pending WaitCommEvent, driven by whichever thread waits on its event.
struct CommWait : EventSource {
    SerialFile* file = nullptr;
    bool pending = false;  // guarded by the file's CommLines::lock, like every field below
    OVERLAPPED* overlapped = nullptr;
    Event* event = nullptr;
    DWORD* result = nullptr;  // the caller's mask, written when the wait completes
    std::int64_t next_look_ms = 0;
    pthread_t owner{};  // CancelIo cancels only the caller's own

    bool prepare(pollfd& p, std::int64_t& deadline_ms) override;
    void advance(short revents) override;
};

struct CommLines {
    // Taken alone, or inside an operation's lock (close): never around one.
    std::mutex lock;
    DWORD mask = 0;        // SetCommMask
    DWORD history = 0;     // events of the mask since the last completed wait
    LineSample seen;       // the look the next events are counted from
    LineSample errors_from;  // the look ClearCommError counts errors from
    // The control modes of the last SetCommState: GetCommState reports them
    // (not the lines, which EscapeCommFunction may have changed since), and
    // with handshaking on a line is not the caller's to change.
    bool control_set = false;
    DWORD dtr_control = DTR_CONTROL_ENABLE;
    DWORD rts_control = RTS_CONTROL_ENABLE;
    CommWait wait;
};

// Hooks for serial_device.cpp and comm_state.cpp.
void watch_lines(SerialFile& f);  // at open: counts and errors start from now
void end_line_wait(SerialFile& f, bool callers_only);  // close (all) and CancelIo (the caller's)
// GetOverlappedResult for a WaitCommEvent's record; false when `ov` is not one.
bool line_wait_result(SerialFile& f, OVERLAPPED* ov, LPDWORD transferred, BOOL wait, BOOL& result);
DWORD take_line_errors(SerialFile& f);  // ClearCommError: the errors since the last call
void note_line_control(SerialFile& f, const DCB& dcb);  // SetCommState
void report_line_control(SerialFile& f, DCB& dcb);     // GetCommState

}  // namespace winapi::detail
