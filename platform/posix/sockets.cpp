// Windows Sockets on BSD sockets.
#include "socket_records.h"
// socket_records.h first: the POSIX headers below must not see the Winsock names.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "native_net.h"

namespace winapi {
using namespace detail;

namespace {

std::mutex sockets_lock;
int startup_count = 0;  // guarded by sockets_lock

// A socket selected for FD_ACCEPT (a listener) or FD_READ/FD_CLOSE (a
// connection): the thread waiting on its event polls the descriptor and
// raises the event while a connection is queued, or while data, the end of
// the stream or a failure waits to be received.
bool input_waiting(int fd);

struct AcceptWatch : EventSource {
    int fd = -1;
    Event* event = nullptr;
    bool prepare(pollfd& p, std::int64_t& deadline_ms) override {
        p = pollfd{fd, POLLIN, 0};
        deadline_ms = -1;
        // As on Windows, FD_READ stays signalled while bytes wait to be
        // received, the layer's own receive queue among them.
        if (input_waiting(fd)) set_event(*event);
        return true;
    }
    void advance(short revents) override {
        if (revents & (POLLIN | POLLERR | POLLHUP)) set_event(*event);
    }
};

// Sockets that have an event association (guarded by sockets_lock). As on
// Windows, such a socket is non-blocking and refuses FIONBIO 0 until the
// association is removed, and a socket accepted from it inherits it.
std::map<int, AcceptWatch*> associations;

void drop_association(int fd) {
    std::lock_guard<std::mutex> g(sockets_lock);
    auto it = associations.find(fd);
    if (it == associations.end()) return;
    if (it->second->event != nullptr) detach_source(*it->second->event, it->second);
    delete it->second;
    associations.erase(it);
}

bool set_nonblocking(int fd, bool on) { return native_net::set_nonblocking(fd, on) == 0; }

// The record of a socket this layer has just made or accepted.
void open_record(int fd) {
    SocketRecord* r = record_of(fd);
    if (r == nullptr) {
        // Default-initialised: the queue's pages are touched only when bytes come.
        r = new SocketRecord;
        r->send.fd = fd;
        r->send.record = r;
        r->send.unsent_source.send = &r->send;
        add_record(fd, r);
    }
    {
        std::lock_guard<std::mutex> g(r->input.lock);
        r->input.start = r->input.count = 0;
        r->input.queued.store(0, std::memory_order_relaxed);
    }
    reset_send(r->send);
    r->failure.store(0, std::memory_order_relaxed);
    r->open.store(true, std::memory_order_release);
}

bool input_waiting(int fd) {
    SocketRecord* r = open_socket(fd);
    return r != nullptr && r->input.queued.load(std::memory_order_acquire) > 0;
}

// Hands out up to `length` queued bytes; with MSG_PEEK they stay queued.
int take_input(SocketInput& in, char* buffer, int length, bool peek) {
    const DWORD n = in.count < static_cast<DWORD>(length) ? in.count : static_cast<DWORD>(length);
    std::memcpy(buffer, in.bytes.data() + in.start, n);
    if (!peek) {
        in.count -= n;
        in.start = in.count == 0 ? 0 : in.start + n;
        in.queued.store(in.count, std::memory_order_release);
    }
    return static_cast<int>(n);
}

}  // namespace

int WSAStartup(WORD version, LPWSADATA data) {
    if (data == nullptr) return WSAEFAULT;
    if (LOBYTE(version) < 1) return 10092;  // WSAVERNOTSUPPORTED
    std::memset(data, 0, sizeof *data);
    // Grant what was asked for, up to 2.2, as Windows does.
    WORD granted = version;
    if (LOBYTE(version) > 2 || (LOBYTE(version) == 2 && HIBYTE(version) > 2)) granted = MAKEWORD(2, 2);
    data->wVersion = granted;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "Windows Sockets on POSIX");
    std::strcpy(data->szSystemStatus, "Running");
    std::lock_guard<std::mutex> g(sockets_lock);
    ++startup_count;
    return 0;
}

int WSACleanup() {
    std::lock_guard<std::mutex> g(sockets_lock);
    if (startup_count == 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    --startup_count;
    return 0;
}

WSAEVENT WSACreateEvent() {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) SetLastError(WSAENOBUFS);
    return h;
}

BOOL WSAResetEvent(WSAEVENT event) { return ResetEvent(event); }

BOOL WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }

int WSAEventSelect(SOCKET s, WSAEVENT event, long network_events) {
    int fd = fd_of(s);
    if (fd < 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    drop_association(fd);
    // No network events removes the association whatever the event handle,
    // which Windows then ignores; the socket stays non-blocking.
    if (network_events == 0) return 0;
    Event* e = as_event(event);
    if (e == nullptr || (network_events & ~(FD_ACCEPT | FD_READ | FD_CLOSE)) != 0) {
        // Only these are needed by the server.
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (!set_nonblocking(fd, true)) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    auto* w = new AcceptWatch();
    w->fd = fd;
    w->event = e;
    {
        std::lock_guard<std::mutex> g(sockets_lock);
        associations[fd] = w;
    }
    attach_source(*e, w);
    return 0;
}

SOCKET socket(int family, int type, int) {
    {
        std::lock_guard<std::mutex> g(sockets_lock);
        if (startup_count == 0) {
            SetLastError(WSANOTINITIALISED);
            return INVALID_SOCKET;
        }
    }
    if (family != AF_INET || type != SOCK_STREAM) {
        SetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd = native_net::tcp_socket();
    if (fd < 0) {
        record_wsa_errno(errno);
        return INVALID_SOCKET;
    }
    open_record(fd);
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* address, int length) {
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    if (in.sin_family != AF_INET) {
        SetLastError(WSAEAFNOSUPPORT);
        return SOCKET_ERROR;
    }
    if (native_net::bind_ipv4(fd_of(s), in.sin_addr.s_addr, in.sin_port) != 0) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (native_net::listen_fd(fd_of(s), backlog) != 0) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
    int fd = fd_of(s);
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
    int client = native_net::accept_ipv4(fd, &peer_address, &peer_port);
    if (client < 0) {
        record_wsa_errno(errno);
        return INVALID_SOCKET;
    }
    if (address != nullptr && length != nullptr && *length >= static_cast<int>(sizeof(sockaddr_in))) {
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_port = peer_port;
        out.sin_addr.s_addr = peer_address;
        std::memcpy(address, &out, sizeof out);
        *length = sizeof out;
    }
    open_record(client);
    // As on Windows, the accepted socket inherits the listener's event
    // association: it is non-blocking until that association is removed.
    std::lock_guard<std::mutex> g(sockets_lock);
    auto it = associations.find(fd);
    if (it != associations.end()) {
        set_nonblocking(client, true);
        auto* w = new AcceptWatch();
        w->fd = client;
        w->event = nullptr;  // a connected socket never has a connection to accept
        associations[client] = w;
    }
    return static_cast<SOCKET>(client);
}

int WSAFDIsSet(SOCKET s, fd_set* set) {
    for (UINT i = 0; i < set->fd_count && i < static_cast<UINT>(fd_set_size); ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

int select(int, fd_set* readable, fd_set* writable, fd_set* failed, const timeval* timeout) {
    flush_thread_sends();
    std::array<pollfd, 3 * fd_set_size> fds;
    std::size_t used = 0;
    auto add = [&](fd_set* set, short events) {
        if (set == nullptr) return;
        for (UINT i = 0; i < set->fd_count && i < static_cast<UINT>(fd_set_size); ++i)
            fds[used++] = pollfd{fd_of(set->fd_array[i]), events, 0};
    };
    add(readable, POLLIN);
    add(writable, POLLOUT);
    add(failed, POLLPRI);
    if (used == 0) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Sockets with bytes in their receive queue are readable now: the others
    // are only looked at, and when nothing else is asked, not even that.
    std::array<bool, fd_set_size> queued{};
    UINT queued_count = 0;
    const UINT reading =
        readable == nullptr ? 0 : (readable->fd_count < fd_set_size ? readable->fd_count : fd_set_size);
    for (UINT i = 0; i < reading; ++i)
        if (input_waiting(fd_of(readable->fd_array[i]))) {
            queued[i] = true;
            ++queued_count;
        }
    if (queued_count > 0 && queued_count == used) {
        readable->fd_count = queued_count;
        return static_cast<int>(queued_count);
    }
    const timeval now{0, 0};
    if (queued_count > 0) timeout = &now;
    const std::int64_t end =
        timeout == nullptr ? -1
                           : now_ms() + static_cast<std::int64_t>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    int r;
    for (;;) {
        int wait = -1;
        if (end >= 0) {
            std::int64_t left = end - now_ms();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        r = poll(fds.data(), used, wait);
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    // Rebuild each set with its ready sockets. A readable socket includes one
    // at end of stream or in error: recv then reports which.
    int ready = 0;
    std::size_t k = 0;
    auto keep = [&](fd_set* set, short mask) {
        if (set == nullptr) return;
        UINT out = 0;
        for (UINT i = 0; i < set->fd_count; ++i, ++k)
            if (fds[k].revents & mask) {
                set->fd_array[out++] = set->fd_array[i];
                ++ready;
            }
        set->fd_count = out;
    };
    for (UINT i = 0; i < reading; ++i)
        if (queued[i]) fds[i].revents |= POLLIN;
    keep(readable, POLLIN | POLLHUP | POLLERR | POLLNVAL);
    keep(writable, POLLOUT | POLLHUP | POLLERR | POLLNVAL);
    keep(failed, POLLPRI);
    return ready;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    flush_thread_sends();
    const int fd = fd_of(s);
    SocketRecord* r = open_socket(fd);
    const bool peek = flags == MSG_PEEK;
    if (r == nullptr || length <= 0 || (flags != 0 && !peek)) {
        long n = native_net::recv_fd(fd, buffer, length < 0 ? 0 : static_cast<unsigned long>(length), flags);
        if (n < 0) {
            record_wsa_errno(errno);
            return SOCKET_ERROR;
        }
        return static_cast<int>(n);
    }
    SocketInput& in = r->input;
    std::unique_lock<std::mutex> g(in.lock);
    if (in.count > 0) return take_input(in, buffer, length, peek);
    // The queue is empty: a peek looks at the socket itself; a receive waits
    // (if the socket blocks) for what the socket has and queues it.
    long n = peek ? native_net::recv_fd(fd, buffer, static_cast<unsigned long>(length), MSG_PEEK)
                  : native_net::recv_fd(fd, in.bytes.data(), in.capacity, 0);
    if (n < 0) {
        SetLastError(static_cast<DWORD>(connection_error(*r, errno)));
        return SOCKET_ERROR;
    }
    if (n == 0) {
        // The end of the stream of a connection that failed: the failure,
        // which a send may have met first. A send keeps it before it lets go
        // of the send's lock (never taken while holding the queue's).
        g.unlock();
        int failure = 0;
        {
            std::lock_guard<std::mutex> s(r->send.lock);
            failure = r->failure.load();
        }
        if (failure != 0) {
            SetLastError(static_cast<DWORD>(failure));
            return SOCKET_ERROR;
        }
        return 0;
    }
    if (peek) return static_cast<int>(n);
    in.start = 0;
    in.count = static_cast<DWORD>(n);
    return take_input(in, buffer, length, false);
}

int shutdown(SOCKET s, int how) {
    flush_thread_sends();
    // Bytes sent before go before the end of the stream; what the socket
    // cannot take now is dropped, as a send pending here would be cancelled.
    if (SocketRecord* r = open_socket(fd_of(s)); r != nullptr && how != SD_RECEIVE) {
        flush_before_end(*r);
        std::lock_guard<std::mutex> g(r->send.lock);
        r->send.buffering = false;
    }
    auto native = how == SD_RECEIVE ? native_net::Shut::receive
                  : how == SD_SEND  ? native_net::Shut::send
                                    : native_net::Shut::both;
    if (native_net::shutdown_fd(fd_of(s), native) != 0) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int closesocket(SOCKET s) {
    int fd = fd_of(s);
    if (fd < 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    drop_association(fd);
    flush_thread_sends();
    // As on Windows, a send still pending completes, cancelled; what the
    // send buffer holds goes as far as the socket takes it.
    if (SocketRecord* r = open_socket(fd); r != nullptr) {
        cancel_send(*r, nullptr);
        flush_before_end(*r);
        r->open.store(false, std::memory_order_release);
    }
    // Never retried: after EINTR the descriptor may already be reused.
    if (close(fd) != 0 && errno != EINTR) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
    int fd = fd_of(s);
    if (command != FIONBIO || argument == nullptr) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    {
        std::lock_guard<std::mutex> g(sockets_lock);
        if (*argument == 0 && associations.count(fd) != 0) {
            SetLastError(WSAEINVAL);  // Windows refuses blocking mode while an event is associated
            return SOCKET_ERROR;
        }
    }
    if (!set_nonblocking(fd, *argument != 0)) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

u_short htons(u_short value) { return native_net::host_to_network(value); }
u_short ntohs(u_short value) { return native_net::network_to_host(value); }

}  // namespace winapi
