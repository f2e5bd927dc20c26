// POSIX and kernel side of the unit tests (see os_peer.h). Only the kernel's
// termios headers appear here: <termios.h> declares the same structures.
#include "os_peer.h"

// termbits.h, not termios.h: the latter clashes with <sys/ioctl.h> (struct winsize, termio).
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace os_peer {
namespace {

// The monotonic clock does not move when the system time is set, so a deadline built from it
// holds. Parts of a millisecond are dropped: 2 s and 5,999,999 ns give 2005.
long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline already passed gives 0, since poll takes a negative timeout as a wait without end.
int left_ms(long long end) {
    long long left = end - monotonic_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The struct is filled only once both descriptors are open; a failure closes what was opened and
// leaves `pty` as it was.
bool open_pty(Pty& pty) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return false;
    char name[128];
    // The slave cannot be opened before grantpt and unlockpt have both succeeded on the master.
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return false;
    }
    // Non-blocking, so that master_read and master_write get EAGAIN and do their waiting in poll,
    // where the deadline applies.
    int flags = fcntl(m, F_GETFL);
    fcntl(m, F_SETFL, flags | O_NONBLOCK);
    // Holding the slave open also keeps the master usable: on Linux a master's read fails with EIO
    // once the last slave descriptor is closed. O_NOCTTY keeps the pty from becoming the test
    // process's controlling terminal.
    int o = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (o < 0) {
        close(m);
        return false;
    }
    pty.master = m;
    pty.observer = o;
    pty.slave_path = name;
    return true;
}

// The -1 lets a test hang up the master early and still call close_pty later, without closing a
// descriptor number that may have been reused.
void close_master(Pty& pty) {
    if (pty.master >= 0) close(pty.master);
    pty.master = -1;
}

void close_pty(Pty& pty) {
    close_master(pty);
    if (pty.observer >= 0) close(pty.observer);
    pty.observer = -1;
}

bool slave_termios(const Pty& pty, SlaveTermios& out) {
    termios2 t{};
    // TCGETS2 gives both speeds as plain numbers in c_ispeed and c_ospeed, so a rate with no B
    // constant can be read too. On failure `out` is untouched.
    if (ioctl(pty.observer, TCGETS2, &t) != 0) return false;
    out.iflag = t.c_iflag;
    out.oflag = t.c_oflag;
    out.cflag = t.c_cflag;
    out.lflag = t.c_lflag;
    out.ispeed = t.c_ispeed;
    out.ospeed = t.c_ospeed;
    return true;
}

int slave_queued(const Pty& pty) {
    int n = 0;
    return ioctl(pty.observer, TIOCINQ, &n) == 0 ? n : -1;
}

// The queue is read before the clock, so a timeout of 0 still makes one check. It sleeps between
// looks because poll would tell only that something is readable, not how much.
bool wait_slave_queued(const Pty& pty, int count, int timeout_ms) {
    const long long end = monotonic_ms() + timeout_ms;
    for (;;) {
        int n = slave_queued(pty);
        if (n >= count) return true;
        if (n < 0 || monotonic_ms() >= end) return false;
        usleep(1000);
    }
}

bool master_write(const Pty& pty, const void* bytes, std::size_t count, int timeout_ms) {
    const long long end = monotonic_ms() + timeout_ms;
    const char* p = static_cast<const char*>(bytes);
    // A write may take only a part: of 10 bytes with 4 taken, `p` moves on by 4 and 6 remain.
    while (count > 0) {
        ssize_t n = write(pty.master, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd w{pty.master, POLLOUT, 0};
        // A poll that times out is no failure by itself: the loop tries one more write, and the
        // clock then ends it.
        if (monotonic_ms() >= end || poll(&w, 1, left_ms(end)) < 0) return false;
    }
    return true;
}

// The timeout covers the whole read, not each piece of it as in recv_bytes.
std::size_t master_read(const Pty& pty, void* bytes, std::size_t count, int timeout_ms) {
    const long long end = monotonic_ms() + timeout_ms;
    char* p = static_cast<char*>(bytes);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = read(pty.master, p + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // An end of file or a real error, such as EIO after a hangup, ends the read; the bytes
        // already in still count.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        pollfd r{pty.master, POLLIN, 0};
        if (monotonic_ms() >= end || poll(&r, 1, left_ms(end)) <= 0) break;
    }
    return got;
}

// The kernel finishes the handshake from the listener's backlog, so a test on one thread can
// connect first and accept afterwards.
int tcp_connect_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The && chain stops at the first option that fails, so `out` may be partly filled and holds good
// only when this returns true.
bool tcp_liveness(int fd, TcpLiveness& out) {
    auto get = [fd](int level, int name, int& value) {
        socklen_t length = sizeof value;
        return getsockopt(fd, level, name, &value, &length) == 0;
    };
    timeval send_timeout{};
    socklen_t length = sizeof send_timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &length) != 0) return false;
    // 2 s and 500,000 us give 2500.
    out.send_timeout_ms = static_cast<int>(send_timeout.tv_sec * 1000 + send_timeout.tv_usec / 1000);
    return get(SOL_SOCKET, SO_KEEPALIVE, out.keepalive) && get(IPPROTO_TCP, TCP_KEEPIDLE, out.idle_s) &&
           get(IPPROTO_TCP, TCP_KEEPINTVL, out.interval_s) && get(IPPROTO_TCP, TCP_KEEPCNT, out.probes) &&
           get(IPPROTO_TCP, TCP_USER_TIMEOUT, out.user_timeout_ms);
}

void set_receive_buffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

int send_buffer(int fd) {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &length) == 0 ? bytes : -1;
}

// Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test program. The
// result may be less than `count`, or -1.
long send_bytes(int fd, const void* bytes, std::size_t count) {
    return static_cast<long>(send(fd, bytes, count, MSG_NOSIGNAL));
}

std::size_t recv_bytes(int fd, void* bytes, std::size_t count, int timeout_ms) {
    std::size_t got = 0;
    // The timeout starts afresh for each piece: three pieces, each just inside 100 ms, can take
    // nearly 300 ms.
    while (got < count && wait_readable(fd, timeout_ms)) {
        ssize_t n = recv(fd, static_cast<char*>(bytes) + got, count - got, MSG_DONTWAIT);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// poll also reports a hangup or an error here, so true may mean that the stream has ended; recv
// then returns 0 or fails.
bool wait_readable(int fd, int timeout_ms) {
    pollfd r{fd, POLLIN, 0};
    return poll(&r, 1, timeout_ms) == 1;
}

void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

// The option must be set before the close: on with a zero time, it makes close drop unsent data
// and send the reset.
void close_with_reset(int fd) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

long dead_pid() {
    pid_t child = fork();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run and be flushed twice.
    if (child == 0) _exit(0);
    if (child < 0) return -1;
    int status = 0;
    // The child must be reaped: a zombie keeps its PID, and kill(pid, 0) would still find it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool make_fifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool make_null_device(const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }

bool make_symlink(const std::string& target, const std::string& path) {
    return symlink(target.c_str(), path.c_str()) == 0;
}

// O_EXCL refuses a path that exists, a symlink included. ftruncate then extends the file with a
// hole that reads as zeros; a `size` below the length of `head` would cut it.
bool make_sparse_file(const std::string& path, const std::string& head, long long size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                    ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

// unlink does not take a directory, so rmdir is tried next, and that removes only an empty one.
void remove_entry(const std::string& path) {
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

PortMapMade open_port_map(PortMap& map) {
    char dir_template[] = "/tmp/ttyhub-unit-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return PortMapMade::failed;
    // Stored before the next steps can fail, so that close_port_map can remove the directory after
    // `failed` or `no_pty` as well.
    map.dir = dir_template;
    if (setenv("TTYHUB_PORTS", map.dir.c_str(), 1) != 0) return PortMapMade::failed;
    return open_pty(map.pty) ? PortMapMade::ok : PortMapMade::no_pty;
}

bool map_port(PortMap& map, const std::string& name) {
    const std::string path = map.dir + "/" + name;
    if (symlink(map.pty.slave_path.c_str(), path.c_str()) != 0) return false;
    // Recorded only after symlink succeeded, so close_port_map unlinks nothing that was not made
    // here.
    map.links.push_back(path);
    return true;
}

// The entries go before the directory, as rmdir needs it empty. The cleared members make a second
// call do nothing.
void close_port_map(PortMap& map) {
    close_pty(map.pty);
    for (const std::string& l : map.links) unlink(l.c_str());
    map.links.clear();
    if (!map.dir.empty()) rmdir(map.dir.c_str());
    map.dir.clear();
}

bool stale_lock_file(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symlink, and the type check comes before fopen because opening a
    // FIFO for reading blocks until a writer comes.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    long pid = 0;
    // kill takes 0 and negative numbers as process groups, so only a positive PID is asked about.
    const bool named = std::fscanf(f, "%ld", &pid) == 1 && pid > 0;
    std::fclose(f);
    // Only ESRCH means that the process is gone; EPERM means that it lives under another user.
    return named && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// "/dev/pts/7" loses its first five characters to give "pts/7", and the slash at index 3 becomes
// "_": /run/lock/LCK..pts_7. The path must have that form.
std::string lock_file_of(const std::string& slave_path) {
    std::string name = slave_path.substr(5);  // "pts/N"
    name[3] = '_';
    return "/run/lock/LCK.." + name;
}

bool clear_lock_file(const std::string& lock) {
    if (stale_lock_file(lock)) remove_entry(lock);
    // Making a directory under the lock's own name proves two things at once: that the lock
    // directory is writable and that the name is free. A lock still held makes mkdir fail and
    // stays in place.
    if (!make_dir(lock)) return false;
    remove_entry(lock);
    return true;
}

}  // namespace os_peer
