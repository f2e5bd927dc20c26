// Socket options: setsockopt and WSAIoctl(SIO_KEEPALIVE_VALS), with the
// Windows units (milliseconds, seconds) turned into the Linux ones.
#include "objects.h"
// objects.h first: the POSIX headers below must not see the Winsock names.
#include <cerrno>
#include <cstring>

#include "native_net.h"

namespace winapi {
using namespace detail;

namespace {

// SOCKET is unsigned, so INVALID_SOCKET and values beyond the int range must become -1 here; a
// bare cast could turn them into some other descriptor number.
int fd_of(SOCKET s) { return s == INVALID_SOCKET || s > 0x7fffffff ? -1 : static_cast<int>(s); }

// Windows sends this many keep-alive probes and lets nobody change it
// through SIO_KEEPALIVE_VALS.
constexpr int windows_keepalive_probes = 10;

// Rounds up so that a short time never becomes 0 seconds: 1 ms gives 1, 1500 ms gives 2499 / 1000
// = 2, and 0 itself is raised to 1.
int seconds_rounded_up(ULONG ms) { return ms == 0 ? 1 : static_cast<int>((ms + 999) / 1000); }

int failed(int wsa_error) {
    SetLastError(static_cast<DWORD>(wsa_error));
    return SOCKET_ERROR;
}

}  // namespace

// Maps the level and name pair to a native option, checks the value, converts its unit where
// needed and applies it. Arguments are checked before the socket is used, so an unknown option on
// an invalid socket reports WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    native_net::Option option;
    if (level == SOL_SOCKET && name == SO_REUSEADDR) option = native_net::Option::reuse_address;
    else if (level == SOL_SOCKET && name == SO_KEEPALIVE) option = native_net::Option::keep_alive;
    else if (level == SOL_SOCKET && name == SO_SNDTIMEO) option = native_net::Option::send_timeout_ms;
    else if (level == SOL_SOCKET && name == SO_SNDBUF) option = native_net::Option::send_buffer;
    else if (level == IPPROTO_TCP && name == TCP_NODELAY) option = native_net::Option::no_delay;
    else if (level == IPPROTO_TCP && name == TCP_MAXRT) option = native_net::Option::user_timeout_ms;
    else return failed(WSAENOPROTOOPT);
    if (value == nullptr || length < static_cast<int>(sizeof(int))) return failed(WSAEFAULT);
    int v = 0;
    // Copied because a char pointer promises no alignment for an int; bytes past the first int are
    // ignored.
    std::memcpy(&v, value, sizeof v);
    if ((option == native_net::Option::send_timeout_ms || option == native_net::Option::send_buffer) && v < 0)
        return failed(WSAEINVAL);
    if (option == native_net::Option::user_timeout_ms) {
        // Seconds; -1 (or 0) leaves the limit to the system's retransmission count.
        if (v < -1 || v > 0x7fffffff / 1000) return failed(WSAEINVAL);
        // The bound above keeps the product within an int: 2147483 seconds gives 2147483000 ms.
        // Both -1 and 0 become 0.
        v = v <= 0 ? 0 : v * 1000;
    }
    if (native_net::set_option(fd_of(s), option, v) != 0) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    return 0;
}

// Accepts only a synchronous SIO_KEEPALIVE_VALS; the output buffer is ignored, and `returned` is
// written only on success.
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_length, LPVOID, DWORD, LPDWORD returned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (code != SIO_KEEPALIVE_VALS) return failed(WSAEOPNOTSUPP);
    if (overlapped != nullptr || completion != nullptr) return failed(WSAEOPNOTSUPP);
    if (in == nullptr || in_length < sizeof(tcp_keepalive)) return failed(WSAEFAULT);
    tcp_keepalive values;
    std::memcpy(&values, in, sizeof values);
    int fd = fd_of(s);
    // Switching off ignores both times, so they may hold anything.
    int result = values.onoff == 0 ? native_net::set_option(fd, native_net::Option::keep_alive, 0)
                                   : native_net::set_keepalive_times(fd, seconds_rounded_up(values.keepalivetime),
                                                                     seconds_rounded_up(values.keepaliveinterval),
                                                                     windows_keepalive_probes);
    if (result != 0) {
        record_wsa_errno(errno);
        return SOCKET_ERROR;
    }
    if (returned != nullptr) *returned = 0;
    return 0;
}

}  // namespace winapi
