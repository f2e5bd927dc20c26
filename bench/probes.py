"""Measuring primitives of the bench: the pty device, checked bulk transfers, echo round trips,
console timings, takeover floods and the CPU and memory figures of a server process; the RFC 2217
client's Telnet; the same on several ports at once; and what the benches (run.py, rfc2217.py,
ports.py) share around them: the run's facts (machine, versions, git) and the loop of
repetitions.

Bulk transfers run their four ends (TCP sender, TCP receiver, pty writer, pty reader) in
forked child processes, so that the bench itself never shares one interpreter lock between the
directions and is not the bottleneck. Every child polls with a stall time-out and every wait of
the parent is bounded: a stuck server fails the measurement, never the run.
"""

import datetime
import errno
import fcntl
import hashlib
import json
import os
import platform
import random
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty
import zlib

HOST = "127.0.0.1"
READ_SIZE = 1 << 20          # large reads on the pty master and the sockets
SOCK_WRITE = 256 * 1024      # per write call on a socket
PTY_WRITE = 64 * 1024        # per write call on the pty master
STALL = 10.0                 # seconds without progress that fail a transfer


class BenchError(RuntimeError):
    pass


def now_ns():
    return time.monotonic_ns()


def set_nonblocking(fd, on=True):
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, (flags | os.O_NONBLOCK) if on else (flags & ~os.O_NONBLOCK))


# ---- the serial device: a pty pair ------------------------------------------------------

class DevicePty:
    """A pty pair standing for the serial device. The bench keeps the master (raw, non-blocking)
    and one descriptor of the slave, which it never reads, so that the pty lives on while a
    server opens and closes the slave."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        set_nonblocking(self.master)
        self.path = os.ttyname(self.slave)
        if not self.path.startswith("/dev/pts/"):
            raise BenchError("pty slave %s is not under /dev/pts" % self.path)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class RelayTrial:
    """One trial's server on a fresh pty, with a first client in its relay once start() has run:
        with RelayTrial(make, name, res) as t:
            t.start()
            ... t.srv, t.sock (None once a measurement has let it go), t.reader, t.pty
    A BenchError or OSError in the block is the trial's: res gets it and the server's log. Whatever
    the end, the client's socket is closed, the server stopped (res["exit_status"]) and the pty
    closed."""

    def __init__(self, make, name, res):
        self.res = res
        self.pty = DevicePty()
        self.srv = make(name)
        self.sock = None
        self.reader = None

    def start(self):
        self.srv.start(self.pty)
        self.sock = self.srv.connect_first()
        self.srv.check_served(self.sock)
        self.reader = self.srv.enter_relay(self.sock)

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        mine = kind is not None and issubclass(kind, (BenchError, OSError))
        if mine:
            self.res["error"] = "%s: %s" % (kind.__name__, e)
            self.res["log"] = self.srv.log_tail()
        if self.sock is not None:
            self.sock.close()
        self.res["exit_status"] = self.srv.stop()
        self.pty.close()
        return mine


# ---- bounded reads on non-blocking descriptors -----------------------------------------

def _wait(fd, events, timeout):
    p = select.poll()
    p.register(fd, events)
    return bool(p.poll(max(0, int(timeout * 1000))))


def read_some(fd, deadline):
    """One read of whatever is there, waiting until the deadline; b"" at end of stream.
    A pty master whose slave has no opener reports EIO: that is waited out too."""
    while True:
        try:
            return os.read(fd, READ_SIZE)
        except BlockingIOError:
            pass
        except OSError as e:
            if e.errno == errno.EIO:
                time.sleep(0.001)
            elif e.errno == errno.ECONNRESET:
                return b""
            else:
                raise
        left = deadline - time.monotonic()
        if left <= 0:
            raise BenchError("time-out waiting for data")
        _wait(fd, select.POLLIN, min(left, 0.05))


def read_exact(fd, n, timeout):
    deadline = time.monotonic() + timeout
    buf = bytearray()
    while len(buf) < n:
        chunk = read_some(fd, deadline)
        if not chunk:
            raise BenchError("end of stream after %d of %d bytes" % (len(buf), n))
        buf += chunk
    if len(buf) > n:
        raise BenchError("%d bytes where %d were expected" % (len(buf), n))
    return bytes(buf)


def read_until(fd, marker, timeout, buf=None):
    """Reads until `marker` is in the stream; returns (bytes up to and with the marker, the
    bytes after it, time of completion)."""
    deadline = time.monotonic() + timeout
    buf = bytearray(buf or b"")
    while marker not in buf:
        chunk = read_some(fd, deadline)
        if not chunk:
            raise BenchError("end of stream before %r; got %r" % (marker, bytes(buf[-200:])))
        buf += chunk
    t = now_ns()
    k = buf.index(marker) + len(marker)
    return bytes(buf[:k]), bytes(buf[k:]), t


def write_all(fd, data, timeout):
    deadline = time.monotonic() + timeout
    view = memoryview(data)
    while view:
        try:
            k = os.write(fd, view)
            view = view[k:]
            continue
        except BlockingIOError:
            pass
        left = deadline - time.monotonic()
        if left <= 0:
            raise BenchError("time-out writing")
        _wait(fd, select.POLLOUT, min(left, 0.05))


def drain(fd, quiet=0.05, limit=5.0):
    """Reads and drops whatever arrives until nothing has come for `quiet` seconds."""
    end = time.monotonic() + limit
    got = 0
    while time.monotonic() < end:
        if not _wait(fd, select.POLLIN, quiet):
            break
        try:
            chunk = os.read(fd, READ_SIZE)
        except BlockingIOError:
            continue
        except OSError:
            break
        if not chunk:
            break
        got += len(chunk)
    return got


def connect(port, timeout=5.0):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.setblocking(False)
    return s


def probe_relay(sock, pty, timeout=5.0):
    """Proves that bytes pass both ways: a token from the client reaches the device, then one
    from the device reaches the client. Anything in front of a token is dropped. The client to
    device token comes first: on a server that empties the device's receive side when its relay
    starts, that is what tells the emptying is over."""
    token = b"\x00PROBE" + os.urandom(10)
    write_all(sock.fileno(), token, timeout)
    read_until(pty.master, token, timeout)
    token = b"\x00PROBE" + os.urandom(10)
    write_all(pty.master, token, timeout)
    read_until(sock.fileno(), token, timeout)


# ---- CPU and memory of a server --------------------------------------------------------

def _stat_fields(pid):
    with open("/proc/%d/stat" % pid, "rb") as f:
        return f.read().rsplit(b")", 1)[1].split()


class CpuSnapshot:
    """CPU time of a set of processes: utime+stime from /proc/PID/stat (every thread, living or
    ended, in clock ticks) and, per living thread, the nanosecond run time of
    /proc/PID/task/TID/schedstat."""

    TICK = os.sysconf("SC_CLK_TCK")

    def __init__(self, pids):
        self.stat_s = 0.0
        self.tasks = {}
        for pid in pids:
            try:
                f = _stat_fields(pid)
                self.stat_s += (int(f[11]) + int(f[12])) / self.TICK
                for tid in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as g:
                        self.tasks[int(tid)] = int(g.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue

    def seconds_since(self, earlier):
        """CPU seconds used from `earlier` to this snapshot: the precise per-thread figure while
        every thread of `earlier` still lives, else the tick-based one."""
        if all(t in self.tasks for t in earlier.tasks):
            ns = sum(v - earlier.tasks.get(t, 0) for t, v in self.tasks.items())
            return ns / 1e9, "schedstat"
        return self.stat_s - earlier.stat_s, "stat"


def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ---- child processes --------------------------------------------------------------------

def spawn(fn, *args):
    """Runs fn(*args) in a forked child; its JSON-able result comes back through a pipe."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(r)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            result = fn(*args)
        except BaseException as e:  # reported to the parent
            result = {"error": "%s: %s" % (type(e).__name__, e)}
            code = 1
        try:
            os.write(w, json.dumps(result).encode())
        finally:
            os._exit(code)
    os.close(w)
    return pid, r


def collect(children, timeout):
    """Results of the children, in order; kills (by PID) those still running at the time-out."""
    deadline = time.monotonic() + timeout
    bufs = {r: bytearray() for _, r in children}
    open_fds = set(bufs)
    while open_fds:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select(list(open_fds), [], [], left)
        for r in ready:
            chunk = os.read(r, 65536)
            if chunk:
                bufs[r] += chunk
            else:
                open_fds.discard(r)
    results = []
    for pid, r in children:
        if r in open_fds:
            kill_child(pid)
            results.append({"error": "no result within %s s" % timeout})
        else:
            _, _, usage = os.wait4(pid, 0)
            try:
                res = json.loads(bytes(bufs[r]) or b'{"error": "child gave no result"}')
            except ValueError:
                res = {"error": "unreadable result"}
            res["cpu_s"] = usage.ru_utime + usage.ru_stime
            results.append(res)
        os.close(r)
    return results


def kill_child(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


# ---- bulk transfer ends (run in children) ----------------------------------------------

def _sender(fd, data, chunk):
    view = memoryview(data)
    n = len(view)
    pos = 0
    p = select.poll()
    p.register(fd, select.POLLOUT)
    t_first = now_ns()
    last = time.monotonic()
    while pos < n:
        try:
            k = os.write(fd, view[pos:pos + chunk])
            pos += k
            last = time.monotonic()
            continue
        except BlockingIOError:
            pass
        except OSError as e:
            return {"error": "write failed after %d bytes: %s" % (pos, e), "bytes": pos}
        p.poll(200)
        if time.monotonic() - last > STALL:
            return {"error": "stalled after %d of %d bytes" % (pos, n), "bytes": pos}
    return {"t_first": t_first, "t_done": now_ns(), "bytes": pos}


def _receiver(fd, expected, expected_crc, window=1 << 20):
    """Reads into a window with readv (no allocation per read) and checks each full window
    against the expected bytes and the running CRC-32: the bench's end must stay far from
    saturation even when a server delivers in 1 KiB pieces. It never reads past the expected
    length, so extra bytes are left for the check that follows the transfer."""
    n = len(expected)
    pos = 0
    crc = 0
    mismatch = None
    buf = bytearray(window)
    view = memoryview(buf)
    ref_view = memoryview(expected)
    fill = 0
    p = select.poll()
    p.register(fd, select.POLLIN)
    t_first = None
    last = time.monotonic()
    reads = 0
    while pos + fill < n:
        want = min(window, n - pos)
        try:
            k = os.readv(fd, [view[fill:want]])
        except BlockingIOError:
            k = None
        except OSError as e:
            if e.errno != errno.EIO:
                return {"error": "read failed after %d bytes: %s" % (pos + fill, e),
                        "bytes": pos + fill}
            k = None
            time.sleep(0.001)
        if k is None:
            p.poll(200)
            if time.monotonic() - last > STALL:
                return {"error": "stalled after %d of %d bytes" % (pos + fill, n),
                        "bytes": pos + fill, "first_mismatch": mismatch}
            continue
        if k == 0:
            return {"error": "end of stream after %d of %d bytes" % (pos + fill, n),
                    "bytes": pos + fill}
        if t_first is None:
            t_first = now_ns()
        reads += 1
        fill += k
        last = time.monotonic()
        if fill == want:
            # bytearray == memoryview compares with memcmp; memoryview == x goes item by item.
            got = buf if fill == window else buf[:fill]
            if mismatch is None and got != ref_view[pos:pos + fill]:
                ref = expected[pos:pos + fill]
                mismatch = pos + next(i for i in range(fill) if got[i] != ref[i])
            crc = zlib.crc32(got, crc)
            pos += fill
            fill = 0
    t_last = now_ns()
    ok = mismatch is None and crc == expected_crc
    result = {"t_first": t_first, "t_last": t_last, "bytes": pos, "reads": reads,
              "crc32": crc, "ok": ok}
    if not ok:
        result["error"] = "data differ from offset %s (crc %08x, expected %08x)" % (
            mismatch, crc, expected_crc)
    return result


def run_transfer(cpu_pids, receivers, senders, timeout):
    """The skeleton of a transfer: each receiver (direction, function, arguments...) is spawned,
    then, once they poll, the server's CPU is taken and each sender spawned; all are collected.
    Returns the senders' directions, every part's result (senders first, each list in its
    order) and the server's CPU over the transfer (seconds, source, /proc/stat seconds)."""
    receiving = [spawn(fn, *args) for _, fn, *args in receivers]
    time.sleep(0.02)  # the receivers are polling
    before = CpuSnapshot(cpu_pids)
    sending = [spawn(fn, *args) for _, fn, *args in senders]
    got = collect(sending + receiving, timeout)
    after = CpuSnapshot(cpu_pids)
    cpu_s, cpu_source = after.seconds_since(before)
    return [d for d, *_ in senders], got, (cpu_s, cpu_source, after.stat_s - before.stat_s)


def transfer_figures(directions, got, extra):
    """Each direction's figures from its sender's and receiver's results (got: the senders', then
    the receivers', in the order of directions): bytes, seconds, MiB/s, reads and the first and
    last times, with what extra(sent, received) adds; then both at once. Any part's error goes
    to "error"."""
    out = {}
    errors = []
    ns = len(directions)
    for i, direction in enumerate(directions):
        snd, rcv = got[i], got[ns + i]
        for part in (snd, rcv):
            if "error" in part:
                errors.append("%s: %s" % (direction, part["error"]))
        if "error" not in snd and "error" not in rcv:
            span = (rcv["t_last"] - snd["t_first"]) / 1e9
            out[direction] = {"bytes": rcv["bytes"], "seconds": span,
                              "mib_s": rcv["bytes"] / 1048576 / span, "reads": rcv["reads"],
                              "t_first": snd["t_first"], "t_last": rcv["t_last"], **extra(snd, rcv)}
    if errors:
        out["error"] = "; ".join(errors)
    elif ns == 2:
        start = min(out[d]["t_first"] for d in ("t2s", "s2t"))
        end = max(out[d]["t_last"] for d in ("t2s", "s2t"))
        total = out["t2s"]["bytes"] + out["s2t"]["bytes"]
        out["both"] = {"bytes": total, "seconds": (end - start) / 1e9,
                       "mib_s": total / 1048576 / ((end - start) / 1e9)}
    return out


def transfer(sock, pty, cpu_pids, t2s=None, s2t=None, timeout=300.0):
    """Moves t2s (client to device) and/or s2t (device to client) through the server at once,
    each checked byte for byte and by CRC-32. Returns the figures of each direction and the
    server's CPU seconds over the transfer. t2s and s2t are (data, crc) pairs."""
    sfd = sock.fileno()
    receivers, senders = [], []
    if t2s:
        receivers.append(("t2s", _receiver, pty.master, t2s[0], t2s[1]))
        senders.append(("t2s", _sender, sfd, t2s[0], SOCK_WRITE))
    if s2t:
        receivers.append(("s2t", _receiver, sfd, s2t[0], s2t[1]))
        senders.append(("s2t", _sender, pty.master, s2t[0], PTY_WRITE))
    directions, got, (cpu_s, cpu_source, stat_s) = run_transfer(cpu_pids, receivers, senders, timeout)
    out = {"cpu_s": cpu_s, "cpu_source": cpu_source, "cpu_stat_s": stat_s}
    for i, direction in enumerate(directions):
        snd, rcv = got[i], got[len(directions) + i]
        span = (rcv.get("t_last", 0) - snd.get("t_first", 0)) / 1e9
        if span > 0:
            # How busy the bench's own ends were: near 1.0 would make the bench the bottleneck.
            out["bench_busy_" + direction] = {"sender": snd["cpu_s"] / span,
                                              "receiver": rcv["cpu_s"] / span}
    out.update(transfer_figures(directions, got, lambda snd, rcv: {"crc32": "%08x" % rcv["crc32"]}))
    return out


# ---- takeover flood (children, run until killed) ----------------------------------------

def _flood_writer(fd, block):
    view = memoryview(block)
    p = select.poll()
    p.register(fd, select.POLLOUT)
    while True:
        try:
            os.write(fd, view)
        except BlockingIOError:
            p.poll(100)
        except OSError:
            return {}


def _flood_reader(fd):
    p = select.poll()
    p.register(fd, select.POLLIN)
    while True:
        try:
            if not os.read(fd, READ_SIZE):
                return {}
        except BlockingIOError:
            p.poll(100)
        except OSError as e:
            if e.errno != errno.EIO:
                return {}
            time.sleep(0.005)


class Flood:
    """Full-speed traffic both ways through a relaying client, until stopped."""

    def __init__(self, sock, pty, block):
        sfd = sock.fileno()
        self.pids = [spawn(_flood_reader, pty.master), spawn(_flood_reader, sfd),
                     spawn(_flood_writer, sfd, block), spawn(_flood_writer, pty.master, block)]

    def stop(self):
        for pid, r in self.pids:
            kill_child(pid)
            os.close(r)
        self.pids = []


# ---- round trips through an echoing device ----------------------------------------------

def echo_round_trips(sock, pty, size, count, warmup=5, timeout=5.0, period=0.0):
    """The client sends `size` bytes, the device (the bench, on the pty master) echoes them as
    soon as they are all in, and the client waits for them. Returns lists of milliseconds:
    client to device, device to client, and the round trip. With a `period`, a round trip
    starts every `period` seconds (the same pace for every server: how long the server slept
    before a message shows in its latency); without, they run back to back."""
    sfd, mfd = sock.fileno(), pty.master
    t2s, s2t, rtt = [], [], []
    next_start = time.monotonic()
    for i in range(warmup + count):
        if period:
            pause = next_start - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            next_start = max(next_start + period, time.monotonic())
        msg = os.urandom(size)
        t0 = now_ns()
        write_all(sfd, msg, timeout)
        got = read_exact(mfd, size, timeout)
        t1 = now_ns()
        if got != msg:
            raise BenchError("device received %r, client sent %r" % (got, msg))
        write_all(mfd, got, timeout)
        back = read_exact(sfd, size, timeout)
        t2 = now_ns()
        if back != msg:
            raise BenchError("client received %r, device sent %r" % (back, msg))
        if i >= warmup:
            t2s.append((t1 - t0) / 1e6)
            s2t.append((t2 - t1) / 1e6)
            rtt.append((t2 - t0) / 1e6)
    return {"t2s_ms": t2s, "s2t_ms": s2t, "rtt_ms": rtt}


def idle_cpu(cpu_pids, seconds):
    """CPU milliseconds per second the server uses while nothing moves."""
    before = CpuSnapshot(cpu_pids)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = CpuSnapshot(cpu_pids)
    cpu_s, source = after.seconds_since(before)
    return {"ms_per_s": cpu_s * 1000 / (time.monotonic() - t0), "source": source,
            "seconds": seconds}


# ---- paced traffic at a serial line's rate ----------------------------------------------

def _fine_sleeps():
    """Sleeps of a tenth of a millisecond keep their length only with a small timer slack."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(29, 1000, 0, 0, 0)  # PR_SET_TIMERSLACK, 1 us
    except (OSError, AttributeError):
        pass


def paced_pieces(fd, pieces, rate, piece, t_start):
    """Writes each of `pieces` (each `piece` device bytes, whatever it takes on the wire) as one
    write call, at `rate` device bytes per second from the monotonic time t_start (ns) on.
    Returns the time each piece was in."""
    _fine_sleeps()
    period_ns = piece * 1e9 / rate
    p = select.poll()
    p.register(fd, select.POLLOUT)
    times = []
    late = 0
    for k, wire in enumerate(pieces):
        pause = t_start + int(k * period_ns) - now_ns()
        if pause > 0:
            time.sleep(pause / 1e9)
        elif pause < -period_ns:
            late += 1
        chunk = memoryview(wire)
        deadline = time.monotonic() + STALL
        while chunk:
            try:
                chunk = chunk[os.write(fd, chunk):]
                continue
            except BlockingIOError:
                pass
            except OSError as e:
                return {"error": "write failed after %d bytes: %s" % (k * piece, e)}
            if time.monotonic() > deadline:
                return {"error": "stalled after %d of %d bytes" % (k * piece, len(pieces) * piece)}
            p.poll(5)
        times.append(now_ns())
    return {"times": times, "late": late}


def _paced_sender(fd, data, rate, piece, t_start):
    """paced_pieces for `data` cut into pieces of `piece` bytes."""
    view = memoryview(data)
    return paced_pieces(fd, [view[k:k + piece] for k in range(0, len(data), piece)], rate, piece,
                        t_start)


def _paced_receiver(fd, expected, deadline_s, decode=None):
    """Reads until all of `expected` is in, checking every byte in order; `decode`, when given,
    makes the device bytes of what each read brings (a Telnet client's: perhaps none). Returns,
    per read that brought device bytes, the byte count so far and the time."""
    n = len(expected)
    p = select.poll()
    p.register(fd, select.POLLIN)
    ends, times = [], []
    pos = 0
    while pos < n:
        try:
            # Undecoded, never more than is expected: what follows is check_quiet's to find.
            chunk = os.read(fd, READ_SIZE if decode else min(READ_SIZE, n - pos))
        except BlockingIOError:
            chunk = None
        except OSError as e:
            if e.errno != errno.EIO:
                return {"error": "read failed after %d bytes: %s" % (pos, e)}
            chunk = None
            time.sleep(0.001)
        if chunk is None:
            if time.monotonic() > deadline_s:
                return {"error": "stalled after %d of %d bytes" % (pos, n)}
            p.poll(100)
            continue
        if not chunk:
            return {"error": "end of stream after %d of %d bytes" % (pos, n)}
        t = now_ns()
        got = decode(chunk) if decode else chunk
        if not got:
            continue  # a command alone, or half a pair
        ref = expected[pos:pos + len(got)]
        if got != ref:
            at = next((i for i, (a, b) in enumerate(zip(got, ref)) if a != b), len(ref))
            return {"error": "data differ from offset %d" % (pos + at)}
        pos += len(got)
        ends.append(pos)
        times.append(t)
    return {"ends": ends, "times": times}


def _delays_ms(piece, sent_times, ends, times):
    """For each piece written, the time from its write to the read that completed it."""
    out = []
    j = 0
    for i, t_sent in enumerate(sent_times):
        end = (i + 1) * piece
        while ends[j] < end:
            j += 1
        out.append((times[j] - t_sent) / 1e6)
    return out


def task_switches(pids):
    """Voluntary and involuntary context switches of every thread of the processes:
    {thread id: [voluntary, involuntary]}."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    counts = [0, 0]
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            counts[0] = int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            counts[1] = int(line.split()[1])
                out[int(tid)] = counts
            except (OSError, ValueError):
                continue
    return out


def line_rate(sock, pty, cpu_pids, t2s, s2t, rate, piece=16):
    """Both directions at once, paced at `rate` bytes per second: the device delivers `piece`
    bytes at a time (as a UART FIFO does) and the client types in pieces of `piece` bytes.
    Every byte is checked in order. Returns the server's CPU milliseconds and context switches
    per second, the pieces each end received per second and the delay of every piece."""
    sfd = sock.fileno()
    seconds = len(s2t) / rate
    deadline = time.monotonic() + seconds + 30
    receivers = [spawn(_paced_receiver, pty.master, t2s, deadline),
                 spawn(_paced_receiver, sfd, s2t, deadline)]
    time.sleep(0.05)  # the receivers are polling
    t_start = now_ns() + 20_000_000
    before = CpuSnapshot(cpu_pids)
    switches_before = task_switches(cpu_pids)
    t0 = now_ns()
    # The device's pieces fall half-way between the client's: the two directions are
    # independent, and a server must not serve both with one wake-up by the bench's design.
    half = int(piece * 1e9 / rate / 2)
    senders = [spawn(_paced_sender, sfd, t2s, rate, piece, t_start),
               spawn(_paced_sender, pty.master, s2t, rate, piece, t_start + half)]
    got = collect(senders + receivers, seconds + 60)
    t1 = now_ns()
    after = CpuSnapshot(cpu_pids)
    switches_after = task_switches(cpu_pids)
    # A thread that ended meanwhile is not counted; the servers' threads live on here.
    voluntary = sum(v[0] - switches_before.get(t, [0, 0])[0] for t, v in switches_after.items())
    involuntary = sum(v[1] - switches_before.get(t, [0, 0])[1] for t, v in switches_after.items())
    errors = ["%s %s: %s" % (d, end, r["error"]) for r, (d, end) in
              zip(got, [("t2s", "sender"), ("s2t", "sender"), ("t2s", "receiver"),
                        ("s2t", "receiver")]) if "error" in r]
    if errors:
        return {"error": "; ".join(errors)}
    span = (t1 - t0) / 1e9
    cpu_s, source = after.seconds_since(before)
    t2s_snd, s2t_snd, t2s_rcv, s2t_rcv = got
    return {"rate": rate, "piece": piece, "seconds": span, "cpu_source": source,
            "cpu_ms_per_s": cpu_s * 1000 / span, "switches_per_s": (voluntary + involuntary) / span,
            "involuntary_per_s": involuntary / span,
            "client_pieces_per_s": len(s2t_rcv["ends"]) / seconds,
            "device_pieces_per_s": len(t2s_rcv["ends"]) / seconds,
            "late_pieces": t2s_snd["late"] + s2t_snd["late"],
            "s2t_delay_ms": _delays_ms(piece, s2t_snd["times"], s2t_rcv["ends"], s2t_rcv["times"]),
            "t2s_delay_ms": _delays_ms(piece, t2s_snd["times"], t2s_rcv["ends"], t2s_rcv["times"])}


# ---- the RFC 2217 client: Telnet over one socket (rfc2217.py, ports.py) -------------------

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, SGA, COM_PORT = 0, 3, 44
# What the client agrees to: the server may enable these on its side (WILL) ...
HIM_OK = {BINARY, SGA, COM_PORT}
# ... and the client enables these on its side (DO).
US_OK = {BINARY, COM_PORT}
TAIL_MAX = 4096  # an unfinished command or subnegotiation longer than this fails the trial


def encode(data):
    """Device bytes as the client puts them on the wire: 0xFF doubled."""
    return data.replace(b"\xff", b"\xff\xff")


# ---- the client's Telnet -------------------------------------------------------------------

class TelnetReader:
    """The client side of Telnet over one socket: feed() takes what the server sent and returns
    the device's bytes. Answers go out on `fd` at once (blocking until written, bounded)."""

    def __init__(self, fd):
        self.fd = fd
        self.tail = b""
        self.him = set()   # options the server has on
        self.us = set()    # options the client has on
        self.asked = set()  # our WILLs not answered yet
        self.commands = 0
        self.subnegotiations = 0

    def offer(self):
        """What the client sends first: WILL COM-PORT-OPTION."""
        self.asked.add(COM_PORT)
        self.us.add(COM_PORT)
        self._send(bytes([IAC, WILL, COM_PORT]))

    def _send(self, b):
        write_all(self.fd, b, 5.0)

    def feed(self, chunk):
        if self.tail:
            chunk = self.tail + chunk
            self.tail = b""
        else:
            chunk = bytes(chunk)
        # An odd run of 0xFF at the end: its last byte starts a pair or a command that
        # the next read completes.
        run = len(chunk) - len(chunk.rstrip(b"\xff"))
        if run & 1:
            self.tail = chunk[-1:]
            chunk = chunk[:-1]
        # Fast path: every IAC is one of a pair, so there is no command in the read.
        if b"\xff" not in chunk.replace(b"\xff\xff", b""):
            return chunk.replace(b"\xff\xff", b"\xff")
        return self._slow(chunk)

    def _slow(self, b):
        out = bytearray()
        pos, n = 0, len(b)
        while True:
            i = b.find(b"\xff", pos)
            if i < 0:
                out += b[pos:]
                break
            out += b[pos:i]
            if i + 1 >= n:
                self._keep(b[i:])
                break
            c = b[i + 1]
            if c == IAC:
                out.append(IAC)
                pos = i + 2
            elif DONT >= c >= WILL:
                if i + 2 >= n:
                    self._keep(b[i:])
                    break
                self._negotiate(c, b[i + 2])
                pos = i + 3
            elif c == SB:
                j, end = i + 2, None
                while True:
                    k = b.find(b"\xff", j)
                    if k < 0 or k + 1 >= n:
                        break
                    if b[k + 1] == SE:
                        end = k + 2
                        break
                    j = k + 2
                if end is None:
                    self._keep(b[i:])
                    break
                self.subnegotiations += 1
                pos = end
            else:
                self.commands += 1
                pos = i + 2
        return bytes(out)

    def _keep(self, part):
        self.tail = part + self.tail
        if len(self.tail) > TAIL_MAX:
            raise BenchError("a Telnet command of more than %d bytes" % TAIL_MAX)

    def _agree(self, enabled, allowed, opt, yes, no):
        """The peer asks for `opt` to be enabled on one side (`enabled`): answered `yes` once
        when `allowed` has it, `no` otherwise; asked again once enabled, not answered."""
        if opt in enabled:
            return
        if opt in allowed:
            enabled.add(opt)
            self._send(bytes([IAC, yes, opt]))
        else:
            self._send(bytes([IAC, no, opt]))

    def _negotiate(self, verb, opt):
        """RFC 1143 for a client that wants only the options above."""
        self.commands += 1
        if verb == WILL:
            self._agree(self.him, HIM_OK, opt, DO, DONT)
        elif verb == WONT:
            if opt in self.him:
                self.him.discard(opt)
                self._send(bytes([IAC, DONT, opt]))
        elif verb == DO:
            if opt in self.asked:
                self.asked.discard(opt)  # the answer to our own WILL
                return
            self._agree(self.us, US_OK, opt, WILL, WONT)
        elif verb == DONT:
            if opt in self.asked:
                self.asked.discard(opt)
                self.us.discard(opt)
                return
            if opt in self.us:
                self.us.discard(opt)
                self._send(bytes([IAC, WONT, opt]))


def read_device_bytes(reader, n, timeout, buf=None):
    """Reads from the client's socket until `n` device bytes are in; more is an error."""
    deadline = time.monotonic() + timeout
    got = bytearray(buf or b"")
    while len(got) < n:
        chunk = read_some(reader.fd, deadline)
        if not chunk:
            raise BenchError("end of stream after %d of %d bytes" % (len(got), n))
        got += reader.feed(chunk)
    if len(got) > n:
        raise BenchError("%d bytes where %d were expected" % (len(got), n))
    return bytes(got)


def read_device_until(reader, marker, timeout):
    deadline = time.monotonic() + timeout
    got = bytearray()
    while marker not in got:
        chunk = read_some(reader.fd, deadline)
        if not chunk:
            raise BenchError("end of stream before %r" % marker)
        got += reader.feed(chunk)


def open_link(sock, pty, timeout=5.0):
    """The client's opening, then bytes proven both ways (tokens free of 0xFF, so that what a
    server's opening holds in front of them cannot be taken for them)."""
    reader = TelnetReader(sock.fileno())
    reader.offer()
    token = b"\x00PROBE" + bytes(random.randrange(255) for _ in range(10))
    write_all(sock.fileno(), encode(token), timeout)
    read_until(pty.master, token, timeout)
    token = b"\x00PROBE" + bytes(random.randrange(255) for _ in range(10))
    write_all(pty.master, token, timeout)
    read_device_until(reader, token, timeout)
    # Late negotiation (a server that answers only now) is taken in before timing starts.
    quiet_check(reader, pty, 0.2)
    return reader


def quiet_check(reader, pty, quiet=0.05):
    """Nothing but Telnet commands may follow a checked transfer."""
    extra = drain(pty.master, quiet, 1.0)
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        if not _wait(reader.fd, select.POLLIN, quiet):
            break
        try:
            chunk = os.read(reader.fd, READ_SIZE)
        except BlockingIOError:
            continue
        if not chunk:
            break
        extra += len(reader.feed(chunk))
    if extra:
        raise BenchError("%d bytes arrived after a complete transfer" % extra)


def _telnet_receiver(fd, expected, expected_crc, wire):
    """_receiver's Telnet twin. While the wire holds exactly the expected device bytes
    with 0xFF doubled (`wire`), a read is checked by one comparison and nothing is decoded;
    from the first read that differs (a command or notification among the data, or a fault)
    on, every read goes through the Telnet client and the device bytes are checked."""
    reader = TelnetReader(fd)
    reader.him = {BINARY, SGA, COM_PORT}
    reader.us = {BINARY, COM_PORT}
    n = len(expected)
    pos, wpos, crc, mismatch, reads = 0, 0, None, None, 0
    p = select.poll()
    p.register(fd, select.POLLIN)
    t_first = None
    last = time.monotonic()
    while (wpos < len(wire)) if crc is None else (pos < n):
        try:
            chunk = os.read(fd, READ_SIZE)
        except BlockingIOError:
            p.poll(200)
            if time.monotonic() - last > STALL:
                return {"error": "stalled after %d of %d bytes" % (pos, n), "bytes": pos}
            continue
        if not chunk:
            return {"error": "end of stream after %d of %d bytes" % (pos, n), "bytes": pos}
        if t_first is None:
            t_first = now_ns()
        reads += 1
        last = time.monotonic()
        if crc is None:
            if wire[wpos:wpos + len(chunk)] == chunk:
                wpos += len(chunk)
                continue
            # Out of step with the plain encoding: decode from here on. An odd count of
            # 0xFF so far means the last one read is the first of a pair.
            c = wire[:wpos].count(b"\xff")
            if c & 1:
                reader.tail = b"\xff"
                pos = wpos - 1 - (c - 1) // 2
            else:
                pos = wpos - c // 2
            crc = zlib.crc32(expected[:pos])
        got = reader.feed(chunk)
        if pos + len(got) > n:
            return {"error": "%d bytes more than sent" % (pos + len(got) - n), "bytes": pos}
        if mismatch is None and got != expected[pos:pos + len(got)]:
            ref = expected[pos:pos + len(got)]
            mismatch = pos + next(i for i in range(len(got)) if got[i] != ref[i])
        crc = zlib.crc32(got, crc)
        pos += len(got)
    if crc is None:
        pos, crc = n, expected_crc  # the wire was the exact encoding of the expected bytes
    ok = mismatch is None and crc == expected_crc
    out = {"t_first": t_first, "t_last": now_ns(), "bytes": pos, "reads": reads,
           "crc32": crc, "ok": ok, "commands": reader.commands,
           "subnegotiations": reader.subnegotiations}
    if not ok:
        out["error"] = "data differ from offset %s" % mismatch
    return out


def _paced_telnet_receiver(fd, expected, deadline_s):
    """_paced_receiver through the Telnet client."""
    reader = TelnetReader(fd)
    reader.him = {BINARY, SGA, COM_PORT}
    reader.us = {BINARY, COM_PORT}
    return _paced_receiver(fd, expected, deadline_s, reader.feed)


# ---- machine load -------------------------------------------------------------------------

def cpu_times():
    """(busy, total) jiffies of the whole machine, from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


def in_private_net(script_path, argv):
    """Re-executes the run in a network namespace of its own (loopback only); there, adds the
    second loopback address ser2net's resolver needs."""
    if os.environ.get("TTYHUB_E2E_PRIVATE_NET") != "1":
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "tests", "private-net.sh")
        os.execv(script, [script, sys.executable, script_path] + argv)
    subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], capture_output=True,
                   timeout=10)


# ---- several ports at once (ports.py) ----------------------------------------------------

class RawReader:
    """The Telnet client's stand-in for a raw TCP link: every byte is the device's."""

    def __init__(self, fd):
        self.fd = fd

    def feed(self, chunk):
        return bytes(chunk)


class Link:
    """One client connection to one port's listener, and that port's pty. `telnet`: the client
    speaks Telnet (an RFC 2217 listener) rather than raw TCP. `reader` decodes what it reads."""

    def __init__(self, sock, pty, telnet, reader):
        self.sock, self.pty, self.telnet, self.reader = sock, pty, telnet, reader


def socket_inodes(pids):
    """The inodes of the sockets the processes hold open, as /proc/net/tcp spells them."""
    mine = set()
    for pid in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                mine.add(link[8:-1])
    return mine


def tcp_sockets():
    """Every TCP socket of this network namespace, IPv4 and IPv6: (local port, remote port,
    state as /proc/net/tcp writes it, inode)."""
    rows = []
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            rows.append((int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16),
                         fields[3], fields[9]))
    return rows


def listening_ports(pids):
    """The TCP ports on which the processes hold a listening socket."""
    mine = socket_inodes(pids)
    return {local for local, _, state, inode in tcp_sockets()
            if state == "0A" and inode in mine}  # TCP_LISTEN


def activity(pids):
    """What idle_activity and the multi-port figures compare: CPU and context switches."""
    return CpuSnapshot(pids), task_switches(pids)


def activity_since(pids, earlier, seconds):
    """CPU ms/s and wake-ups/s (voluntary and involuntary context switches of every thread)
    of the processes since `earlier` (an activity() result), over `seconds`."""
    cpu_before, sw_before = earlier
    cpu_after, sw_after = activity(pids)
    cpu_s, source = cpu_after.seconds_since(cpu_before)
    # A thread that ended meanwhile is not counted; new threads count from zero.
    vol = sum(v[0] - sw_before.get(t, [0, 0])[0] for t, v in sw_after.items())
    invol = sum(v[1] - sw_before.get(t, [0, 0])[1] for t, v in sw_after.items())
    return {"cpu_ms_per_s": cpu_s * 1000 / seconds, "cpu_source": source,
            "switches_per_s": (vol + invol) / seconds, "involuntary_per_s": invol / seconds,
            "threads": len(sw_after), "seconds": seconds}


def idle_activity(pids, seconds):
    """CPU and wake-ups per second of the processes while nothing moves."""
    before = activity(pids)
    t0 = time.monotonic()
    time.sleep(seconds)
    return activity_since(pids, before, time.monotonic() - t0)


def multi_line_rate(links, cpu_pids, data, rate, piece=16):
    """line_rate on every link at once: per link both directions paced at `rate` bytes per
    second in pieces of `piece` bytes, every byte checked in order. The links' pieces are
    spread evenly over a piece's period (the client's and the device's of 2n ends at 2n
    phases), as independent serial lines fall: no server serves two links with one wake-up by
    the bench's design. data[i] is link i's (client to device, device to client) bytes."""
    n = len(links)
    seconds = max(len(s2t) for _, s2t in data) / rate
    deadline = time.monotonic() + seconds + 30
    receivers, ends = [], []
    for i, (link, (t2s, s2t)) in enumerate(zip(links, data)):
        receivers.append(spawn(_paced_receiver, link.pty.master, t2s, deadline))
        if link.telnet:
            receivers.append(spawn(_paced_telnet_receiver, link.sock.fileno(), s2t, deadline))
        else:
            receivers.append(spawn(_paced_receiver, link.sock.fileno(), s2t, deadline))
        ends += [(i, "t2s", "receiver"), (i, "s2t", "receiver")]
    time.sleep(0.05 + 0.005 * n)  # the receivers are polling
    period_ns = piece * 1e9 / rate
    t_start = now_ns() + 20_000_000 + 2_000_000 * n
    senders, send_ends = [], []
    for i, (link, (t2s, s2t)) in enumerate(zip(links, data)):
        enc = encode if link.telnet else bytes
        pieces = [enc(t2s[k:k + piece]) for k in range(0, len(t2s), piece)]
        phase = int(i * period_ns / (2 * n))
        senders.append((paced_pieces, link.sock.fileno(), pieces, rate, piece, t_start + phase))
        senders.append((_paced_sender, link.pty.master, s2t, rate, piece,
                        t_start + phase + int(period_ns / 2)))
        send_ends += [(i, "t2s", "sender"), (i, "s2t", "sender")]
    before = activity(cpu_pids)
    t0 = now_ns()
    sending = [spawn(*s) for s in senders]
    got = collect(sending + receivers, seconds + 60)
    t1 = now_ns()
    fig = activity_since(cpu_pids, before, (t1 - t0) / 1e9)
    errors = ["link %d %s %s: %s" % (i + 1, d, end, r["error"])
              for r, (i, d, end) in zip(got, send_ends + ends) if "error" in r]
    if errors:
        return {"error": "; ".join(errors)}
    snd, rcv = got[:len(senders)], got[len(senders):]
    s2t_delays, t2s_delays = [], []
    client_pieces = device_pieces = late = 0
    for i in range(n):
        t2s_snd, s2t_snd = snd[2 * i], snd[2 * i + 1]
        t2s_rcv, s2t_rcv = rcv[2 * i], rcv[2 * i + 1]
        late += t2s_snd["late"] + s2t_snd["late"]
        client_pieces += len(s2t_rcv["ends"])
        device_pieces += len(t2s_rcv["ends"])
        s2t_delays += _delays_ms(piece, s2t_snd["times"], s2t_rcv["ends"], s2t_rcv["times"])
        t2s_delays += _delays_ms(piece, t2s_snd["times"], t2s_rcv["ends"], t2s_rcv["times"])
    fig.update({"rate": rate, "piece": piece, "links": n, "late_pieces": late,
                "client_pieces_per_s": client_pieces / seconds,
                "device_pieces_per_s": device_pieces / seconds,
                "s2t_delay_ms": s2t_delays, "t2s_delay_ms": t2s_delays})
    return fig


def multi_transfer(links, cpu_pids, data, timeout):
    """Bulk both ways on every link at once, each direction checked byte for byte and by
    CRC-32. data[i] is link i's ((device bytes, crc, wire bytes) client to device, the same
    device to client); a Telnet link's client sends and compares wire bytes (0xFF doubled),
    a raw one device bytes. Returns the device bytes moved over all links, the span from the
    first sender's start to the last receiver's end, MiB/s and the server's CPU seconds."""
    receivers, senders, names = [], [], []
    for i, (link, (t2s, s2t)) in enumerate(zip(links, data)):
        sfd = link.sock.fileno()
        receivers.append(("t2s", _receiver, link.pty.master, t2s[0], t2s[1]))
        senders.append(("t2s", _sender, sfd, t2s[2] if link.telnet else t2s[0], SOCK_WRITE))
        if link.telnet:
            receivers.append(("s2t", _telnet_receiver, sfd, s2t[0], s2t[1], s2t[2]))
        else:
            receivers.append(("s2t", _receiver, sfd, s2t[0], s2t[1]))
        senders.append(("s2t", _sender, link.pty.master, s2t[0], PTY_WRITE))
        names += ["link %d t2s" % (i + 1), "link %d s2t" % (i + 1)]
    _, got, (cpu_s, cpu_source, _) = run_transfer(cpu_pids, receivers, senders, timeout)
    snd, rcv = got[:len(senders)], got[len(senders):]
    errors = ["%s %s: %s" % (name, end, r["error"]) for name, pair in zip(names, zip(snd, rcv))
              for end, r in zip(("sender", "receiver"), pair) if "error" in r]
    if errors:
        return {"error": "; ".join(errors)}
    total = sum(r["bytes"] for r in rcv)
    span = (max(r["t_last"] for r in rcv) - min(s["t_first"] for s in snd)) / 1e9
    per_link = [(rcv[k]["bytes"] / 1048576 / ((rcv[k]["t_last"] - snd[k]["t_first"]) / 1e9))
                for k in range(len(rcv))]
    return {"bytes": total, "seconds": span, "mib_s": total / 1048576 / span, "cpu_s": cpu_s,
            "cpu_source": cpu_source, "cpu_ms_per_mib": cpu_s * 1000 / (total / 1048576),
            "direction_mib_s": dict(zip(names, per_link)),
            "bench_cpu_s": sum(r["cpu_s"] for r in got)}


def vm_hwm_sum_kib(pids):
    """Peak RSS over several processes: the sum of their VmHWM."""
    vals = [vm_hwm_kib(pid) for pid in pids]
    return sum(v for v in vals if v is not None) if any(v is not None for v in vals) else None


# ---- the run: its facts and its repetitions ---------------------------------------------------

def machine_info():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": cpu, "kernel": platform.release(),
            "python": platform.python_version(), "host": platform.node()}


def tool_version(argv):
    try:
        r = subprocess.run(argv, capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        text = (r.stdout + r.stderr).decode(errors="replace").strip().splitlines()
        return next((line for line in text if "version" in line.lower()), text[0] if text else "?")
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def git_rev(repo):
    try:
        r = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"], capture_output=True,
                           timeout=10)
        rev = r.stdout.decode().strip()
        d = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, timeout=10)
        return rev + ("+dirty" if d.stdout.strip() else "")
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run_facts(repo, cfg, versions):
    """What a run's JSON and table say of it: when, where, which git, its options, the peers'
    versions."""
    return {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "machine": machine_info(), "git": git_rev(repo),
            "options": {k: v for k, v in vars(cfg).items()}, "versions": versions}


def fill_defaults(a, table):
    """Sets each option of (name, quick, full) left unset to its --quick or its full value."""
    for k, quick, full in table:
        if getattr(a, k) is None:
            setattr(a, k, quick if a.quick else full)


def server_names(ap, text, known):
    """The --servers option's names in their order; refused through the parser when one is not
    in `known`."""
    names = [s.strip() for s in text.split(",") if s.strip()]
    unknown = set(names) - set(known)
    if unknown:
        ap.error("unknown servers: %s" % ", ".join(sorted(unknown)))
    return names


def run_load(trials):
    """The machine's load over the trials, lowest and highest: load average, CPUs busy."""
    loads = [x for t in trials for x in (t["loadavg_start"][0], t["loadavg_end"][0])]
    busy = [t["machine_busy_cpus"] for t in trials]
    return {"loadavg": [min(loads), max(loads)], "busy": [min(busy), max(busy)]}


def load_line(meta):
    """The table's line on the machine's load during the run."""
    load = meta["load"]
    return ("machine load during the run: load average %.1f-%.1f, %.1f-%.1f of %d CPUs busy "
            "(all processes, this run's included)" % (load["loadavg"][0], load["loadavg"][1],
                                                      load["busy"][0], load["busy"][1],
                                                      meta["machine"]["nproc"]))


def repetitions(names, reps, run_one, log, done):
    """Runs run_one(name, rep) for every server in `names`, `reps` times, the order rotating
    with each repetition, and returns the trials; logs each start, each failure, and what
    done(trial) says of each success."""
    trials = []
    for rep in range(reps):
        k = rep % len(names)
        for name in names[k:] + names[:k]:
            log("rep %d/%d: %s ..." % (rep + 1, reps, name))
            res = run_one(name, rep)
            trials.append(res)
            if "error" in res:
                log("  FAILED: %s" % res["error"])
            else:
                log("  " + done(res))
    return trials


def run_end(table, meta, summary, trials, json_path, log):
    """Prints the run's table, writes its raw figures to json_path (if given) and returns the
    exit status: 1 when any trial failed."""
    print(table)
    if json_path:
        with open(json_path, "w") as f:
            json.dump({"meta": meta, "summary": summary, "trials": trials}, f, indent=1)
        log("raw figures in %s" % json_path)
    return 1 if any("error" in t for t in trials) else 0
