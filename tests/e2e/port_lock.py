"""The lock on TCP port 9600, for the end-to-end harness (harness.py).

The server listens on the fixed TCP port 9600, which other engineers' runs use too. Commands
that start a server run under `flock /tmp/ttyhub-port9600.lock`; when this process is not
already under that lock it takes it itself (unless tests/private-net.sh gave the run a network
namespace of its own). A server is never started while someone else listens on 9600.

TTYHUB_E2E_LOCK_WAIT bounds the wait for the lock (seconds, default 900).
"""

import errno
import fcntl
import os
import socket
import time

from target import PORT, HarnessError

LOCK_PATH = "/tmp/ttyhub-port9600.lock"
LOCK_WAIT = float(os.environ.get("TTYHUB_E2E_LOCK_WAIT", "900"))

_lock_fd = None


def _parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def lock_held_by_ancestor(path=LOCK_PATH):
    """True when a process this one descends from (flock(1) running us) holds the lock."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return False
    key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    holders = set()
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            # Waiting requests are listed with "->" after the index.
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == key:
                holders.add(int(fields[4]))
    pid = os.getppid()
    while pid > 1:
        if pid in holders:
            return True
        pid = _parent_of(pid)
    return False


def hold_port_lock(path=LOCK_PATH, wait=None):
    """Hold the shared lock for TCP port 9600 until this process ends, unless an ancestor
    holds it already (taking it again would wait on ourselves)."""
    global _lock_fd
    if _lock_fd is not None:
        return
    if os.environ.get("TTYHUB_E2E_PRIVATE_NET") == "1":
        # tests/private-net.sh gave this run a network namespace of its own:
        # its port 9600 is nobody else's.
        _lock_fd = -1
        return
    wait = LOCK_WAIT if wait is None else wait
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            _lock_fd = fd
            return
        except BlockingIOError:
            if lock_held_by_ancestor(path):
                os.close(fd)
                _lock_fd = -1
                return
            if time.monotonic() > deadline:
                os.close(fd)
                raise HarnessError("%s stayed locked for %s s" % (path, wait))
            time.sleep(0.2)


def port_9600_free():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # Connections in TIME_WAIT do not count as taken; a listener does.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", PORT))
        return True
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            return False
        raise
    finally:
        s.close()


def require_port_free(grace=3.0):
    # A server that has just been ended may hold the port for a moment (under wine the wine
    # server releases its sockets), so allow a short grace before calling it stale.
    deadline = time.monotonic() + grace
    while not port_9600_free():
        if time.monotonic() > deadline:
            raise HarnessError("TCP port %d is already taken (a stale server?); see "
                               "`ss -ltnp 'sport = :%d'`" % (PORT, PORT))
        time.sleep(0.05)


class PortHolder:
    """Listens on 0.0.0.0:9600 itself, for the test of a server that cannot bind."""

    def __enter__(self):
        hold_port_lock()
        require_port_free()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", PORT))
        self.sock.listen(1)
        return self

    def __exit__(self, *exc):
        self.sock.close()

