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

struct Event;

// Each kind answers the calls that take any HANDLE (CloseHandle, the waits,
// CancelIoEx) itself, in the file that makes it: this file and events.cpp,
// which every kind builds on, name no procedure of theirs.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // CloseHandle: frees the object; false, with the error recorded, for an
    // object that is no handle to close.
    virtual bool close_handle();
    // The event a wait on the object watches, or nullptr: not waitable.
    virtual Event* wait_event() { return nullptr; }
    // CancelIoEx: ends the object's pending operations that use `overlapped`
    // (any, given nullptr).
    virtual BOOL cancel_io(OVERLAPPED* overlapped);
    Kind kind;
};

// The object behind a HANDLE, or nullptr (ERROR_INVALID_HANDLE recorded).
Object* as_object(HANDLE h);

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
    bool close_handle() override;
    Event* wait_event() override { return this; }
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

// Bytes this thread has sent that the layer still holds (a socket's send
// buffer), set by the file that holds them: handed over before the thread
// would sleep in a wait and when it ends. While they cannot go, the thread's
// waits drive this source, which hands over the rest; nullptr when there are
// none.
struct HeldSends : EventSource {
    // Hands over what can go now; true when nothing is held any more.
    virtual bool flush() = 0;
};
extern constinit thread_local HeldSends* held_by_this_thread;
inline void flush_thread_sends() {
    if (HeldSends* h = held_by_this_thread; h != nullptr && h->flush()) held_by_this_thread = nullptr;
}

}  // namespace winapi::detail
