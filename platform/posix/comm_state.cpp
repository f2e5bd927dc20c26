// GetCommState / SetCommState over the Linux termios2 interface, which takes
// any bit rate the driver can make, and the other device controls.
#include "line_settings.h"
#include "serial_file.h"
// The Windows names first: the kernel headers below must not meet them.
// termbits.h, not termios.h: that one defines struct winsize and termio again beside sys/ioctl.h.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace winapi {
namespace detail {
namespace {

LineTermios to_line(const termios2& t) {
    LineTermios line;
    line.iflag = t.c_iflag;
    line.oflag = t.c_oflag;
    line.cflag = t.c_cflag;
    line.lflag = t.c_lflag;
    line.ispeed = t.c_ispeed;
    line.ospeed = t.c_ospeed;
    line.start_char = t.c_cc[VSTART];
    line.stop_char = t.c_cc[VSTOP];
    return line;
}

void from_line(const LineTermios& line, termios2& t) {
    t.c_iflag = line.iflag;
    t.c_oflag = line.oflag;
    t.c_cflag = line.cflag;
    t.c_lflag = line.lflag;
    t.c_ispeed = line.ispeed;
    t.c_ospeed = line.ospeed;
    t.c_cc[VSTART] = line.start_char;
    t.c_cc[VSTOP] = line.stop_char;
    // Reads never block in the driver: the descriptor is non-blocking and
    // the time-outs are kept by this layer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void set_modem_line(int fd, int line, bool raised) {
    // A pseudo-terminal has no modem lines: the failure is not an error.
    ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

int flush_device(int fd, bool input, bool output) {
    int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    return ioctl(fd, TCFLSH, which);
}

int queued_bytes(int fd, bool input) {
    int n = 0;
    return ioctl(fd, input ? TIOCINQ : TIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace detail

using namespace detail;

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (dcb == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    termios2 t{};
    if (ioctl(f->fd, TCGETS2, &t) != 0) {
        record_errno(errno);
        return FALSE;
    }
    describe_line(to_line(t), *dcb);
    report_line_control(*f, *dcb);
    return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (dcb == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    termios2 before{};
    if (ioctl(f->fd, TCGETS2, &before) != 0) {
        record_errno(errno);
        return FALSE;
    }
    LineTermios line = to_line(before);
    if (DWORD e = apply_dcb(*dcb, line); e != ERROR_SUCCESS) {
        SetLastError(e);
        return FALSE;
    }
    termios2 after = before;
    from_line(line, after);
    if (ioctl(f->fd, TCSETS2, &after) != 0) {
        record_errno(errno);
        return FALSE;
    }
    // The driver reports the rate it really runs; one too far from the rate
    // asked for is a rate the device cannot take, refused as Windows does.
    termios2 check{};
    if (ioctl(f->fd, TCGETS2, &check) != 0 || !rate_accepted(dcb->BaudRate, check.c_ospeed)) {
        ioctl(f->fd, TCSETS2, &before);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    note_line_control(*f, *dcb);
    set_modem_line(f->fd, TIOCM_DTR, dcb->fDtrControl != DTR_CONTROL_DISABLE);
    set_modem_line(f->fd, TIOCM_RTS, dcb->fRtsControl != RTS_CONTROL_DISABLE);
    return TRUE;
}

// The errors are those the driver counted since the last call (none on a
// device that keeps no counts, a pseudo-terminal). The receive queue counts
// the layer's own queue and the driver's. As on Windows, the transmit queue
// counts the bytes of a pending write that the driver has
// not taken yet as well as those the driver still holds: it shrinks while a
// write moves, even before the write completes.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (errors != nullptr) *errors = take_line_errors(*f);
    if (status == nullptr) return TRUE;
    *status = COMSTAT{};
    DWORD writing = 0;
    int fd;
    {
        std::lock_guard<std::mutex> g(f->write_op.lock);
        fd = f->fd;
        if (f->write_op.pending) writing = f->write_op.asked - f->write_op.done;
    }
    const int in = queued_bytes(fd, true);
    const int out = queued_bytes(fd, false);
    if (in < 0 || out < 0) {
        record_errno(errno);
        return FALSE;
    }
    status->cbInQue = f->input.queued.load(std::memory_order_relaxed) + static_cast<DWORD>(in);
    status->cbOutQue = static_cast<DWORD>(out) + writing;
    return TRUE;
}

}  // namespace winapi
