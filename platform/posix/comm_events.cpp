// Line events: SetCommMask, GetCommMask, the overlapped WaitCommEvent that the
// waiting thread drives, and the line errors ClearCommError reports (see
// comm_lines.h).
#include "comm_lines.h"
#include "serial_file.h"

namespace winapi {
namespace detail {
namespace {

// The events watched here; the other Windows events (up to EV_EVENT2) are refused.
constexpr DWORD watched_events = EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;
constexpr DWORD windows_events = 0x1FFF;

bool has_modem_info(const LineSample& s) { return s.has_lines || s.has_counts; }

// Looks at the device and keeps what happened since the last look, within the mask.
void look(SerialFile& f) {
    CommLines& l = f.lines;
    if (!has_modem_info(l.seen)) return;
    const LineSample now = sample_lines(f.fd, l.seen.has_lines, l.seen.has_counts);
    l.history |= line_events(l.seen, now, l.mask);
    l.seen = now;
}

// Completes the pending wait; a successful one hands over `events`.
void complete(CommLines& l, DWORD status, DWORD events) {
    CommWait& w = l.wait;
    w.pending = false;
    if (status == ERROR_SUCCESS) *w.result = events;
    w.overlapped->Internal = status;
    w.overlapped->InternalHigh = status == ERROR_SUCCESS ? sizeof(DWORD) : 0;
    detach_source(*w.event, &w);
    set_event(*w.event);
}

}  // namespace

bool CommWait::prepare(pollfd& p, std::int64_t& deadline_ms) {
    std::lock_guard<std::mutex> g(file->lines.lock);
    if (!pending) return false;
    p = pollfd{-1, 0, 0};  // only the time of the next look
    deadline_ms = has_modem_info(file->lines.seen) ? next_look_ms : -1;
    return true;
}

void CommWait::advance(short) {
    CommLines& l = file->lines;
    std::lock_guard<std::mutex> g(l.lock);
    if (!pending || !has_modem_info(l.seen)) return;
    const std::int64_t now = now_ms();
    if (now < next_look_ms) return;
    look(*file);
    next_look_ms = now + line_poll_ms;
    if (l.history != 0) {
        const DWORD events = l.history;
        l.history = 0;
        complete(l, ERROR_SUCCESS, events);
    }
}

void watch_lines(SerialFile& f) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    f.lines.wait.file = &f;
    f.lines.seen = sample_lines(f.fd, true, true);
    f.lines.errors_from = f.lines.seen;
}

void end_line_wait(SerialFile& f, bool callers_only) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    CommWait& w = f.lines.wait;
    if (w.pending && (!callers_only || pthread_equal(w.owner, pthread_self())))
        complete(f.lines, ERROR_OPERATION_ABORTED, 0);
}

bool line_wait_result(SerialFile& f, OVERLAPPED* ov, LPDWORD transferred, BOOL wait, BOOL& result) {
    CommWait& w = f.lines.wait;
    bool pending;
    {
        std::lock_guard<std::mutex> g(f.lines.lock);
        if (ov == nullptr || w.overlapped != ov) return false;
        pending = w.pending;
    }
    // A record that served a wait before and now serves a read or a write is theirs.
    if (!pending) {
        for (SerialOp* op : {&f.read_op, &f.write_op}) {
            std::lock_guard<std::mutex> g(op->lock);
            if (op->overlapped == ov) return false;
        }
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(f.lines.lock);
            if (!w.pending) break;
        }
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            result = FALSE;
            return true;
        }
        // Waiting on the event drives the wait to its completion.
        if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) {
            result = FALSE;
            return true;
        }
    }
    std::lock_guard<std::mutex> g(f.lines.lock);
    if (transferred != nullptr) *transferred = static_cast<DWORD>(ov->InternalHigh);
    const DWORD status = static_cast<DWORD>(ov->Internal);
    if (status != ERROR_SUCCESS) SetLastError(status);
    result = status == ERROR_SUCCESS ? TRUE : FALSE;
    return true;
}

DWORD take_line_errors(SerialFile& f) {
    std::lock_guard<std::mutex> g(f.lines.lock);
    if (!f.lines.errors_from.has_counts) return 0;
    const LineSample now = sample_lines(f.fd, false, true);
    const DWORD errors = line_errors(f.lines.errors_from, now);
    if (now.has_counts) f.lines.errors_from = now;
    return errors;
}

}  // namespace detail

using namespace detail;

BOOL SetCommMask(HANDLE file, DWORD event_mask) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (event_mask & ~windows_events) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (event_mask & ~watched_events) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    CommLines& l = f->lines;
    std::lock_guard<std::mutex> g(l.lock);
    if (f->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // What happened before the change belongs to the old mask: a pending
    // wait ends with it (with 0 when nothing did), and kept events stay as
    // far as the new mask has them.
    look(*f);
    if (l.wait.pending) {
        const DWORD events = l.history;
        l.history = 0;
        complete(l, ERROR_SUCCESS, events);
    }
    l.history &= event_mask;
    l.mask = event_mask;
    return TRUE;
}

BOOL GetCommMask(HANDLE file, LPDWORD event_mask) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (event_mask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(f->lines.lock);
    *event_mask = f->lines.mask;
    return TRUE;
}

BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, LPOVERLAPPED overlapped) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    Event* e = overlapped == nullptr ? nullptr : as_event(overlapped->hEvent);
    if (e == nullptr || event_mask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // only overlapped waits with a completion event
        return FALSE;
    }
    CommLines& l = f->lines;
    CommWait& w = l.wait;
    std::lock_guard<std::mutex> g(l.lock);
    if (f->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (w.pending || l.mask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    look(*f);
    ResetEvent(e);
    w.overlapped = overlapped;
    w.event = e;
    w.result = event_mask;
    w.owner = pthread_self();
    if (l.history != 0) {
        // Events kept since the last wait: complete at once, the event set as on Windows.
        const DWORD events = l.history;
        l.history = 0;
        complete(l, ERROR_SUCCESS, events);
        return TRUE;
    }
    w.pending = true;
    w.next_look_ms = now_ms() + line_poll_ms;
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    attach_source(*e, &w);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

}  // namespace winapi
