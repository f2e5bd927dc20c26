// The socket records by descriptor (socket_records.h): the lookup that the
// calls (sockets.cpp) and the sends (socket_send.cpp) both make, and the
// failure of a connection that both sides report.
#include "socket_records.h"
// socket_records.h first: the POSIX headers below must not see the Winsock names.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace winapi::detail {
namespace {

// Records by descriptor: the usual small numbers without a lock, so that the
// two pumps' calls on one socket share none; the rest in a map.
constexpr int direct_records = 1024;
std::array<std::atomic<SocketRecord*>, direct_records> direct{};
std::mutex records_lock;
std::map<int, SocketRecord*> other_records;  // guarded by records_lock

// How many milliseconds a send that met a broken pipe waits at most for a
// receive to keep the failure it met first.
constexpr int failure_kept_tries = 20;

}  // namespace

int fd_of(SOCKET s) { return s == INVALID_SOCKET || s > 0x7fffffff ? -1 : static_cast<int>(s); }

SocketRecord* record_of(int fd) {
    if (fd < 0) return nullptr;
    if (fd < direct_records) return direct[static_cast<std::size_t>(fd)].load(std::memory_order_acquire);
    std::lock_guard<std::mutex> g(records_lock);
    auto it = other_records.find(fd);
    return it == other_records.end() ? nullptr : it->second;
}

void add_record(int fd, SocketRecord* r) {
    if (fd < direct_records) {
        direct[static_cast<std::size_t>(fd)].store(r, std::memory_order_release);
    } else {
        std::lock_guard<std::mutex> g(records_lock);
        other_records[fd] = r;
    }
}

SocketRecord* open_socket(int fd) {
    SocketRecord* r = record_of(fd);
    return r != nullptr && r->open.load(std::memory_order_acquire) ? r : nullptr;
}

int connection_error(SocketRecord& r, int e) {
    if (e == ETIMEDOUT || e == ECONNRESET || e == ECONNABORTED || e == EHOSTUNREACH || e == ENETUNREACH) {
        int none = 0;
        r.failure.compare_exchange_strong(none, wsa_error_from_errno(e));
        return r.failure.load();
    }
    if (e == EPIPE) {
        // A receive that met the failure keeps it before it lets go of the
        // receive queue's lock: while one holds it, wait a moment for that.
        for (int tries = 0; r.failure.load() == 0 && tries < failure_kept_tries; ++tries) {
            if (r.input.lock.try_lock()) {
                r.input.lock.unlock();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (const int failure = r.failure.load(); failure != 0) return failure;
    }
    return wsa_error_from_errno(e);
}

}  // namespace winapi::detail
