"""TCP clients of the server under test, with bounded reads, for the end-to-end harness
(harness.py).
"""

import fcntl
import select
import socket
import struct
import termios
import time

import screens
from target import HOST, IO_TIMEOUT, PORT, QUIET, ReadTimeout

def describe_mismatch(got, want):
    if got == want:
        return "equal"
    n = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    lo = max(0, n - 24)
    return ("%d bytes received, %d expected; first difference at offset %d:\n"
            "  received ...%r\n  expected ...%r" % (len(got), len(want), n,
                                                     got[lo:n + 40], want[lo:n + 40]))


class Client:
    """One TCP client of the server on 127.0.0.1:9600, with bounded reads."""

    def __init__(self, port=PORT, sock=None, timeout=IO_TIMEOUT):
        if sock is None:
            sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock = sock
        self.sock.settimeout(None)
        self.buf = bytearray()
        self.eof = False
        self.reset = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def port(self):
        """This client's own port, by which the server's side shows in /proc/net/tcp."""
        return self.sock.getsockname()[1]

    def unsent(self):
        """Bytes this client has sent that the server's kernel has not acknowledged yet."""
        return struct.unpack("i", fcntl.ioctl(self.sock, termios.TIOCOUTQ, b"\0" * 4))[0]

    def reset_close(self):
        """Close with SO_LINGER 0, so that the peer gets a reset instead of an end of stream."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def leave(self, timeout=IO_TIMEOUT):
        """End our side of the connection and wait until the server has let go of it (its
        end of stream), so that its teardown of this link is over before the next client."""
        self.sock.shutdown(socket.SHUT_WR)
        data = self.expect_closed(timeout)
        self.close()
        return data

    def send(self, data):
        self.sock.settimeout(IO_TIMEOUT)
        try:
            self.sock.sendall(data)
        finally:
            self.sock.settimeout(None)

    def _fill(self, timeout):
        """Wait up to timeout for bytes; False when none came (time-out or end of stream)."""
        if self.eof:
            return False
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            self.reset = True
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def _take(self, n):
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def recv_exact(self, n, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if not self._fill(left) and (self.eof or left <= 0):
                raise ReadTimeout("%s after %d of %d bytes: %r"
                                  % ("connection ended" if self.eof else "time-out",
                                     len(self.buf), n, bytes(self.buf[-300:])))
        return self._take(n)

    def read_until(self, marker, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if not self._fill(left) and (self.eof or left <= 0):
                raise ReadTimeout("%s before %r; received %r"
                                  % ("connection ended" if self.eof else "time-out",
                                     marker, bytes(self.buf[-300:])))
        return self._take(self.buf.index(marker) + len(marker))

    def read_quiet(self, quiet=QUIET, timeout=IO_TIMEOUT):
        """What arrives until nothing has come for `quiet` seconds (at most `timeout` in all)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._fill(min(quiet, deadline - time.monotonic())):
                break
        return self._take(len(self.buf))

    def expect(self, want, timeout=IO_TIMEOUT, what=""):
        """Receive exactly the bytes `want` (as many bytes as it has) and compare."""
        try:
            got = self.recv_exact(len(want), timeout)
        except ReadTimeout as e:
            raise AssertionError("%s: %s\nexpected %r" % (what or "reply", e, want[:300]))
        if got != want:
            raise AssertionError("%s: %s" % (what or "reply", describe_mismatch(got, want)))
        return got

    def expect_nothing(self, period=QUIET, what="nothing"):
        """Nothing arrives within `period` seconds (an end of stream is not allowed either)."""
        got = self.read_quiet(quiet=period, timeout=period)
        if got or self.eof:
            raise AssertionError("expected %s within %s s, received %r%s"
                                 % (what, period, got[:300], " and the end" if self.eof else ""))

    def expect_closed(self, timeout=IO_TIMEOUT, allow_reset=False):
        """The server ends the connection within timeout; returns the bytes that came first."""
        deadline = time.monotonic() + timeout
        while not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("connection still open after %s s; received %r"
                                     % (timeout, bytes(self.buf[-300:])))
            self._fill(left)
        if self.reset and not allow_reset:
            raise AssertionError("connection was reset, not ended; received %r" % bytes(self.buf))
        return self._take(len(self.buf))

    # ---- console conversations ----

    def expect_first_screen(self, timeout=IO_TIMEOUT):
        return self.expect(screens.FIRST_SCREEN, timeout, what="first screen")

    def command(self, line, body, timeout=IO_TIMEOUT):
        """Type a line and its CR; expect the echo of the line, the title, body and prompt."""
        self.send(line + b"\r")
        return self.expect(line + screens.screen(body), timeout, what="reply to %r" % line)

    def open(self, line=b"open", timeout=IO_TIMEOUT):
        """Type an "open" line that must succeed: echo, title, CR LF FF and no prompt."""
        self.send(line + b"\r")
        self.expect(line + screens.TITLE + screens.OPENED, timeout, what="reply to %r" % line)


def connect(timeout=IO_TIMEOUT):
    return Client(timeout=timeout)

