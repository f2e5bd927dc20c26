"""A zero-window client: it opens a link and then never reads again, with a small receive
buffer, while the device sends toward it at the rate of a 9600 8N1 line. Its host answers every
packet (it has not vanished: keep-alive would never end it, and while data is queued keep-alive
does not even run), but it takes nothing: once its receive buffer is full its window stays
closed (the run reports whether it ever opened again: growths_after_close).

The server must treat it as a vanished client: its link ends within the vanished-client limit
(client_send_limit_ms, 30 s) of the window closing, plus MARGIN_S, on the console's listener
(after "open") and on the line-control (RFC 2217) one, and the trail says it vanished. A send
buffer that the system grows to megabytes would take the device an hour to fill, every send
completing at once meanwhile: the link would not end at all.

The window's closing is seen from the client's side: the bytes its kernel holds for it
(SIOCINQ) stop growing. The link's end is seen in /proc/net/tcp: the server's side of the
connection leaves the established state (it closes with bytes still unsent).
Each run reports closed_to_end_s, and the stream's start to the window's closing.
"""

import fcntl
import os
import struct
import termios
import threading
import time
import unittest

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import harness, report
import relay_support as rs

# client_send_limit_ms (relay/relay.h).
SEND_LIMIT_S = 30.0
# What the bound allows beyond the limit: the time the server's send buffer, kept to a second of
# the link's data but never below the system's smallest (some 3.5 KiB of data), takes to fill at
# 960 bytes a second once the window has closed, before a send waits out the limit; then the
# server's tear-down and this test's 0.05 s looks. Measured: 30.3 to 30.5 s natively (where
# Linux counts the closed window against TCP_MAXRT), 32.1 to 32.2 s under wine.
MARGIN_S = 5.0
BOUND_S = SEND_LIMIT_S + MARGIN_S
# How long the client's queue must stand still for its window to count as closed.
STILL_S = 1.0
# The client's buffer at the line's rate, with room to spare.
WINDOW_CLOSES_S = 15.0
# The client's receive buffer (the kernel doubles it): a few KiB, so that it is full at once.
CLIENT_RCVBUF = 4096
RFC2217_COM = 3


class LineRateStream(threading.Thread):
    """The device sends as a line at 9600 8N1 does, 960 bytes a second, in 50 ms pieces: slow
    enough that the server's own buffers take many seconds to fill once the client's window has
    closed, so that whatever they take without the client does not hide its stop."""

    def __init__(self, fd, rate=960, tick=0.05):
        super().__init__(daemon=True)
        self.fd = fd
        self.piece = int(rate * tick)
        self.tick = tick
        self.sent = 0
        self.stopping = threading.Event()
        os.set_blocking(fd, False)
        self.start()

    def run(self):
        while not self.stopping.wait(self.tick):
            try:
                self.sent += os.write(self.fd, stresskit.pattern(41, self.sent, self.piece))
            except BlockingIOError:
                pass  # the server has stopped reading the device: the line's buffer is full

    def stop(self):
        self.stopping.set()
        self.join(5.0)
        if self.is_alive():
            raise AssertionError("the device stream did not stop")


def queued(sock):
    """The bytes the client's kernel holds that the client has not read."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]


class Watch(threading.Thread):
    """Samples the client's receive queue and the server's side of the connection every 50 ms:
    when the queue last grew, when it first stood still for STILL_S, when the link ended."""

    def __init__(self, sock, established):
        super().__init__(daemon=True)
        self.sock = sock
        self.established = established
        self.started = time.monotonic()
        self.last_growth = self.started
        self.first_closed = None  # the start of the first STILL_S with no growth
        self.ended = None
        self.growths_after_close = 0
        self.most = queued(sock)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set() and self.ended is None:
            now = time.monotonic()
            n = queued(self.sock)
            if n > self.most:
                self.most = n
                self.last_growth = now
                if self.first_closed is not None:
                    self.growths_after_close += 1
            elif self.first_closed is None and now - self.last_growth >= STILL_S:
                self.first_closed = self.last_growth
            if not self.established():
                self.ended = now
                return
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.join(5.0)


class ZeroWindow(harness.ServerTestCase):
    def run_zero_window(self, name, sock, port, established, dev):
        """Streams from the device toward the client, which reads nothing more, until the
        server's side of the connection ends; asserts it ends within BOUND_S of the window's
        closing and that the trail says the client vanished."""
        watch = Watch(sock, established)
        self.addCleanup(watch.stop)
        writer = LineRateStream(dev.master)
        self.addCleanup(writer.stop)
        # Bounded: the window closes within seconds (the client's buffer at the line's rate),
        # the end must follow within BOUND_S; a few seconds more show how far a late end is.
        watch.join(WINDOW_CLOSES_S + STILL_S + BOUND_S + 5.0)
        watch.stop()
        writer.stop()
        dev.read_quiet()
        self.assertIsNotNone(watch.first_closed, "%s: the client's window never closed" % name)
        end = watch.ended
        closed_to_end = (end if end is not None else time.monotonic()) - watch.first_closed
        report(name, closed_to_end_s="%.1f" % closed_to_end,
               stream_to_closed_s="%.1f" % (watch.first_closed - watch.started),
               client_queue=watch.most, growths_after_close=watch.growths_after_close,
               device_bytes=writer.sent, ended=end is not None)
        self.assertIsNotNone(end, "%s: the link still stands %.0f s after the client's window "
                                  "closed" % (name, closed_to_end))
        self.assertLess(closed_to_end, BOUND_S, "%s: the link ended %.1f s after the client's "
                                                "window closed" % (name, closed_to_end))
        self.assert_trail_says_vanished(port)

    def assert_trail_says_vanished(self, port):
        reasons = stresskit.link_end_reasons(self.server, port)
        self.assertEqual(len(reasons), 1, self.server.stderr[-2000:])
        # The server's own send limit, or (natively) the system's limit on data the client
        # does not take (TCP_MAXRT), which the receiving pump meets first as a time-out.
        self.assertIn(reasons[0], ["client vanished (send time-out)", "client vanished (keep-alive)"],
                      self.server.stderr[-2000:])

    def test_console_link(self):
        self.server = self.start_server()
        dev = self.pty(1)
        c = rs.small_window_relay(self, CLIENT_RCVBUF)
        stresskit.prove_relay(c, dev, b"before the window closes")
        port = c.port()
        self.assertTrue(harness.wait_until(lambda: rs.server_side(port) is not None, 5.0,
                                           "the server's side of port %d" % port))

        def established():
            side = rs.server_side(port)
            return side is not None and side[0] == "01"
        self.run_zero_window("zero_window_console", c.sock, port, established, dev)

    def test_line_control_link(self):
        import rfc2217_support as r2
        self.server = self.start_server(("-d", "--rfc2217", "COM%d" % RFC2217_COM))
        dev = self.pty(RFC2217_COM)
        sock = rs.small_window_socket(CLIENT_RCVBUF)
        sock.settimeout(harness.IO_TIMEOUT)
        deadline = time.monotonic() + harness.IO_TIMEOUT
        while True:
            try:
                sock.connect((harness.HOST, r2.RFC2217_PORT))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                sock.close()
                sock = rs.small_window_socket(CLIENT_RCVBUF)
                sock.settimeout(harness.IO_TIMEOUT)
                time.sleep(0.05)
        a = harness.Client(sock=sock)
        self.addCleanup(a.close)
        a.expect(r2.OPENING, what="the server's opening")
        # The client takes part in the line control, as a real one does: the server then
        # sends it its replies and the lines' news besides the data.
        a.send(bytes([255, 251, 44]))
        a.expect(r2.sb(107, b"\x00"))
        dev.write(b"before the window closes")
        a.expect(b"before the window closes")
        port = a.port()

        def established():
            return r2.server_side_state(port) == "01"
        self.assertTrue(harness.wait_until(established, 5.0, "the server's side of port %d" % port))
        self.run_zero_window("zero_window_line_control", a.sock, port, established, dev)


if __name__ == "__main__":
    harness.main()
