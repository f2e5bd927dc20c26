// BSD socket calls, kept apart from the Winsock names (see native_net.h).
#include "native_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace native_net {

int tcp_socket() {
    // SOCK_CLOEXEC sets the flag as the socket is made, so a child started by another thread at
    // that moment cannot inherit it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Unlike Windows, Linux refuses to bind a port while connections it
    // closed sit in TIME_WAIT; SO_REUSEADDR lets a restart bind at once and
    // still refuses a second listener on the same port.
    int on = 1;
    // The result is ignored: without the option the socket still works, and only the quick rebind
    // is lost.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

// Address and port go in as given, already in network order; a port in host order must pass
// through host_to_network first.
int bind_ipv4(int fd, std::uint32_t address_be, std::uint16_t port_be) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port_be;
    a.sin_addr.s_addr = address_be;
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int listen_fd(int fd, int backlog) { return listen(fd, backlog); }

int accept_ipv4(int fd, std::uint32_t* address_be, std::uint16_t* port_be) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int client;
    do {
        // accept4 overwrites length with the peer address's size, so each retry sets it again.
        length = sizeof peer;
        // On Linux an accepted socket inherits neither close-on-exec nor O_NONBLOCK from its
        // listener: the first is asked for here, and the client starts out blocking.
        client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client >= 0) {
        if (address_be != nullptr) *address_be = peer.sin_addr.s_addr;
        if (port_be != nullptr) *port_be = peer.sin_port;
    }
    return client;
}

// A return of 0 for a non-zero length means the peer has ended its sending side, not an error, so
// errno says nothing then.
long recv_fd(int fd, char* buffer, unsigned long length, int flags) {
    ssize_t n;
    do n = recv(fd, buffer, length, flags);
    while (n < 0 && errno == EINTR);
    return n;
}

long send_fd(int fd, const char* buffer, unsigned long length, int flags) {
    ssize_t n;
    do n = send(fd, buffer, length, flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // The mode is looked up only after a failure, so a successful send costs no extra system call.
    // On a non-blocking socket EAGAIN stays as it is.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0)
        errno = ETIMEDOUT;  // SO_SNDTIMEO ran out
    return n;
}

long send_nowait(int fd, const char* buffer, unsigned long length) {
    ssize_t n;
    // MSG_DONTWAIT holds for this one call; the descriptor's own mode, which other threads may
    // rely on, is left alone.
    do n = send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
    return n;
}

int shutdown_fd(int fd, Shut how) {
    return shutdown(fd, how == Shut::receive ? SHUT_RD : how == Shut::send ? SHUT_WR : SHUT_RDWR);
}

int set_nonblocking(int fd, bool on) {
    // F_SETFL replaces the status flags as a whole, so the current ones are read first and only
    // O_NONBLOCK changes.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int set_option(int fd, Option option, int value) {
    switch (option) {
    case Option::reuse_address: return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
    case Option::keep_alive: return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
    case Option::no_delay: return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
    case Option::send_timeout_ms: {
        // tv_usec must stay below one million, hence the split: 2500 ms becomes 2 s and 500000 us.
        // Zero means no time-out.
        timeval t{value / 1000, (value % 1000) * 1000};
        return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    case Option::user_timeout_ms: {
        unsigned int ms = static_cast<unsigned int>(value);
        return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    case Option::send_buffer: return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    }
    errno = EINVAL;
    return -1;
}

// A failure part-way leaves the options already set in force. With idle 10, interval 5 and 3
// probes, a silent peer is given up after about 10 + 3 * 5 = 25 s.
int set_keepalive_times(int fd, int idle_s, int interval_s, int probes) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return -1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) return -1;
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}
// On a little-endian machine 8080 (0x1F90) becomes 0x901F; on a big-endian one it is unchanged.
std::uint16_t host_to_network(std::uint16_t value) { return htons(value); }
std::uint16_t network_to_host(std::uint16_t value) { return ntohs(value); }

}  // namespace native_net
