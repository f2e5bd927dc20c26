// The modem lines and breaks: EscapeCommFunction, GetCommModemStatus, the
// looks at a device's lines and counters, the line errors ClearCommError
// reports, and the control modes that SetCommState leaves (see comm_lines.h).
#include "comm_lines.h"
#include "serial_file.h"
// The Windows names first: the kernel headers below must not meet them.
// termbits.h, not termios.h: that one defines struct winsize and termio again beside sys/ioctl.h.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace winapi {
namespace detail {
namespace {

// A device without modem lines (a pseudo-terminal) has no such request.
bool no_modem_lines(int e) { return e == ENOTTY || e == EINVAL; }

DWORD modem_bits(int lines) {
    DWORD bits = 0;
    if (lines & TIOCM_CTS) bits |= MS_CTS_ON;
    if (lines & TIOCM_DSR) bits |= MS_DSR_ON;
    if (lines & TIOCM_RI) bits |= MS_RING_ON;
    if (lines & TIOCM_CD) bits |= MS_RLSD_ON;
    return bits;
}

// TIOCMBIS / TIOCMBIC, TIOCSBRK / TIOCCBRK: FALSE with the reason recorded.
BOOL device_request(int fd, unsigned long request, int line) {
    const int r = line != 0 ? ioctl(fd, request, &line) : ioctl(fd, request);
    if (r == 0) return TRUE;
    if (no_modem_lines(errno)) SetLastError(ERROR_NOT_SUPPORTED);
    else record_errno(errno);
    return FALSE;
}

}  // namespace

DWORD line_errors(const LineSample& before, const LineSample& after) {
    if (!before.has_counts || !after.has_counts) return 0;
    DWORD errors = 0;
    if (after.frame != before.frame) errors |= CE_FRAME;
    if (after.overrun != before.overrun) errors |= CE_OVERRUN;
    if (after.parity != before.parity) errors |= CE_RXPARITY;
    if (after.brk != before.brk) errors |= CE_BREAK;
    if (after.buf_overrun != before.buf_overrun) errors |= CE_RXOVER;
    return errors;
}

std::atomic<LineSampler> line_sampler{sample_device};

LineSample sample_device(int fd, bool lines_asked, bool counts_asked) {
    LineSample s;
    if (lines_asked) {
        int lines = 0;
        if (ioctl(fd, TIOCMGET, &lines) == 0) {
            s.has_lines = true;
            s.modem = modem_bits(lines);
        }
    }
    if (counts_asked) {
        serial_icounter_struct c{};
        if (ioctl(fd, TIOCGICOUNT, &c) == 0) {
            s.has_counts = true;
            s.cts = static_cast<std::uint32_t>(c.cts);
            s.dsr = static_cast<std::uint32_t>(c.dsr);
            s.rng = static_cast<std::uint32_t>(c.rng);
            s.dcd = static_cast<std::uint32_t>(c.dcd);
            s.frame = static_cast<std::uint32_t>(c.frame);
            s.overrun = static_cast<std::uint32_t>(c.overrun);
            s.parity = static_cast<std::uint32_t>(c.parity);
            s.brk = static_cast<std::uint32_t>(c.brk);
            s.buf_overrun = static_cast<std::uint32_t>(c.buf_overrun);
        }
    }
    return s;
}

void watch_lines(SerialFile& f) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    f.lines.errors_from = sample_lines(f.fd, false, true);
}

DWORD take_line_errors(SerialFile& f) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    if (!f.lines.errors_from.has_counts) return 0;
    const LineSample now = sample_lines(f.fd, false, true);
    const DWORD errors = line_errors(f.lines.errors_from, now);
    if (now.has_counts) f.lines.errors_from = now;
    return errors;
}

void note_line_control(SerialFile& f, const DCB& dcb) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    f.lines.control_set = true;
    f.lines.dtr_control = dcb.fDtrControl;
    f.lines.rts_control = dcb.fRtsControl;
}

void report_line_control(SerialFile& f, DCB& dcb) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    if (!f.lines.control_set) return;  // as the driver reported it
    dcb.fDtrControl = f.lines.dtr_control;
    dcb.fRtsControl = f.lines.rts_control;
}

}  // namespace detail

using namespace detail;

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    DWORD dtr_control, rts_control;
    {
        std::lock_guard<std::mutex> g(f->lines.lock);
        dtr_control = f->lines.dtr_control;
        rts_control = f->lines.rts_control;
    }
    const bool dtr = function == SETDTR || function == CLRDTR;
    const bool rts = function == SETRTS || function == CLRRTS;
    // A line under handshaking is the driver's, not the caller's.
    if ((dtr && dtr_control == DTR_CONTROL_HANDSHAKE) ||
        (rts && (rts_control == RTS_CONTROL_HANDSHAKE || rts_control == RTS_CONTROL_TOGGLE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (function) {
    case SETDTR: return device_request(f->fd, TIOCMBIS, TIOCM_DTR);
    case CLRDTR: return device_request(f->fd, TIOCMBIC, TIOCM_DTR);
    case SETRTS: return device_request(f->fd, TIOCMBIS, TIOCM_RTS);
    case CLRRTS: return device_request(f->fd, TIOCMBIC, TIOCM_RTS);
    // Break: the line stays in it until CLRBREAK; what is queued stays queued.
    case SETBREAK: return device_request(f->fd, TIOCSBRK, 0);
    case CLRBREAK: return device_request(f->fd, TIOCCBRK, 0);
    case 1:                                 // SETXOFF
    case 2:                                 // SETXON
    case 7:                                 // RESETDEV
        SetLastError(ERROR_NOT_SUPPORTED);  // not needed here: refused rather than done differently
        return FALSE;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
}

// A device without modem lines reads as a port with nothing attached: all
// lines low.
BOOL GetCommModemStatus(HANDLE file, LPDWORD modem_status) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (modem_status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int lines = 0;
    if (ioctl(f->fd, TIOCMGET, &lines) != 0) {
        if (!no_modem_lines(errno)) {
            record_errno(errno);
            return FALSE;
        }
        lines = 0;
    }
    *modem_status = modem_bits(lines);
    return TRUE;
}

}  // namespace winapi
