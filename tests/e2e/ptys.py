"""Pseudo-terminals as serial devices, and the UUCP lock files of devices, for the
end-to-end harness (harness.py).
"""

import fcntl
import os
import select
import stat
import struct
import sys
import termios
import time
import tty

# target first: it puts tests/wine, where wineprefix lives, on the path.
from target import IO_TIMEOUT, IS_WINE, QUIET, HarnessError, ReadTimeout, com_link
import wineprefix  # noqa: E402

# struct termios2 of Linux: four flag words, c_line, 19 control bytes, c_ispeed, c_ospeed.
_TERMIOS2_SIZE = 44
_TERMIOS2_OSPEED = 40
_TCGETS2 = 0x80000000 | (_TERMIOS2_SIZE << 16) | (ord("T") << 8) | 0x2A


def device_identity(st):
    """What tells one device from another, from its os.stat(): the device number and the file
    system instance it lives in (each devpts mount, a container's too, numbers its ptys from 0);
    None for anything but a character device."""
    if not stat.S_ISCHR(st.st_mode):
        return None
    return (st.st_dev, st.st_rdev)


class Pty:
    """A pty pair standing for a serial device; the server opens the slave through COM n.

    The test keeps the master and also keeps one descriptor of the slave open, so that the pty
    stays alive while the server opens and closes it. Both sides start in raw mode, as a
    serial line would be: nothing is echoed or translated before the server sets its own
    line settings."""

    def __init__(self, com=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        if not self.path.startswith("/dev/pts/"):
            raise HarnessError("pty slave %s is not under /dev/pts" % self.path)
        if not IS_WINE:
            remove_leftover_lock_file(self.path)
        self.coms = []
        self.buf = bytearray()
        if com is not None:
            self.map(com)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def map(self, n):
        if IS_WINE and not 1 <= n <= wineprefix.COM_COUNT:
            raise HarnessError("COM%d is beyond the wine map" % n)
        link = com_link(n)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.path, link)
        self.coms.append(n)

    def unmap(self):
        for n in self.coms:
            link = com_link(n)
            if os.path.islink(link) and os.readlink(link) == self.path:
                os.unlink(link)
        self.coms = []

    def write(self, data, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            _, w, _ = select.select([], [self.master], [], max(0.0, deadline - time.monotonic()))
            if not w:
                raise ReadTimeout("pty took only %d of %d bytes" % (len(data) - len(view),
                                                                   len(data)))
            n = os.write(self.master, view)
            view = view[n:]

    def queued(self):
        """Bytes written on the master that wait in the device's input queue for its reader
        (the server, or nobody while the device is closed or no relay reads it)."""
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]

    def _fill(self, timeout):
        r, _, _ = select.select([self.master], [], [], max(0.0, timeout))
        if not r:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            # No slave descriptor is open (EIO); wait a little instead of spinning.
            time.sleep(0.01)
            return False
        self.buf += chunk
        return bool(chunk)

    def recv_exact(self, n, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ReadTimeout("device got %d of %d bytes: %r" % (len(self.buf), n,
                                                                     bytes(self.buf[-300:])))
            self._fill(left)
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def read_until(self, marker, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ReadTimeout("device never got %r; it got %r" % (marker,
                                                                     bytes(self.buf[-300:])))
            self._fill(left)
        n = self.buf.index(marker) + len(marker)
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def read_quiet(self, quiet=QUIET, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._fill(min(quiet, deadline - time.monotonic())):
                break
        data = bytes(self.buf)
        del self.buf[:]
        return data

    def tcgetattr(self):
        """The line settings of the device as the server left them."""
        return termios.tcgetattr(self.slave)

    def speed(self):
        """The device's output speed in bits per second, whichever way it was set (a B
        constant or an arbitrary rate through termios2, which tcgetattr shows only as BOTHER)."""
        raw = fcntl.ioctl(self.slave, _TCGETS2, bytes(_TERMIOS2_SIZE))
        return struct.unpack_from("I", raw, _TERMIOS2_OSPEED)[0]

    def close_master(self):
        """The device goes away: reads on the slave side fail from now on."""
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self.unmap()
        self.close_master()
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None



# ---- UUCP lock files --------------------------------------------------------------------

def lock_file_of(device, directory="/run/lock"):
    """The UUCP lock file of a device: /run/lock/LCK..pts_N for /dev/pts/N."""
    return os.path.join(directory, "LCK.." + device[len("/dev/"):].replace("/", "_"))


def _lock_holder(path):
    """The words of a lock file (its holder's PID first), or None when there is no plain file
    there. Never through a symlink, never waiting on a FIFO: only a plain file is read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return os.read(fd, 64).split()
    except OSError:
        return []
    finally:
        os.close(fd)


def remove_lock_files_of(pid, directory="/run/lock"):
    """The UUCP lock files a native server ended from outside left behind (they name its PID):
    stale, as every program sees, but a later test whose pty gets the same number expects to
    find none."""
    try:
        names = [n for n in os.listdir(directory) if n.startswith("LCK..")]
    except OSError:
        return
    for name in names:
        path = os.path.join(directory, name)
        holder = _lock_holder(path)
        if holder and holder[0] == str(pid).encode():
            try:
                os.unlink(path)
            except OSError:
                pass


def remove_leftover_lock_file(device, directory="/run/lock"):
    """A pty just made cannot be held by any program yet, so a UUCP lock file that names its
    number is a leftover: of a server ended from outside before this pty existed, whose PID
    may since have been given to another live process (pid_max is small), which would make the
    file look held. Only a plain file is removed, and the removal is said on standard error."""
    path = lock_file_of(device, directory)
    holder = _lock_holder(path)
    if holder is None:
        return
    try:
        os.unlink(path)
    except OSError:
        return
    pid = holder[0].decode(errors="replace") if holder else "nobody"
    alive = os.path.exists("/proc/%s" % pid) if pid.isdigit() else False
    print("harness: removed a leftover lock file %s naming %s (%s)"
          % (path, pid, "a live process" if alive else "no live process"), file=sys.stderr)

