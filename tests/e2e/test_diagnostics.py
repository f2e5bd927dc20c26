"""Diagnostic lines never hold the server: with standard output and standard error pipes that
nobody reads (a paused pager, a stalled log shipper), clients are still served, taken over and
dropped on a device failure within their usual times, and a service stops within its bound.
Lines that found the queue full are counted, and the count comes once the reader has caught up:
every line the server meant to write is either there or counted."""

import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import unittest

import harness
import screens
from service_support import EXIT_BOUND, STOP_BOUND, service_env

CYCLES = 1000
# A takeover, and a link ended by a device failure, normally end the old link in milliseconds.
LINK_END_BOUND = 1.0
DRAIN_TIMEOUT = 10.0
DROPPED = re.compile(r"^ttyhub: (\d+) lines dropped$")
RUNNING_LINE = "ttyhub: running in debug mode"
READ_ERROR = re.compile(r"^Error -?\d+ (\(overlapped\) )?reading from COM port$")


class HeldReader(threading.Thread):
    """A pipe's reader that takes nothing until release(), then reads it to its end."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.data = bytearray()
        self.lock = threading.Lock()
        self.go = threading.Event()
        self.start()

    def release(self):
        self.go.set()

    def run(self):
        self.go.wait()
        while True:
            try:
                chunk = os.read(self.stream.fileno(), 65536)
            except (OSError, ValueError):  # closed: its reader has gone
                break
            if not chunk:
                break
            with self.lock:
                self.data += chunk

    def join(self, timeout=None):
        self.release()
        super().join(timeout)

    def value(self):
        with self.lock:
            return bytes(self.data)


class UnreadServer(harness.Server):
    """The server with its standard output and standard error in pipes that nobody reads
    until release()."""

    reader = HeldReader

    def release(self):
        self._out.release()
        self._err.release()


def lines_of(data):
    return [l.rstrip("\r") for l in data.decode("latin-1").splitlines()]


def dropped_count(lines):
    return sum(int(m.group(1)) for m in map(DROPPED.match, lines) if m)


def drained(server, stream, until):
    """Releases the server's pipes and waits until `stream` ("stdout" or "stderr") holds what
    `until` asks of its lines."""
    server.release()
    deadline = time.monotonic() + DRAIN_TIMEOUT
    while True:
        lines = lines_of(getattr(server, stream))
        if until(lines):
            return lines
        if time.monotonic() > deadline:
            raise AssertionError("%s after draining: %d lines, the last %r"
                                 % (stream, len(lines), lines[-5:]))
        time.sleep(0.05)


def settled(read):
    """What read() returns once it has not changed for harness.QUIET seconds."""
    deadline = time.monotonic() + DRAIN_TIMEOUT
    last = read()
    while time.monotonic() < deadline:
        time.sleep(harness.QUIET)
        now = read()
        if now == last:
            return now
        last = now
    raise AssertionError("still changing after %s s: %r" % (DRAIN_TIMEOUT, last[-300:]))


def cycle(durations):
    """One client connects, sees the console's first screen, leaves and sees the server close
    its side: two lines of the trail each time (a newcomer that came before the server had
    seen the leave would take over instead). Returns the client's name in the trail."""
    t0 = time.monotonic()
    with harness.Client() as c:
        name = screens.peer_name(c.sock)
        c.expect_first_screen()
        c.leave()
    durations.append(time.monotonic() - t0)
    return name


def relay_words(test, client, pty, pong=True):
    """Opens COM1 for the client and relays a word to the device, and one back when `pong`.
    Client to device first: once that has arrived the pumps run, past the purge."""
    client.open()
    client.send(b"ping")
    test.assertEqual(pty.recv_exact(4), b"ping")
    if pong:
        pty.write(b"pong")
        client.expect(b"pong")


@harness.measures_time
class NobodyReads(harness.ServerTestCase):
    """The foreground mode, both targets: the trail on standard error (natively the debugger
    channel itself), the device errors and the start line on standard output."""

    def test_clients_are_served_taken_over_and_dropped_while_nobody_reads(self):
        s = UnreadServer()
        s.start()
        self.addCleanup(self._stop_server, s)
        # The readiness probe's two lines, once the server has closed its side (a client that
        # came before would take it over: a third line), then two for each connect-and-leave.
        harness.wait_until(lambda: all(state == "0A" for _, state, _, _ in harness.server_sockets()),
                           harness.IO_TIMEOUT, "the probe's link torn down")
        trail_lines = 2
        durations = []
        for _ in range(CYCLES):
            cycle(durations)
        trail_lines += 2 * CYCLES

        # A takeover from a relaying client.
        pty = self.pty(1)
        a = self.client()
        relay_words(self, a, pty, pong=False)
        t0 = time.monotonic()
        b = harness.Client()
        self.addCleanup(b.close)
        a.expect_closed(timeout=LINK_END_BOUND)
        takeover = time.monotonic() - t0
        b.expect_first_screen()
        trail_lines += 5  # a connected, COM1 opened, b connected, takes over, a's link ended

        # The device fails under b: its link ends, and a newcomer is served.
        b.command(b"status", screens.status(is_open=True))
        relay_words(self, b, pty)
        t0 = time.monotonic()
        pty.close_master()
        b.expect_closed(timeout=LINK_END_BOUND, allow_reset=True)
        device_end = time.monotonic() - t0
        last = cycle(durations)
        trail_lines += 2 + 2  # b's link ended, COM1 closed; the newcomer's two

        # Once read, everything comes: each line of the trail or its count.
        err = drained(s, "stderr", lambda lines: dropped_count(lines) > 0
                      and len(screens.audit_lines("\n".join(lines))) + dropped_count(lines)
                      >= trail_lines + 1)
        trail = [l for l in screens.audit_lines("\n".join(err)) if not DROPPED.match(l)]
        self.assertEqual(len(trail) + dropped_count(err), trail_lines, err[-20:])
        counts = [i for i, l in enumerate(err) if DROPPED.match(l)]
        self.assertEqual(len(counts), 1, "one count, once caught up")
        # The queue writes in the order queued and the count once it has caught up: every
        # line queued before the last one dropped comes before the count. After it comes only
        # a line posted once the writer had caught up, and the one line that may be posted
        # after the client saw its end is the newcomer's "link ended" (the server shuts the
        # link down before it writes that line and closes the socket). Every earlier line
        # was posted before a first screen that a later client saw.
        self.assertIn(err[counts[0] + 1:], ([], [screens.audit_link_ended(last, "client left", 0, 0)]),
                      err[-5:])
        # Standard output (the start line, and the read error of a client that left in the
        # console when its pump tried the closed port first) is done by then, or a moment after.
        out = lines_of(settled(lambda: s.stdout))
        self.assertEqual(out[:1], [RUNNING_LINE])
        for line in out[1:]:
            self.assertTrue(READ_ERROR.match(line) or DROPPED.match(line), line)
        sys.stderr.write("\n%d connect-and-leave cycles with nobody reading: longest %.1f ms, "
                         "median %.1f ms; takeover %.1f ms; link end on a device failure %.1f ms; "
                         "%d trail lines dropped and counted, %d written after the count\n"
                         % (len(durations), 1000 * max(durations),
                            1000 * sorted(durations)[len(durations) // 2], 1000 * takeover,
                            1000 * device_end, dropped_count(err), len(err) - counts[0] - 1))


class ReadersGone(harness.ServerTestCase):
    """Both pipes' readers gone (a pager quit, `ttyhub -d 2>&1 | head -1`): every later line
    fails to be written, and the server serves on as if nothing had happened."""

    def test_served_after_the_readers_of_its_output_have_gone(self):
        s = UnreadServer()
        s.start()
        self.addCleanup(self._stop_server, s)
        for stream in (s.proc.stdout, s.proc.stderr):
            stream.close()
        for _ in range(20):
            cycle([])
        pty = self.pty(1)
        a = self.client()
        relay_words(self, a, pty)
        b = harness.Client()
        self.addCleanup(b.close)
        a.expect_closed(timeout=LINK_END_BOUND)
        b.expect_first_screen()
        b.command(b"status", screens.status(is_open=True))
        self.assertIsNone(s.proc.poll(), "the server ended once the readers of its output had gone")


@unittest.skipIf(harness.IS_WINE, "the notify protocol: native target only (wine's service "
                 "control manager gives the service standard handles of its own)")
@harness.measures_time
class NobodyReadsTheService(harness.ServerTestCase):
    """Service mode under the notify protocol, with both pipes full before it starts."""

    def test_stop_with_a_relaying_client_while_nobody_reads(self):
        import test_service_notify as notify_suite
        notify = notify_suite.NotifySocket()
        self.addCleanup(notify.close)
        s = UnreadServer([], env=service_env(notify.env()), ready=False)
        s.start()
        self.addCleanup(self._stop_server, s)
        notify.wait_for("READY=1")
        s.wait_ready()
        for _ in range(CYCLES):
            cycle([])
        pty = self.pty(1)
        c = self.client()
        relay_words(self, c, pty, pong=False)
        t0 = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1", timeout=STOP_BOUND)
        c.expect_closed(timeout=STOP_BOUND, allow_reset=True)
        try:
            s.proc.wait(EXIT_BOUND)
        except subprocess.TimeoutExpired:
            self.fail("still running %.1f s after the stop" % (time.monotonic() - t0))
        stop = time.monotonic() - t0
        s.ended_by_itself = True
        self.assertEqual(s.stop(), 0)
        err = lines_of(s.stderr)
        trail = screens.audit_lines("\n".join(err))
        self.assertTrue(trail, err)
        sys.stderr.write("\nstop of a service whose standard error nobody reads: %.1f ms "
                         "(%d trail lines written, %d dropped and counted)\n"
                         % (1000 * stop, len(trail), dropped_count(err)))


if __name__ == "__main__":
    harness.main()
