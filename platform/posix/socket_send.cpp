// Windows Sockets' sends on BSD sockets: overlapped WSASend and the send
// buffer in front of it, plain send, and the calls that wait for or cancel
// a send.
#include "socket_records.h"
// socket_records.h first: the POSIX headers below must not see the Winsock names.
#include <cerrno>
#include <cstring>

#include "native_net.h"

namespace winapi {
namespace detail {

namespace {

void finish(SocketSend& op, DWORD status) { complete_operation(op, status); }

// Hands the send buffer over as far as the socket takes it, waiting for room
// as the socket's own send would when `wait`. Returns 0 once it is empty,
// EAGAIN while the socket is full, or the errno of a failure, whose bytes
// are dropped like those the socket itself would have lost.
int hand_over_unsent(SocketSend& op, bool wait) {
    while (op.unsent_count > 0) {
        const char* from = op.unsent.data() + op.unsent_start;
        const long n = wait ? native_net::send_fd(op.fd, from, op.unsent_count, 0)
                            : native_net::send_nowait(op.fd, from, op.unsent_count);
        if (n < 0) {
            if (errno == EAGAIN) return EAGAIN;
            const int failure = errno;
            op.unsent_start = op.unsent_count = 0;
            return failure;
        }
        op.unsent_start += static_cast<DWORD>(n);
        op.unsent_count -= static_cast<DWORD>(n);
    }
    op.unsent_start = 0;
    return 0;
}

// The same, never waiting; true when the buffer is empty. A failure is the
// next send's to report.
bool push_unsent(SocketSend& op) {
    const int failure = hand_over_unsent(op, false);
    if (failure == EAGAIN) return false;
    if (failure != 0) op.unsent_error = connection_error(*op.record, failure);
    return true;
}

// Hands over what the socket takes now: first what the send buffer holds.
// A short send means the socket is full: the next try waits for room rather
// than meeting EAGAIN at once.
void push(SocketSend& op) {
    if (!push_unsent(op)) return;
    const long n = native_net::send_nowait(op.fd, op.buffer + op.done, op.asked - op.done);
    if (n < 0) {
        if (errno != EAGAIN) finish(op, static_cast<DWORD>(connection_error(*op.record, errno)));
        return;
    }
    op.done += static_cast<DWORD>(n);
    if (op.done == op.asked) finish(op, ERROR_SUCCESS);
}

// Copies a send into the buffer if it fits; true when it did.
bool buffer_send(SocketRecord& r, const char* bytes, DWORD count) {
    SocketSend& op = r.send;
    if (!op.buffering || count > op.buffer_capacity - op.unsent_start - op.unsent_count) return false;
    std::memcpy(op.unsent.data() + op.unsent_start + op.unsent_count, bytes, count);
    op.unsent_count += count;
    // The send buffer this thread has filled last, while it may still hold
    // bytes. The record outlives its socket, so a stale one is harmless.
    held_by_this_thread = &op.unsent_source;
    return true;
}

}  // namespace

bool SocketSend::prepare(pollfd& p, std::int64_t& deadline_ms) {
    std::lock_guard<std::mutex> g(lock);
    if (!pending) return false;
    p = pollfd{fd, POLLOUT, 0};
    deadline_ms = -1;
    return true;
}

void SocketSend::advance(short revents) {
    std::lock_guard<std::mutex> g(lock);
    if (pending && (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) push(*this);
}

// A pending send hands the buffer over itself.
bool UnsentBytes::prepare(pollfd& p, std::int64_t& deadline_ms) {
    std::lock_guard<std::mutex> g(send->lock);
    if (send->pending || send->unsent_count == 0) return false;
    p = pollfd{send->fd, POLLOUT, 0};
    deadline_ms = -1;
    return true;
}

void UnsentBytes::advance(short revents) {
    std::lock_guard<std::mutex> g(send->lock);
    if (!send->pending && (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) push_unsent(*send);
}

bool UnsentBytes::flush() {
    std::lock_guard<std::mutex> g(send->lock);
    // A pending send hands the buffer over itself, but it may be cancelled
    // first: the thread keeps the buffer until it is empty.
    return !send->pending && push_unsent(*send);
}

bool cancel_send(SocketRecord& r, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> g(r.send.lock);
    if (!r.send.pending || (overlapped != nullptr && r.send.overlapped != overlapped)) return false;
    finish(r.send, WSA_OPERATION_ABORTED);
    return true;
}

void flush_before_end(SocketRecord& r) {
    std::lock_guard<std::mutex> g(r.send.lock);
    if (!r.send.pending) push_unsent(r.send);
    r.send.unsent_start = r.send.unsent_count = 0;
}

void reset_send(SocketSend& op) {
    std::lock_guard<std::mutex> g(op.lock);
    op.buffering = true;
    op.unsent_start = op.unsent_count = 0;
    op.unsent_error = 0;
}

}  // namespace detail

using namespace detail;

int send(SOCKET s, const char* buffer, int length, int flags) {
    // What earlier overlapped sends left in the send buffer goes first, as
    // a send on this socket would take it.
    if (SocketRecord* r = open_socket(fd_of(s)); r != nullptr) {
        std::lock_guard<std::mutex> g(r->send.lock);
        if (const int failure = hand_over_unsent(r->send, true); failure != 0) {
            SetLastError(static_cast<DWORD>(connection_error(*r, failure)));
            return SOCKET_ERROR;
        }
    }
    // A client that has gone is an error code here, never a SIGPIPE.
    long n = native_net::send_fd(fd_of(s), buffer, length < 0 ? 0 : static_cast<unsigned long>(length), flags);
    if (n < 0) {
        const int e = errno;
        SocketRecord* r = open_socket(fd_of(s));
        SetLastError(static_cast<DWORD>(r != nullptr ? connection_error(*r, e) : wsa_error_from_errno(e)));
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (buffers == nullptr || count != 1) {
        SetLastError(WSAEINVAL);  // one buffer is all the server sends from
        return SOCKET_ERROR;
    }
    if (flags != 0 || completion != nullptr) {
        SetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    const int length = static_cast<int>(buffers[0].len > 0x7fffffff ? 0x7fffffff : buffers[0].len);
    if (overlapped == nullptr) {
        const int n = send(s, buffers[0].buf, length, 0);
        if (n == SOCKET_ERROR) return SOCKET_ERROR;
        if (sent != nullptr) *sent = static_cast<DWORD>(n);
        return 0;
    }
    Event* e = as_event(overlapped->hEvent);
    if (e == nullptr) {
        SetLastError(WSAEINVAL);  // only sends with a completion event are used
        return SOCKET_ERROR;
    }
    SocketRecord* r = open_socket(fd_of(s));
    if (r == nullptr) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    SocketSend& op = r->send;
    std::lock_guard<std::mutex> g(op.lock);
    if (op.pending) {
        SetLastError(WSAEINPROGRESS);  // one send at a time
        return SOCKET_ERROR;
    }
    if (op.unsent_error != 0) {
        SetLastError(static_cast<DWORD>(op.unsent_error));
        op.unsent_error = 0;
        return SOCKET_ERROR;
    }
    const DWORD count_asked = static_cast<DWORD>(length);
    if (buffer_send(*r, buffers[0].buf, count_asked) ||
        (push_unsent(op) && op.unsent_error == 0 && buffer_send(*r, buffers[0].buf, count_asked))) {
        store_result(*overlapped, ERROR_SUCCESS, count_asked);
        set_event(*e);
        if (sent != nullptr) *sent = count_asked;
        return 0;
    }
    if (op.unsent_error != 0) {
        SetLastError(static_cast<DWORD>(op.unsent_error));
        op.unsent_error = 0;
        return SOCKET_ERROR;
    }
    ResetEvent(e);
    op.overlapped = overlapped;
    op.event = e;
    op.buffer = buffers[0].buf;
    op.asked = static_cast<DWORD>(length);
    op.done = 0;
    op.pending = true;
    store_result(*overlapped, WSA_IO_PENDING, 0);
    push(op);
    if (!op.pending) {
        const DWORD status = result_status(*overlapped);
        if (status != ERROR_SUCCESS) {
            // Failed at once (nothing moved): no completion is signalled.
            ResetEvent(e);
            SetLastError(status);
            return SOCKET_ERROR;
        }
        if (sent != nullptr) *sent = op.done;
        return 0;  // its event is raised, as for any completion
    }
    attach_source(*e, &op);
    SetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

BOOL WSAGetOverlappedResult(SOCKET, LPWSAOVERLAPPED overlapped, LPDWORD transferred, BOOL wait, LPDWORD flags) {
    flush_thread_sends();
    if (overlapped == nullptr) {
        SetLastError(WSAEFAULT);
        return FALSE;
    }
    const BOOL done = overlapped_result(*overlapped, transferred, wait);
    if (flags != nullptr && result_status(*overlapped) != WSA_IO_PENDING) *flags = 0;
    return done;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    flush_thread_sends();
    // A SOCKET passed as a HANDLE is a descriptor number; every other HANDLE
    // points at an object of this layer.
    const auto value = reinterpret_cast<std::uintptr_t>(file);
    if (value <= 0x7fffffff) {
        if (SocketRecord* r = open_socket(static_cast<int>(value)); r != nullptr) {
            if (cancel_send(*r, overlapped)) return TRUE;
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
    }
    // Nothing is ever mapped in the lowest 64 KiB (vm.mmap_min_addr): a value
    // there is a socket that is no more, never an object.
    if (value < 0x10000) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object* o = as_object(file);
    return o != nullptr ? o->cancel_io(overlapped) : FALSE;
}

}  // namespace winapi
