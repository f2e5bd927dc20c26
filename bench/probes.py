"""Measuring primitives of the bench: the pty device, checked bulk transfers, echo round trips,
console timings, takeover floods and the CPU and memory figures of a server process; and what
both benches (run.py, rfc2217.py) share around them: the run's facts (machine, versions, git)
and the loop of repetitions.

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
import select
import signal
import socket
import subprocess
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
