// BSD socket calls under names of their own. The Winsock constants of
// win32.h share their names with the POSIX macros (SOL_SOCKET, AF_INET,
// FD_SETSIZE...) but not their values, so the two never meet in one file.
#pragma once

#include <cstdint>

namespace native_net {

// Each returns the POSIX result; on failure errno tells why.
int tcp_socket();  // IPv4 stream socket, close-on-exec, SO_REUSEADDR set
int bind_ipv4(int fd, std::uint32_t address_be, std::uint16_t port_be);
int listen_fd(int fd, int backlog);
int accept_ipv4(int fd, std::uint32_t* address_be, std::uint16_t* port_be);  // retries EINTR
long recv_fd(int fd, char* buffer, unsigned long length, int flags);         // retries EINTR
// Retries EINTR, no SIGPIPE. A blocking send that runs out of its send
// time-out fails with ETIMEDOUT (Linux says EAGAIN, Windows WSAETIMEDOUT).
long send_fd(int fd, const char* buffer, unsigned long length, int flags);
// What the socket takes now, never waiting, whatever its mode: EAGAIN when
// it takes nothing. Retries EINTR, no SIGPIPE.
long send_nowait(int fd, const char* buffer, unsigned long length);
enum class Shut { receive, send, both };
int shutdown_fd(int fd, Shut how);
int set_nonblocking(int fd, bool on);
enum class Option { reuse_address, keep_alive, no_delay, send_timeout_ms, user_timeout_ms, send_buffer };
int set_option(int fd, Option option, int value);
// Keep-alive on, with its idle time, probe interval (seconds) and probe count.
int set_keepalive_times(int fd, int idle_s, int interval_s, int probes);
// Host to network byte order, by the C library: right on either byte order.
std::uint16_t host_to_network(std::uint16_t value);
std::uint16_t network_to_host(std::uint16_t value);

}  // namespace native_net
