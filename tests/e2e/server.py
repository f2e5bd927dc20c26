"""The server under test and its process, for the end-to-end harness (harness.py).

The server runs in the foreground as a context manager (Server) or to its end (run_once). Its
output is read by threads and scanned for crash reports; it is ended by its own PID, every wait
bounded. Its CPU use is sampled from /proc, under wine that of the whole private prefix.
"""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import screens
import wine_run
from clients import Client
from port_lock import hold_port_lock, require_port_free
from ptys import remove_lock_files_of
from target import (HOST, IO_TIMEOUT, IS_WINE, PORT, RUN_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT,
                    ReadTimeout, command, normalise, ports_dir, require_exe)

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



def target_env(extra=None):
    if IS_WINE:
        env = wine_run.wine_session().env()
    else:
        env = dict(os.environ)
    if extra:
        env.update(extra)
    if not IS_WINE:
        # Always: the native server must never look for COM ports anywhere but our links.
        env["TTYHUB_PORTS"] = ports_dir()
    return env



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


class OutputReader(threading.Thread):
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
    reader = OutputReader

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
        pids = wine_run.started_session().processes() if IS_WINE else [self.pid]
        return {pid: cpu_of(pid) for pid in pids}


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


def cpu_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return 0.0
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


