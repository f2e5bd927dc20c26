"""Shared parts of the stress and fault suite, on top of the end-to-end harness.

Principles of operation:
- Every test here starts the real server through tests/e2e/harness.py (TTYHUB_TARGET,
  TTYHUB_EXE, the port 9600 lock, pseudo-terminals as COM ports) and adds load: many
  connections, long runs, streams at full speed, devices that vanish.
- Counts are bounded and scaled by target. Natively the suite runs full size; under wine every
  socket and device call also goes through the wine server, roughly ten times slower, so the
  counts are a tenth (SCALE) and the soak is shorter. TTYHUB_STRESS_SCALE overrides the factor
  (the sanitizer runs use it), and every loop also has a time bound.
- Streams carry a pattern that tells position and session apart: a run of 64 KiB blocks, each
  an 8-byte header (session, block number) and a fixed pseudo-random payload. A receiver checks
  what it gets against the pattern as it comes, so a lost, doubled or reordered byte is seen at
  once, without keeping the stream.
- Process figures (descriptors, threads, resident memory, CPU time) come from /proc.

Knobs: TTYHUB_STRESS_SCALE (count factor), TTYHUB_SOAK_SECONDS (soak length),
TTYHUB_STRESS_RSS_SLACK_KB (allowed RSS growth in the soak).
"""

import os
import random
import re
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402
import screens  # noqa: E402
import wine_run  # noqa: E402

IS_WINE = harness.IS_WINE
SCALE = float(os.environ.get("TTYHUB_STRESS_SCALE") or (0.1 if IS_WINE else 1.0))
# A sanitized server (the scaled-down runs of tests/sanitize.sh) is slower and keeps freed
# memory in quarantine.
SANITIZED = "TTYHUB_STRESS_SCALE" in os.environ and any(
    v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


def scaled(n, minimum=1):
    return max(minimum, int(round(n * SCALE)))


def report(name, **figures):
    """One line of figures on standard output (ctest -V shows it)."""
    text = " ".join("%s=%s" % (k, v) for k, v in figures.items())
    sys.stdout.write("[stress] %s: %s\n" % (name, text))
    sys.stdout.flush()


# ---- patterns ---------------------------------------------------------------------------

BLOCK = 64 * 1024
_PAYLOAD = random.Random(0x7779).randbytes(BLOCK)


def pattern(session, offset, n):
    """Bytes [offset, offset + n) of the stream of `session`."""
    out = bytearray()
    while n > 0:
        block, at = divmod(offset, BLOCK)
        head = struct.pack(">II", session & 0xFFFFFFFF, block & 0xFFFFFFFF)
        take = min(n, BLOCK - at)
        if at < 8:
            piece = (head + _PAYLOAD[8:])[at:at + take]
        else:
            piece = _PAYLOAD[at:at + take]
        out += piece
        offset += take
        n -= take
    return bytes(out)


class StreamCheck:
    """Checks bytes as they arrive against the stream of one session; thread-safe."""

    def __init__(self, session, what):
        self.session = session
        self.what = what
        self.received = 0
        self.fault = None
        self.lock = threading.Lock()

    def feed(self, data):
        with self.lock:
            if self.fault is not None or not data:
                return
            want = pattern(self.session, self.received, len(data))
            if data != want:
                i = next(i for i in range(len(data)) if data[i] != want[i])
                self.fault = ("%s: byte %d of session %d differs (got %r, due %r)"
                              % (self.what, self.received + i, self.session,
                                 data[max(0, i - 8):i + 8], want[max(0, i - 8):i + 8]))
                return
            self.received += len(data)

    def check(self):
        with self.lock:
            if self.fault:
                raise AssertionError(self.fault)
            return self.received


# ---- full-speed pumps -------------------------------------------------------------------

class Pump(threading.Thread):
    """Moves a pattern stream into a descriptor, or checks one coming out of it, at full
    speed until stopped or until the descriptor fails (the peer has gone)."""

    def __init__(self, fd, session, direction, what, sock=None, limit=None, check=None):
        super().__init__(daemon=True)
        self.fd = fd
        self.sock = sock
        self.session = session
        self.direction = direction  # "out": write the stream; "in": check what comes
        self.limit = limit          # "out": stop after this many bytes
        self.what = what
        self.sent = 0
        self.check = check or (StreamCheck(session, what) if direction == "in" else None)
        self.stopping = threading.Event()
        self.ended = None  # why it ended by itself: "eof", "reset", an errno text
        if sock is None and direction == "out":
            # A device descriptor stays non-blocking from here on; the harness's own reads
            # and writes on it select first, so they work either way.
            os.set_blocking(fd, False)
        self.start()

    def stop(self, timeout=10.0):
        self.stopping.set()
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("%s: pump thread did not stop" % self.what)

    def _write(self, data):
        # Never blocks: a full buffer is a short write or BlockingIOError, and the loop
        # looks at `stopping` again.
        if self.sock is not None:
            return self.sock.send(data, socket.MSG_DONTWAIT)
        return os.write(self.fd, data)

    def _read(self):
        if self.sock is not None:
            return self.sock.recv(65536)
        return os.read(self.fd, 65536)

    def run(self):
        chunk = 16 * 1024
        try:
            while not self.stopping.is_set():
                if self.direction == "out":
                    if self.limit is not None and self.sent >= self.limit:
                        return
                    _, w, _ = select.select([], [self.fd], [], 0.05)
                    if not w:
                        continue
                    n = chunk if self.limit is None else min(chunk, self.limit - self.sent)
                    try:
                        self.sent += self._write(pattern(self.session, self.sent, n))
                    except BlockingIOError:
                        continue
                else:
                    r, _, _ = select.select([self.fd], [], [], 0.05)
                    if not r:
                        continue
                    data = self._read()
                    if not data:
                        self.ended = "eof"
                        return
                    self.check.feed(data)
        except ConnectionResetError:
            self.ended = "reset"
        except (BrokenPipeError, OSError) as e:
            self.ended = "%s" % (e.strerror or e)


class Counter:
    """A check that takes anything and counts it (a sink that several clients write into)."""

    def __init__(self):
        self.count = 0

    def feed(self, data):
        self.count += len(data)

    def check(self):
        return self.count


def drain_fd(fd, quiet=0.15, limit=30.0):
    """Everything readable from fd until nothing has come for `quiet` seconds."""
    out = bytearray()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


# ---- the server process -----------------------------------------------------------------

def _count(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return -1


def fd_count(pid):
    return _count("/proc/%d/fd" % pid)


def thread_count(pid):
    return _count("/proc/%d/task" % pid)


def idle_figures(pid):
    """(descriptors, threads) of the server."""
    return fd_count(pid), thread_count(pid)


def settle(pid, want=None, timeout=5.0):
    """The server's descriptor and thread counts once they stop changing (or reach `want`)."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        now = idle_figures(pid)
        if want is not None and now == want:
            return now
        if want is None and now == last:
            return now
        if time.monotonic() > deadline:
            return now
        last = now
        time.sleep(0.2)


def describe_fds(pid):
    out = []
    for name in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            out.append("%s->%s" % (name, os.readlink("/proc/%d/fd/%s" % (pid, name))))
        except OSError:
            pass
    return ", ".join(out)


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def cpu_mark(server):
    """A sample of the CPU time the server has used so far, by process (under wine: every
    process of its prefix, which come and go)."""
    if hasattr(server, "cpu_sample"):
        return dict(server.cpu_sample())
    return {server.pid: server.cpu_seconds()}


def cpu_since(server, mark):
    """CPU seconds used since `mark`; a process that started in between counts whole, one
    that ended in between counts nothing further."""
    now = cpu_mark(server)
    return sum(max(0.0, t - mark.get(pid, 0.0)) for pid, t in now.items())


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ")
    except OSError:
        return b""


def server_pid(server):
    """The PID whose memory is the server's: the program itself natively; under wine the
    process that runs ttyhub.exe (the wine loader execs into it and keeps the PID, but look
    among the prefix's processes if it did not)."""
    if not IS_WINE or b"ttyhub" in _cmdline(server.pid):
        return server.pid
    wine = wine_run.started_session()
    for pid in (wine.processes() if wine is not None else []):
        if b"ttyhub.exe" in _cmdline(pid):
            return pid
    return server.pid


def link_end_reasons(server, client_port, timeout=5.0):
    """The reasons the audit trail gives for the end of the link of the client on
    127.0.0.1:`client_port`, one for each such line: as soon as there is one, or after
    `timeout` seconds none."""
    ended = re.compile(r"^ttyhub: client 127\.0\.0\.1:%d link ended: (.*), \d+ bytes to device, "
                       r"\d+ bytes to client$" % client_port)
    deadline = time.monotonic() + timeout
    while True:
        reasons = [m.group(1) for m in map(ended.match, screens.audit_lines(server.stderr)) if m]
        if reasons or time.monotonic() > deadline:
            return reasons
        time.sleep(0.05)


# ---- clients ----------------------------------------------------------------------------

def connect(timeout=harness.IO_TIMEOUT):
    return harness.Client(timeout=timeout)


def open_relay(client, line=b"open"):
    """From the first screen on: type `line`, expect the relay start."""
    client.expect_first_screen()
    client.open(line)


def prove_relay(client, device, tag):
    """Bytes reach the device from the client: the relay runs, and the device side was purged
    before it started."""
    client.send(tag)
    device.read_until(tag)

