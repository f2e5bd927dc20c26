// Serial devices: CreateFileA on \\.\COMn, overlapped reads and writes with
// the COMMTIMEOUTS rules, cancelling and purging.
#include "serial_file.h"
// serial_file.h first: the POSIX headers below must not see the Windows names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/linux_conventions/linux_conventions.h"
#include "read_timing.h"

namespace winapi {
namespace detail {
namespace {

// The n of \\.\COMn or COMn; which device it names is the program's own
// convention (linux_conventions.h).
bool com_number(const char* name, unsigned long& n) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    if (strncasecmp(name, "COM", 3) != 0) return false;
    name += 3;
    if (*name < '1' || *name > '9') return false;
    char* end = nullptr;
    errno = 0;
    n = std::strtoul(name, &end, 10);
    return errno == 0 && *end == '\0' && n >= 1 && n <= 0x7fffffff;
}

std::int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// After bytes have come in: when the read looks at the device next
// (next_look_ms), the rate counted from its first piece.
void plan_next_look(SerialOp& op) {
    const std::int64_t now = now_us();
    if (op.first_piece_us == 0) {
        op.first_piece_us = now;
        op.first_piece = op.done;  // what the read holds by then, queued bytes too
    }
    const std::int64_t wait_ms = next_look_ms(op.file->timeouts.ReadIntervalTimeout, op.asked - op.done,
                                              op.done - op.first_piece, now - op.first_piece_us);
    op.look_at_ms = wait_ms < 0 ? -1 : op.last_byte_ms + wait_ms;
}

void complete(SerialOp& op, DWORD status) { complete_operation(op, status); }

// A device error during a transfer. Bytes already moved are never lost:
// with some moved, the operation completes with success and the next one
// meets the error. A serial device never reaches end of file: one that does
// has gone (a pty whose master has closed is hung up and reads 0, not EIO),
// so it fails as a device error.
void transfer_failed(SerialOp& op, ssize_t n) {
    DWORD error = n == 0 ? ERROR_IO_DEVICE : error_from_errno(errno);
    complete(op, op.done > 0 ? ERROR_SUCCESS : error);
}

// Moves what the receive queue holds into the read, as much as it takes.
DWORD take_queued(SerialOp& op) {
    ReceiveQueue& q = op.file->input;
    const DWORD n = q.count < op.asked - op.done ? q.count : op.asked - op.done;
    std::memcpy(op.read_buffer + op.done, q.bytes.data() + q.start, n);
    op.done += n;
    q.start = q.count == n ? 0 : q.start + n;
    q.count -= n;
    q.queued.store(q.count, std::memory_order_relaxed);
    return n;
}

// A read takes what the queue holds; when that leaves room in its buffer,
// the device is read into the emptied queue, as much as the device has (a
// pty hands over up to 4 KiB a wake-up), and the read takes its share.
// Bytes arrive when they come from the device: the interval time-out counts
// from then, and bytes the queue held at the read's start count from that
// start, as a Windows driver times a read that found bytes waiting.
void receive(SerialOp& op) {
    take_queued(op);
    if (op.done == op.asked) return;
    ReceiveQueue& q = op.file->input;
    const ssize_t n = read(op.file->fd, q.bytes.data(), q.capacity);
    if (n > 0) {
        q.start = 0;
        q.count = static_cast<DWORD>(n);
        take_queued(op);
        op.last_byte_ms = now_ms();
        plan_next_look(op);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    transfer_failed(op, n);
}

// One non-blocking transfer; completes the operation on an error.
void transfer(SerialOp& op) {
    if (op.reading) {
        receive(op);
        return;
    }
    const ssize_t n = write(op.file->fd, op.write_buffer + op.done, op.asked - op.done);
    if (n > 0) {
        op.done += static_cast<DWORD>(n);
        op.last_byte_ms = now_ms();
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    transfer_failed(op, n);
}

std::int64_t op_deadline(const SerialOp& op) {
    const COMMTIMEOUTS& t = op.file->timeouts;
    return op.reading ? read_deadline(t, op.asked, op.done, op.started_ms, op.last_byte_ms)
                      : write_deadline(t, op.asked, op.started_ms);
}

void check_done(SerialOp& op) {
    if (!op.pending) return;
    if (op.done == op.asked) {
        complete(op, ERROR_SUCCESS);
        return;
    }
    std::int64_t deadline = op_deadline(op);
    if (deadline < 0 || now_ms() < deadline) return;
    if (op.look_at_ms >= 0) {
        // Between looks: what the line delivered since the last one belongs
        // to this read (a driver hands it over as it comes), and a byte that
        // came in the gap means there was no gap.
        op.look_at_ms = -1;
        transfer(op);
        if (!op.pending) return;
        check_done(op);
        return;
    }
    complete(op, ERROR_SUCCESS);
}

BOOL start(SerialFile* f, SerialOp& op, DWORD asked, LPDWORD transferred, LPOVERLAPPED ov) {
    Event* e = ov == nullptr ? nullptr : as_event(ov->hEvent);
    if (e == nullptr) {
        // Only overlapped handles with a completion event are used.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(op.lock);
    if (f->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (op.pending) {
        SetLastError(ERROR_INVALID_PARAMETER);  // one read and one write at a time
        return FALSE;
    }
    ResetEvent(e);
    op.overlapped = ov;
    op.event = e;
    op.asked = asked;
    op.done = 0;
    op.started_ms = now_ms();
    op.last_byte_ms = op.started_ms;
    op.look_at_ms = -1;
    op.first_piece_us = 0;
    op.first_piece = 0;
    op.pending = true;
    op.owner = pthread_self();
    store_result(*ov, ERROR_IO_PENDING, 0);
    if (asked > 0) transfer(op);
    if (op.pending) check_done(op);
    if (!op.pending) {
        DWORD status = result_status(*ov);
        if (status != ERROR_SUCCESS) {
            // Failed at once: no completion is signalled.
            ResetEvent(e);
            if (transferred != nullptr) *transferred = 0;
            SetLastError(status);
            return FALSE;
        }
        if (transferred != nullptr) *transferred = op.done;
        return TRUE;
    }
    if (transferred != nullptr) *transferred = 0;
    attach_source(*e, &op);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void cancel(SerialOp& op) {
    if (op.pending) complete(op, ERROR_OPERATION_ABORTED);
}

}  // namespace

bool SerialOp::prepare(pollfd& p, std::int64_t& deadline_ms) {
    std::lock_guard<std::mutex> g(lock);
    if (!pending) return false;
    deadline_ms = op_deadline(*this);
    if (look_at_ms >= 0) {
        p = pollfd{-1, 0, 0};  // only the time of the next look
        if (deadline_ms < 0 || look_at_ms < deadline_ms) deadline_ms = look_at_ms;
        return true;
    }
    p = pollfd{file->fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    return true;
}

void SerialOp::advance(short revents) {
    std::lock_guard<std::mutex> g(lock);
    if (!pending) return;
    const bool look = look_at_ms >= 0 && now_ms() >= look_at_ms;
    // A look that finds nothing watches the line again: it has gone quiet.
    if (look) look_at_ms = -1;
    if (look || (revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL))) transfer(*this);
    check_done(*this);
}

BOOL SerialFile::cancel_io(OVERLAPPED* overlapped) {
    bool found = false;
    for (SerialOp* op : {&read_op, &write_op}) {
        std::lock_guard<std::mutex> g(op->lock);
        if (op->pending && (overlapped == nullptr || op->overlapped == overlapped)) {
            cancel(*op);
            found = true;
        }
    }
    if (!found) SetLastError(ERROR_NOT_FOUND);
    return found ? TRUE : FALSE;
}

bool SerialFile::close_handle() {
    {
        std::scoped_lock g(read_op.lock, write_op.lock);
        cancel(read_op);
        cancel(write_op);
        close(fd);  // also drops the flock
        fd = -1;
    }
    linux_conventions::release_uucp_lock(uucp_lock);
    delete this;
    return true;
}

}  // namespace detail

using namespace detail;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD, HANDLE) {
    unsigned long n = 0;
    if (name == nullptr || !com_number(name, n)) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // only serial devices are opened here
        return INVALID_HANDLE_VALUE;
    }
    if (creation != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int mode = (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR
               : (access & GENERIC_WRITE)                          ? O_WRONLY
                                                                   : O_RDONLY;
    std::string path = linux_conventions::com_device_path(n);
    // Windows opens serial ports exclusively. Here exclusive use is what other
    // programs go by and what ends with the process, however it ends: the
    // UUCP lock file (another program's keeps this one out; ours names our
    // PID) and the flock (as picocom, tio and another ttyhub take it). Not
    // TIOCEXCL: that flag stays on the tty after its setter is killed, and
    // the next opener without CAP_SYS_ADMIN is refused for as long as the
    // device lives.
    std::string lock;
    if (share_mode == 0 && !linux_conventions::take_uucp_lock(path, lock)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking, and never the controlling terminal of this process.
    int fd = open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        linux_conventions::release_uucp_lock(lock);
        record_errno(e);
        return INVALID_HANDLE_VALUE;
    }
    if (share_mode == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        linux_conventions::release_uucp_lock(lock);
        SetLastError(e == EWOULDBLOCK ? ERROR_ACCESS_DENIED : error_from_errno(e));
        return INVALID_HANDLE_VALUE;
    }
    auto* f = new (std::nothrow) SerialFile();
    if (f == nullptr) {
        close(fd);
        linux_conventions::release_uucp_lock(lock);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->fd = fd;
    f->uucp_lock = lock;
    f->read_op.file = f;
    f->read_op.reading = true;
    f->write_op.file = f;
    f->write_op.reading = false;
    watch_lines(*f);
    return f;
}

DWORD QueryDosDeviceA(LPCSTR device_name, LPSTR target_path, DWORD size) {
    unsigned long n = 0;
    // A DOS device name is bare: Windows finds nothing for "\\.\COM3".
    if (device_name == nullptr || device_name[0] == '\\' || !com_number(device_name, n)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::string path = linux_conventions::com_device_path(n);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {  // as on Windows, a port with no device has no name
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::size_t stored = path.size() + 2;
    if (target_path == nullptr || stored > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target_path, path.data(), path.size());
    target_path[path.size()] = '\0';
    target_path[path.size() + 1] = '\0';
    return static_cast<DWORD>(stored);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    f->read_op.read_buffer = static_cast<char*>(buffer);
    return start(f, f->read_op, to_read, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    f->write_op.write_buffer = static_cast<const char*>(buffer);
    return start(f, f->write_op, to_write, written, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    SerialFile* f = as_file(file);
    if (f == nullptr || overlapped == nullptr) {
        if (f != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The pump that asks never waits for the other pump's read or write.
    return overlapped_result(*overlapped, transferred, wait);
}

BOOL CancelIo(HANDLE file) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    // As on Windows, only the operations this thread started: the pump that
    // cancels its read must not cut the other pump's write short.
    for (SerialOp* op : {&f->read_op, &f->write_op}) {
        std::lock_guard<std::mutex> g(op->lock);
        if (op->pending && pthread_equal(op->owner, pthread_self())) cancel(*op);
    }
    return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) {
        std::lock_guard<std::mutex> g(f->read_op.lock);
        if (flags & PURGE_RXABORT) cancel(f->read_op);
        if (flags & PURGE_RXCLEAR) {
            f->input.start = f->input.count = 0;
            f->input.queued.store(0, std::memory_order_relaxed);
        }
    }
    if (flags & PURGE_TXABORT) {
        std::lock_guard<std::mutex> g(f->write_op.lock);
        cancel(f->write_op);
    }
    if ((flags & (PURGE_RXCLEAR | PURGE_TXCLEAR)) &&
        flush_device(f->fd, (flags & PURGE_RXCLEAR) != 0, (flags & PURGE_TXCLEAR) != 0) != 0) {
        record_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    SerialFile* f = as_file(file);
    if (f == nullptr) return FALSE;
    if (timeouts == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::scoped_lock g(f->read_op.lock, f->write_op.lock);
    f->timeouts = *timeouts;
    return TRUE;
}

}  // namespace winapi
