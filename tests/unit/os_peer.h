// The operating system's side of the unit tests, under names that meet no
// Windows name: a pseudo-terminal whose slave stands in for a serial port,
// and a plain BSD-socket peer for the sockets tests. The test files include
// win32.h, whose constants share their names with the POSIX macros, so the
// POSIX and kernel headers stay in os_peer.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os_peer {

// A pseudo-terminal pair. `master` is non-blocking; `observer` is a second
// descriptor of the slave, for reading its termios and its input queue
// without taking bytes from the device under test.
struct Pty {
    int master = -1;
    int observer = -1;
    std::string slave_path;
};
bool open_pty(Pty& pty);
void close_master(Pty& pty);
void close_pty(Pty& pty);

// A private map of COM ports (TTYHUB_PORTS, set before anything opens a
// port, so that no real device is ever reached) with a pty to map.
struct PortMap {
    std::string dir;                 // the map's directory
    std::vector<std::string> links;  // comN entries made in it
    Pty pty;
};
enum class PortMapMade { ok, failed, no_pty };
// Makes the directory, points TTYHUB_PORTS at it and opens the pty.
PortMapMade open_port_map(PortMap& map);
// Maps COM port `name` ("com7") to the pty's slave; false on failure.
bool map_port(PortMap& map, const std::string& name);
// Closes the pty and removes the entries and the directory.
void close_port_map(PortMap& map);

// The slave's termios as the kernel holds it (TCGETS2).
struct SlaveTermios {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint32_t ispeed = 0;
    std::uint32_t ospeed = 0;
};
bool slave_termios(const Pty& pty, SlaveTermios& out);

// Bytes waiting in the slave's input queue (TIOCINQ); -1 on failure.
int slave_queued(const Pty& pty);
// Waits until the slave's input queue holds at least `count` bytes.
bool wait_slave_queued(const Pty& pty, int count, int timeout_ms);

// Writes all of `bytes` on the master; false if it cannot within the time.
bool master_write(const Pty& pty, const void* bytes, std::size_t count, int timeout_ms = 1000);
// Reads from the master until `count` bytes are in or the time has run out;
// returns the number read.
std::size_t master_read(const Pty& pty, void* bytes, std::size_t count, int timeout_ms);

// The PID of a process that has ended (a child started and reaped here).
long dead_pid();
// Makes a directory; false on failure.
bool make_dir(const std::string& path);
// Things that can stand where a plain file is expected; false on failure.
bool make_fifo(const std::string& path);
bool make_null_device(const std::string& path);  // a character device node like /dev/null (root only)
bool make_symlink(const std::string& target, const std::string& path);
// A sparse file of `size` bytes that starts with `head`.
bool make_sparse_file(const std::string& path, const std::string& head, long long size);
// Whether `path` is a regular lock file naming a process that has ended.
bool stale_lock_file(const std::string& path);
// The UUCP lock file of a pty slave: /run/lock/LCK..pts_N.
std::string lock_file_of(const std::string& slave_path);
// Readies a pty's lock file for a test: a stale one (left by a server killed
// while it held this pty number) is removed, and the lock directory is
// checked to be writable. False when it is not.
bool clear_lock_file(const std::string& lock);
// Removes whatever is at `path` (a file, a node, a link, an empty directory).
void remove_entry(const std::string& path);

// Sockets: all on 127.0.0.1, blocking, and every wait bounded.
int tcp_connect_loopback(std::uint16_t port);  // -1 on failure
std::uint16_t local_port(int fd);              // host order; 0 on failure
bool is_nonblocking(int fd);
// The socket's keep-alive and send limits as the kernel holds them.
struct TcpLiveness {
    int keepalive = 0;
    int idle_s = 0;
    int interval_s = 0;
    int probes = 0;
    int user_timeout_ms = 0;
    int send_timeout_ms = 0;
};
bool tcp_liveness(int fd, TcpLiveness& out);
void set_receive_buffer(int fd, int bytes);
// The socket's send buffer as the kernel holds it (SO_SNDBUF); -1 on failure.
int send_buffer(int fd);
long send_bytes(int fd, const void* bytes, std::size_t count);
// Receives until `count` bytes are in, the stream ends, or nothing has come
// for timeout_ms; returns the number received.
std::size_t recv_bytes(int fd, void* bytes, std::size_t count, int timeout_ms);
// Waits up to timeout_ms for the descriptor to be readable.
bool wait_readable(int fd, int timeout_ms);
void close_fd(int fd);
// Closes with SO_LINGER {1, 0}: the peer sees a reset instead of an end of stream.
void close_with_reset(int fd);

}  // namespace os_peer
