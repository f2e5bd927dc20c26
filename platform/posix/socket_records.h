// What the layer keeps of each socket, shared by sockets.cpp (the calls and
// the receive queue) and socket_send.cpp (overlapped sends and the send
// buffer), which both find a socket's record through socket_records.cpp.
#pragma once

#include "objects.h"
// objects.h first: the POSIX headers below must not see the Winsock names.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace winapi::detail {

struct SocketSend;
struct SocketRecord;

// The bytes a socket's send buffer still holds while the socket is full,
// handed over by the waits of the thread that sent them (see SocketSend).
struct UnsentBytes : HeldSends {
    SocketSend* send = nullptr;
    bool prepare(pollfd& p, std::int64_t& deadline_ms) override;
    void advance(short revents) override;
    bool flush() override;
};

// An overlapped WSASend, driven like a serial operation by whichever thread
// waits on its event: it polls the socket for room and hands over what fits.
//
// In front of it is a send buffer, as Windows keeps one for each socket: a
// send that fits completes at once, its bytes copied, and the buffer goes to
// the socket in one system call for many sends. It goes before the sending
// thread would sleep in a wait, when it makes any other socket call, when
// it ends, when the buffer is full and when the socket is shut down or
// closed, so bytes wait only while their sender has more to send at once.
// While the socket is full the rest goes out as it takes it, driven by the
// sender's waits, and always before any later send's bytes.
struct SocketSend : EventSource {
    static constexpr DWORD buffer_capacity = 8192;
    int fd = -1;
    SocketRecord* record = nullptr;  // the socket's, for how its connection failed
    std::mutex lock;
    bool pending = false;  // guarded by lock, like every field below
    OVERLAPPED* overlapped = nullptr;
    Event* event = nullptr;
    const char* buffer = nullptr;
    DWORD asked = 0;
    DWORD done = 0;
    // The send buffer; not used once the sending side is shut down, so that
    // a send then fails as the socket's own would.
    bool buffering = true;
    DWORD unsent_start = 0;
    DWORD unsent_count = 0;
    int unsent_error = 0;  // why handing over the buffer failed; the next send reports it
    std::array<char, buffer_capacity> unsent;
    UnsentBytes unsent_source;

    bool prepare(pollfd& p, std::int64_t& deadline_ms) override;
    void advance(short revents) override;
};

// What the layer keeps of a socket. A record lives as long as the process
// and serves each socket that gets its descriptor number, so a thread still
// holding the send of a closed socket never meets freed memory.
//
// Each socket has a receive queue of the layer's own: recv reads the socket a
// wake-up's worth at a time into it and hands out what the caller asks for,
// so a reader of 1 KiB pieces makes one system call for many of them, and a
// select on a socket with bytes queued answers without one. The queue belongs
// to the receiving side alone, the send to the sending side alone: the two
// pumps on one socket share no lock.
struct SocketInput {
    static constexpr DWORD capacity = 16384;
    std::mutex lock;
    std::array<char, capacity> bytes;
    DWORD start = 0;  // guarded by lock, like count
    DWORD count = 0;
    std::atomic<DWORD> queued{0};  // count, for a look without the lock
};

struct SocketRecord {
    std::atomic<bool> open{false};
    // How the connection failed (WSAETIMEDOUT, WSAECONNRESET, ...), once the
    // system has told a call of either side; 0 while it stands. The system
    // tells it once, to the first call that meets it, and the end of the
    // stream after: kept here, the other side's calls report it too, as on
    // Windows, where a failed connection fails every call on it.
    std::atomic<int> failure{0};
    alignas(64) SocketInput input;
    alignas(64) SocketSend send;
};

// Kept by socket_records.cpp:
// The descriptor of a SOCKET; -1 for none.
int fd_of(SOCKET s);
// The record of an open socket of this layer's, or nullptr.
SocketRecord* open_socket(int fd);
// The record for descriptor `fd`, open or not, or nullptr when it has none yet.
SocketRecord* record_of(int fd);
// Gives descriptor `fd` its record, once (records are never freed).
void add_record(int fd, SocketRecord* r);

// The Windows error of a call on r's connection that failed with errno e:
// a failure of the connection is kept (the first one), and a call that
// meets its aftermath (EPIPE) reports it. Each side keeps a failure it met
// before it lets go of its lock (the receive queue's, the send's), and
// looks for one the other side met under that side's lock, never holding
// its own while it waits for the other's: the send only tries the queue's
// lock, for a few milliseconds.
int connection_error(SocketRecord& r, int e);

// Kept by socket_send.cpp, for the calls of sockets.cpp:
// Cancels the socket's pending send if it is `overlapped` (or any, given
// nullptr); false when there is none such.
bool cancel_send(SocketRecord& r, OVERLAPPED* overlapped);
// Hands the send buffer over as far as the socket takes it now; what is left
// is dropped (the socket is being closed or shut down).
void flush_before_end(SocketRecord& r);
// A new socket's send side: empty, buffering.
void reset_send(SocketSend& op);

}  // namespace winapi::detail
