// The objects behind a HANDLE, shared by this layer's own files.
#pragma once

#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace winapi::detail {

enum class Kind { event, thread, file, service };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

// Something that raises an event when a descriptor becomes ready: a pending
// overlapped operation, or a listening socket selected for FD_ACCEPT.
struct EventSource {
    virtual ~EventSource() = default;
    // Fills the descriptor to poll and the monotonic time (ms) by which
    // advance() must run even without readiness (-1: none). Returns false
    // when there is nothing to wait for any more.
    virtual bool prepare(pollfd& p, std::int64_t& deadline_ms) = 0;
    // Called by the waiting thread after the poll; raises the event when done.
    virtual void advance(short revents) = 0;
};

// The flag is the event's state. The eventfd only wakes threads parked in
// poll(): it is written when the event is raised while somebody waits, and
// drained when the event is cleared, so raising and clearing an event that
// nobody waits on (a completion that came at once) costs no system call.
struct Event : Object {
    Event();
    ~Event() override;
    std::atomic<bool> signalled{false};
    std::atomic<int> waiters{0};  // threads that may be about to poll fd
    int fd = -1;                  // eventfd
    std::mutex lock;
    bool fd_raised = false;  // guarded by lock: fd holds a count
    // Changed under lock; read without it, so that a look at an event (a
    // pump's zero-time look at stop_pumps) takes no lock another thread holds.
    std::atomic<EventSource*> source{nullptr};
};

// The event behind a HANDLE, or nullptr (ERROR_INVALID_HANDLE recorded).
Event* as_event(HANDLE h);
void set_event(Event& e);
void attach_source(Event& e, EventSource* source);
void detach_source(Event& e, EventSource* source);

std::int64_t now_ms();

// Windows error codes from errno, for file and for socket calls.
DWORD error_from_errno(int e);
int wsa_error_from_errno(int e);
int errno_from_error(DWORD code);
// Records errno as the thread's last error; returns the recorded code.
DWORD record_errno(int e);
int record_wsa_errno(int e);

// An overlapped operation's result lives in its OVERLAPPED, as on Windows:
// Internal is ERROR_IO_PENDING until it completes, then its status, with the
// count in InternalHigh. The completing thread stores the count first, so a
// thread that reads the status without a lock finds the count beside it.
inline void store_result(OVERLAPPED& overlapped, DWORD status, DWORD transferred) {
    std::atomic_ref<ULONG_PTR>(overlapped.InternalHigh).store(transferred, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped.Internal).store(status, std::memory_order_release);
}
inline DWORD result_status(OVERLAPPED& overlapped) {
    return static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(overlapped.Internal).load(std::memory_order_acquire));
}
inline DWORD result_count(OVERLAPPED& overlapped) {
    return static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(overlapped.InternalHigh).load(std::memory_order_relaxed));
}

// Completes a pending operation of this layer's (a serial read or write, a
// socket send): its result first, then its event, with its source detached.
template <class Operation>
void complete_operation(Operation& op, DWORD status) {
    op.pending = false;
    store_result(*op.overlapped, status, op.done);
    detach_source(*op.event, &op);
    set_event(*op.event);
}

// GetOverlappedResult and WSAGetOverlappedResult alike (Winsock's pending
// and incomplete codes are the same numbers): as on Windows, the OVERLAPPED
// itself tells whether its operation is done, so no lock of the operation is
// taken; waiting on its event drives the operation to its completion. FALSE,
// with the error recorded, for an operation that failed or, without `wait`,
// is not done yet.
inline BOOL overlapped_result(OVERLAPPED& overlapped, LPDWORD transferred, BOOL wait) {
    DWORD status;
    while ((status = result_status(overlapped)) == ERROR_IO_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    }
    if (transferred != nullptr) *transferred = result_count(overlapped);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

// The send buffer of the socket this thread has sent on (sockets.cpp):
// handed over before the thread would sleep in a wait and when it ends.
// While the socket is full, the thread's waits drive the source that hands
// over the rest; nullptr when there is none.
void flush_thread_sends();
EventSource* thread_unsent_source();
// Serial device handles: defined in serial_device.cpp, closed through CloseHandle.
bool close_file(Object* o);
// CancelIoEx on a serial device.
BOOL cancel_file_operations(HANDLE file, OVERLAPPED* overlapped);
// Threads: waits on a thread wait for its end.
Event* thread_done_event(Object* o);
bool close_thread(Object* o);
// Service-manager handles.
bool close_service_handle(Object* o);

}  // namespace winapi::detail
