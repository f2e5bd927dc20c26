"""Black-box harness for the ttyhub end-to-end tests.

Principles of operation:
- The target comes from the environment: TTYHUB_TARGET is "native" (default) or "wine", and
  TTYHUB_EXE names the binary (default build/ttyhub or build-win/ttyhub.exe of this checkout).
  Everything else that differs between the targets lives here, so the tests are the same.
- Serial devices are pseudo-terminals. Each run has one private directory of COM links,
  ports_dir()/comN -> /dev/pts/X. The native server is always started with TTYHUB_PORTS set to
  it, so it resolves \\\\.\\COMn there and nowhere else; under wine a private prefix maps every COM
  number to the same links (tests/wine/wineprefix.py).
- The server listens on the fixed TCP port 9600, which other engineers' runs use too. Commands
  that start a server run under `flock /tmp/ttyhub-port9600.lock`; when this process is not
  already under that lock it takes it itself. A server is never started while someone else
  listens on 9600.
- Every wait is bounded: a stuck server fails the test and never hangs the run. Servers are
  ended by their own PID, and their output is scanned for crash reports.

Environment knobs: TTYHUB_E2E_RUNDIR keeps the run directory (and so the wine prefix) at a
fixed place, to be reused by later runs; TTYHUB_E2E_LOCK_WAIT bounds the wait for the port lock
(seconds, default 900).
"""

import atexit
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "wine"))

import screens  # noqa: E402
import suite_policy  # noqa: E402  (skips under CI; the measured tests' own pass)
import wineprefix  # noqa: E402
from suite_policy import measures_cpu, measures_time  # noqa: E402,F401

TARGET = os.environ.get("TTYHUB_TARGET", "native")
if TARGET not in ("native", "wine"):
    raise SystemExit("TTYHUB_TARGET must be native or wine, not %r" % TARGET)
IS_WINE = TARGET == "wine"
_DEFAULT_EXE = {"native": os.path.join(REPO, "build", "ttyhub"),
                "wine": os.path.join(REPO, "build-win", "ttyhub.exe")}
EXE = os.path.abspath(os.environ.get("TTYHUB_EXE") or _DEFAULT_EXE[TARGET])

HOST = "127.0.0.1"
PORT = 9600
LOCK_PATH = "/tmp/ttyhub-port9600.lock"
LOCK_WAIT = float(os.environ.get("TTYHUB_E2E_LOCK_WAIT", "900"))

# Time budgets. Under wine every program start and socket call also goes through the wine
# server, so starts take longer; replies still come within milliseconds.
START_TIMEOUT = 30.0 if IS_WINE else 10.0
STOP_TIMEOUT = 5.0
IO_TIMEOUT = 5.0
QUIET = 0.3
RUN_TIMEOUT = 30.0 if IS_WINE else 10.0

CRASH_PATTERNS = [
    re.compile(p) for p in (
        r"AddressSanitizer", r"LeakSanitizer", r"ThreadSanitizer", r"UndefinedBehaviorSanitizer",
        r"runtime error:", r"Segmentation fault", r"terminate called", r"Assertion .*failed",
        r"stack smashing detected", r"double free", r"free\(\): invalid", r"core dumped",
        # wine and the Windows C runtime
        r"Unhandled exception", r"Unhandled page fault", r"wine: Unhandled", r"Backtrace:",
        r"err:seh", r"abnormal program termination", r"requested the Runtime to terminate",
    )
]
_CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL, signal.SIGFPE,
                  signal.SIGSYS, signal.SIGTRAP}


class HarnessError(RuntimeError):
    """The test could not be set up; this says nothing about the product."""


class ReadTimeout(AssertionError):
    pass


# ---- the run directory ------------------------------------------------------------------

_run_root = None
_wine = None


def wait_until(predicate, timeout, what, interval=0.01):
    """Polls predicate until it returns a true value, which it returns; fails the test when
    `timeout` seconds pass first. Every suite waits through this."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %s s" % (what, timeout))
        time.sleep(interval)


def run_root():
    global _run_root
    if _run_root is None:
        fixed = os.environ.get("TTYHUB_E2E_RUNDIR")
        if fixed:
            _run_root = os.path.abspath(fixed)
            os.makedirs(_run_root, exist_ok=True)
        else:
            _run_root = tempfile.mkdtemp(prefix="ttyhub-e2e-")
            atexit.register(shutil.rmtree, _run_root, True)
        os.makedirs(os.path.join(_run_root, "ports"), exist_ok=True)
    return _run_root


def ports_dir():
    return os.path.join(run_root(), "ports")


def com_link(n):
    return os.path.join(ports_dir(), "com%d" % n)


def fresh_wine_session():
    """Ends the wine session of this run and starts another. Wine's server outlives each test's
    program, and a socket that an earlier test's program left behind can keep it busy for a
    while (seen: polling a half-closed connection in a loop); a test that measures the CPU
    of the prefix starts from a session that holds nothing of earlier tests."""
    wp = wine_session()
    wp.stop()
    return wine_session()


def wine_session():
    """The wine prefix of this run, with a live session whose COM map has just been checked."""
    global _wine
    hold_port_lock()
    if _wine is None:
        wp = wineprefix.WinePrefix(os.path.join(run_root(), "wineprefix"), ports_dir())
        wp.ensure()
        _wine = wp
    if not _wine.running:
        _wine.start()
        # Registered after run_root's clean-up, so it runs first: the session ends, then the
        # directory goes.
        atexit.register(_wine.stop)
    else:
        _wine.verify_ports()
    return _wine


# ---- the port 9600 lock -----------------------------------------------------------------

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


# ---- running the target -----------------------------------------------------------------

def require_exe():
    if not os.path.isfile(EXE):
        raise HarnessError("no %s binary at %s (set TTYHUB_EXE)" % (TARGET, EXE))


def command(args):
    if IS_WINE:
        return [wineprefix.WINE, EXE] + list(args)
    return [EXE] + list(args)


def target_env(extra=None):
    if IS_WINE:
        env = wine_session().env()
    else:
        env = dict(os.environ)
    if extra:
        env.update(extra)
    if not IS_WINE:
        # Always: the native server must never look for COM ports anywhere but our links.
        env["TTYHUB_PORTS"] = ports_dir()
    return env


def normalise(data):
    """Standard output as the tests compare it: wine's console output ends lines in CR LF."""
    return data.replace(b"\r\n", b"\n") if IS_WINE else data


def crash_report(returncode, stdout, stderr):
    """Lines of the output that look like a crash, and a crash signal; empty when clean."""
    found = []
    if returncode is not None and returncode < 0 and -returncode in _CRASH_SIGNALS:
        found.append("ended by signal %s" % signal.Signals(-returncode).name)
    for name, data in (("stdout", stdout), ("stderr", stderr)):
        for line in data.decode("latin-1").splitlines():
            if any(p.search(line) for p in CRASH_PATTERNS):
                found.append("%s: %s" % (name, line.strip()))
    return found


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.raw_stdout = stdout
        self.stdout = normalise(stdout)
        self.stderr = stderr

    def __repr__(self):
        return "Result(status=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout,
                                                            self.stderr[-2000:])


def run_once(args, timeout=RUN_TIMEOUT, env=None):
    """Run the binary to its end (a command-line action) and return its Result."""
    require_exe()
    hold_port_lock()
    p = subprocess.Popen(command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=target_env(env), start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate(timeout=STOP_TIMEOUT)
        raise AssertionError("%r did not end within %s s; stdout=%r stderr=%r"
                             % (args, timeout, out, err[-2000:]))
    r = Result(p.returncode, out, err)
    crash = crash_report(p.returncode, out, err)
    if crash:
        raise AssertionError("%r crashed: %s\n%r" % (args, crash, r))
    return r


class _Reader(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.data = bytearray()
        self.lock = threading.Lock()
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self.stream.fileno(), 65536)
            except OSError:
                break
            if not chunk:
                break
            with self.lock:
                self.data += chunk

    def value(self):
        with self.lock:
            return bytes(self.data)


def server_sockets():
    """The server's side of every connection to port 9600 in this network namespace, from
    /proc/net/tcp: (client port, state as the kernel writes it, bytes not yet received, inode)."""
    rows = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                rows.append((int(fields[2].rsplit(":", 1)[1], 16), fields[3],
                             int(fields[4].split(":")[1], 16), int(fields[9])))
    return rows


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


def _links_ending():
    """Connections to port 9600 that their client has ended and the server has not closed yet
    (CLOSE_WAIT, "08", on the server's side)."""
    return any(state == "08" for _, state, _, _ in server_sockets())


class Server:
    """The server in the foreground ("-d"), as a context manager.

    With ready=True, start() returns once 127.0.0.1:9600 accepts and the first screen has
    arrived; that probe connection is closed again. stop() ends the process by its PID
    (SIGTERM, then SIGKILL after a bounded wait) and leaving the context checks for crash
    reports and for a server that ended by itself."""

    # What reads its standard output and error (a subclass may hold them back).
    reader = _Reader

    def __init__(self, args=("-d",), env=None, ready=True, check_port=True):
        self.args = list(args)
        self.env = env
        self.ready = ready
        self.check_port = check_port
        self.proc = None
        self.returncode = None
        self.killed = False
        self.ended_by_itself = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if exc_type is None:
            self.assert_clean()

    @property
    def pid(self):
        return self.proc.pid

    def start(self):
        require_exe()
        hold_port_lock()
        env = target_env(self.env)
        if self.check_port:
            require_port_free()
        self.proc = subprocess.Popen(command(self.args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True)
        self._out = self.reader(self.proc.stdout)
        self._err = self.reader(self.proc.stderr)
        if self.ready:
            try:
                self.wait_ready()
            except BaseException:
                self.stop()
                raise
        return self

    def wait_ready(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                # What it printed just before its end may still sit in the pipes: read them
                # to their end before saying what the server said.
                for r in (self._out, self._err):
                    r.join(STOP_TIMEOUT)
                raise AssertionError("server ended with status %r before it served; %s"
                                     % (self.proc.returncode, self.describe()))
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("server did not serve within %s s; %s"
                                     % (timeout, self.describe()))
            try:
                sock = socket.create_connection((HOST, PORT), timeout=min(0.5, left))
            except OSError:
                time.sleep(0.05)
                continue
            with Client(sock=sock) as c:
                # Readiness only: the exact bytes are the console tests' business.
                c.read_until(screens.PROMPT, timeout=max(0.5, deadline - time.monotonic()))
            return

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None or self.returncode is not None:
            return self.returncode
        if self.proc.poll() is not None:
            self.ended_by_itself = True
        else:
            if IS_WINE:
                # Killed while it still tears down a link its client has ended, the server's
                # process leaves the wine server a socket it aborts on now and then
                # ("sock_get_poll_events: Assertion `sock->obj.ops == &sock_ops' failed"):
                # let it finish closing its side first (a link it keeps on purpose, as a
                # drain toward a half-closed client, only delays the stop).
                deadline = time.monotonic() + STOP_TIMEOUT
                while _links_ending() and time.monotonic() < deadline:
                    time.sleep(0.01)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.killed = True
                self.proc.wait(STOP_TIMEOUT)
        self.returncode = self.proc.returncode
        if not IS_WINE:
            remove_lock_files_of(self.proc.pid)
        for r in (self._out, self._err):
            r.join(2.0)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.returncode

    def wait_exit(self, timeout):
        """Wait for the server to end by itself; returns its status or fails the test."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server still runs after %s s; %s" % (timeout, self.describe()))
        self.ended_by_itself = True
        return self.stop()

    @property
    def stdout(self):
        return normalise(self._out.value())

    @property
    def stderr(self):
        return self._err.value()

    def wait_stdout(self, data, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while data not in self.stdout:
            if time.monotonic() > deadline:
                raise ReadTimeout("stdout lacks %r after %s s: %r" % (data, timeout, self.stdout))
            time.sleep(0.02)

    def describe(self):
        return "stdout=%r stderr=%r" % (self.stdout[-2000:], self.stderr[-2000:])

    def crash_report(self):
        return crash_report(self.returncode, self._out.value(), self._err.value())

    def assert_clean(self):
        faults = self.crash_report()
        if self.ready and self.ended_by_itself:
            faults.append("server ended by itself with status %r" % self.returncode)
        if faults:
            raise AssertionError("server faults: %s; %s" % (faults, self.describe()))

    def cpu_sample(self):
        """CPU time (user + system) used so far, by PID: the server's; under wine that of
        every process of the private prefix (the program, the wine server and the drivers),
        since socket and device calls are partly carried out by the wine server."""
        pids = _wine.processes() if IS_WINE else [self.pid]
        return {pid: _cpu_of(pid) for pid in pids}


def cpu_used(before, after):
    """CPU seconds used between two samples; processes that started in between count whole."""
    return sum(t - before.get(pid, 0.0) for pid, t in after.items())


def cpu_breakdown(before, after):
    """Who used the CPU between two samples: 'name pid: seconds' for each process that used any."""
    rows = []
    for pid, t in sorted(after.items()):
        used = t - before.get(pid, 0.0)
        if used > 0:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    name = f.read().split(b"\0")[0].decode(errors="replace") or "?"
            except OSError:
                name = "?"
            rows.append("%s %d: %.2f" % (os.path.basename(name.replace("\\", "/")), pid, used))
    return ", ".join(rows) or "nothing"


def cpu_rate(server, seconds, tries=3, detail=None):
    """CPU seconds per second the server used over `seconds`. Under wine the prefix starts
    helper processes of its own now and then (their whole start-up would count against the
    window), so a window in which the set of processes changed is measured again."""
    for attempt in range(tries):
        before = server.cpu_sample()
        t0 = time.monotonic()
        time.sleep(seconds)
        after = server.cpu_sample()
        if set(before) == set(after) or attempt == tries - 1:
            if detail is not None:
                detail.append(cpu_breakdown(before, after))
            return cpu_used(before, after) / (time.monotonic() - t0)


def _cpu_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return 0.0
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- TCP clients ------------------------------------------------------------------------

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


# ---- pseudo-terminals as serial devices ------------------------------------------------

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


# ---- test case base ---------------------------------------------------------------------

class ServerTestCase(unittest.TestCase):
    """Helpers that tie servers, clients and ptys to the test's clean-up."""

    def start_server(self, args=("-d",), **kw):
        # A test marked measures_cpu (under wine the CPU of the whole prefix) starts from a
        # fresh wine session (fresh_wine_session).
        if IS_WINE and getattr(getattr(self, self._testMethodName, None), "measures_cpu", False):
            fresh_wine_session()
        s = Server(args, **kw)
        s.start()
        self.addCleanup(self._stop_server, s)
        return s

    def _stop_server(self, s):
        s.stop()
        s.assert_clean()

    def client(self, expect_first_screen=True, timeout=IO_TIMEOUT):
        c = Client(timeout=timeout)
        self.addCleanup(c.close)
        if expect_first_screen:
            c.expect_first_screen(timeout)
        return c

    def pty(self, com=None):
        p = Pty(com)
        self.addCleanup(p.close)
        return p


def main():
    """Run the calling test module; exits non-zero on any failure."""
    unittest.main(module="__main__", verbosity=2)
