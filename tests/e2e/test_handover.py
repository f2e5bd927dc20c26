"""The hand-over from the console to the relay: "open" while a port is already open (left open
by a client with autoclose off, or taken over from a client that relays), and the bytes a client
sends after the CR of "open" in the same packet.

"open" brings up the device the console shows: the same port with the same line settings is
used as it is; the same port with other line settings is changed in place; another port number
closes the open device and opens the one named. Whether the server opened or closed a device is
seen through inotify on the pty (IN_OPEN, IN_CLOSE_*), which catches the wine server's opens as
well as the native program's. Before each "open" the test changes the open device's speed from
outside (to 4800): a server that leaves the line alone leaves that speed; one that applies the
settings puts its own.

A pty keeps the speed, CSTOPB, PARODD and CMSPAR but forces CS8 and clears PARENB, so the data
bits and the parity-enable bit are not read back.
"""

import ctypes
import os
import struct
import termios
import unittest

import harness
import relay_support as rs
from screens import ERROR, INFO, OPENED, TITLE, Settings, debug, screen
from termios import CSTOPB, PARODD

_libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20
IN_CLOSE = 0x08 | 0x10  # IN_CLOSE_WRITE | IN_CLOSE_NOWRITE


class OpenWatch:
    """Counts the opens and closes of a pty's slave device from now on."""

    def __init__(self, pty):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise harness.HarnessError("inotify_init1: %s" % os.strerror(ctypes.get_errno()))
        if _libc.inotify_add_watch(self.fd, pty.path.encode(), IN_OPEN | IN_CLOSE) < 0:
            os.close(self.fd)
            raise harness.HarnessError("inotify_add_watch: %s" % os.strerror(ctypes.get_errno()))

    def take(self):
        """(opens, closes) since the last take."""
        opens = closes = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return opens, closes
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                offset += 16 + length
                opens += bool(mask & IN_OPEN)
                closes += bool(mask & IN_CLOSE)

    def close(self):
        os.close(self.fd)


# Where the first client leaves the port: open for the next one (autoclose off, then gone), or
# open under a client that relays when the next one takes over (autoclose on).
STARTS = ("left open", "takeover")

# Each row: what the next client types, its "open" line, the COM number the relay then runs on
# (None: the open fails), and the speed and kept cflag bits of that device afterwards (a speed of
# None: the outside probe speed, the line untouched).
CASES = [
    ("same settings", (), b"open", 1, None, 0),
    ("other speed", (b"speed 19200",), b"open", 1, 19200, 0),
    ("other data, parity, stop", (b"data 7", b"parity odd", b"stop 2"), b"open", 1, 9600,
     PARODD | CSTOPB),
    ("another present port", (), b"open 2", 2, 9600, 0),
    ("an absent port", (), b"open 5", None, None, 0),
]

PROBE_SPEED = 4800

# Rounds of each case of a takeover right after "open".
ROUNDS = 20

# What a client sends after "open" and its CR, in the same packet.
TAILS = [b"XYZ", b"\nXYZ", b"\0XYZ", b"\r\nXYZ"]


class HandoverTestCase(harness.ServerTestCase):
    def watch(self, pty):
        w = OpenWatch(pty)
        self.addCleanup(w.close)
        return w

    def assert_held(self, dev, held, what, within=1.0):
        self.assertIsNotNone(rs.wait_device_state(dev, held, within),
                             "%s: the device is %sheld" % (what, "not " if held else ""))

    def leave_port_open(self, start, dev):
        """A first client opens COM1 and relays; returns the next client, in the console, and
        the settings the server holds."""
        s = Settings()
        a = self.client()
        if start == "left open":
            rs.type_settings(a, s, [b"autoclose no"])
        a.open(b"open 1")
        s.update(port=1, is_open=True)
        rs.sync_relay(self, a, dev, b"first")
        if start == "left open":
            a.leave()
            b = self.client()
        else:
            b = self.client()
            a.expect_closed()  # taken over, without a message
        b.command(b"status", s.status())
        return b, s


class OpenWhileOpen(HandoverTestCase):
    def test_open_brings_up_the_port_shown(self):
        for start in STARTS:
            for name, lines, open_line, com, speed, cflag in CASES:
                with self.subTest(start=start, case=name):
                    self.run_case(start, lines, open_line, com, speed, cflag)

    def run_case(self, start, lines, open_line, com, speed, cflag):
        com1, com2 = harness.Pty(1), harness.Pty(2)
        self.addCleanup(com1.close)
        self.addCleanup(com2.close)
        with harness.Server():
            b, s = self.leave_port_open(start, com1)
            watch1, watch2 = self.watch(com1), self.watch(com2)
            rs.set_speed(com1, getattr(termios, "B%d" % PROBE_SPEED))
            rs.dirty_line(com2)
            rs.type_settings(b, s, lines)
            if com is None:
                b.command(open_line, ERROR)
                s.update(port=5, is_open=False)
                b.command(b"status", s.status())
                # What the client types now is console input; COM1 is closed.
                b.command(b"abc", debug(b"abc", b""))
                self.assertEqual(watch1.take()[1], 1, "COM1 closed once")
                self.assert_held(com1, False, "COM1 after open 5")
                self.assertEqual(com1.read_quiet(), b"", "bytes reached COM1")
                b.leave()
                return
            b.open(open_line)
            s.update(port=com, is_open=True)
            dev, other = (com1, com2) if com == 1 else (com2, com1)
            rs.sync_relay(self, b, dev, b"second")
            opens1, closes1 = watch1.take()
            opens2, closes2 = watch2.take()
            if com == 1:
                # On the device as it is, or changed in place: never closed, never reopened.
                self.assertEqual((opens1, closes1), (0, 0), "COM1 opens and closes")
                self.assertEqual(opens2, 0, "COM2 opens")
                want_speed = PROBE_SPEED if speed is None else speed
            else:
                self.assertEqual(closes1, 1, "COM1 closed once")
                self.assertEqual(opens1, 0, "COM1 reopened")
                self.assertGreaterEqual(opens2, 1, "COM2 opened")
                self.assert_held(com1, False, "COM1 with COM2 open")
                self.assert_held(com2, True, "COM2 while open")
                want_speed = speed
            faults = rs.line_faults(dev, want_speed, cflag)
            self.assertEqual(faults, [], "COM%d after %r: %s" % (com, open_line, "; ".join(faults)))
            self.assertEqual(other.read_quiet(), b"", "bytes reached the other port")
            # The next client takes over and sees what the relay runs on.
            c = self.client()
            b.expect_closed()
            c.command(b"status", s.status())
            c.leave()

    @unittest.skipIf(harness.IS_WINE, "wine's serial driver takes 1.5 stop bits with 8 data bits")
    def test_settings_the_driver_refuses(self):
        com1 = self.pty(1)
        self.start_server()
        b, s = self.leave_port_open("left open", com1)
        watch = self.watch(com1)
        rs.set_speed(com1, getattr(termios, "B%d" % PROBE_SPEED))
        rs.type_settings(b, s, [b"stop 1.5"])
        b.command(b"open", ERROR)
        s.update(is_open=False)
        b.command(b"status", s.status())
        # As after an open whose configuration failed: the device stays held, on the line it
        # had, until "close" releases it; opening it again meanwhile fails.
        self.assertEqual(watch.take(), (0, 0), "COM1 opens and closes")
        self.assert_held(com1, True, "after the refused settings")
        self.assertEqual(rs.line_faults(com1, PROBE_SPEED, 0), [])
        b.command(b"open", ERROR)
        b.command(b"close", INFO)
        self.assert_held(com1, False, "after close")
        rs.type_settings(b, s, [b"stop 1"])
        b.open()
        rs.sync_relay(self, b, com1)
        self.assertEqual(rs.line_faults(com1, 9600, 0), [])


class BytesAfterOpen(HandoverTestCase):
    """The bytes after the CR of a successful "open" are the relay's first, in order, before
    anything sent later; after a failed "open" they stay typed input."""

    def test_bytes_after_the_cr(self):
        dev = self.pty(1)
        self.start_server()
        for start in ("port opens", "port already open"):
            for tail in TAILS:
                with self.subTest(start=start, tail=tail):
                    if start == "port opens":
                        c = self.client()
                        c.command(b"status", Settings().status())
                    else:
                        c, _ = self.leave_port_open("left open", dev)
                    # A second packet right behind the first, and a third once the relay runs.
                    c.send(b"open\r" + tail)
                    c.send(b"soon")
                    c.expect(b"open" + TITLE + OPENED, what="reply to open")
                    c.expect_nothing(what="nothing after the reply to open")
                    c.send(b"later")
                    want = tail + b"soon" + b"later"
                    self.assertEqual(dev.recv_exact(len(want)), want)
                    self.assertEqual(dev.read_quiet(), b"")
                    dev.write(b"back")
                    self.assertEqual(c.recv_exact(4), b"back")
                    c.leave()
                    if start == "port already open":
                        # Autoclose is off: close the port for the next row.
                        d = self.client()
                        d.command(b"autoclose yes", Settings(is_open=True).status())
                        d.command(b"close", INFO)
                        d.leave()
                    self.assert_held(dev, False, "after the row")

    def test_bytes_after_the_cr_survive_a_takeover_at_once(self):
        # A newcomer connects as "open" and its bytes arrive: the takeover may come before the
        # pump that writes them has started. Once the console has taken them (the reply to
        # "open" came), they reach the device; a newcomer seen before it read them drops
        # them with the client, unread.
        dev = self.pty(1)
        self.start_server()
        a = self.client()
        opened = 0
        for when in ("with the reply to open", "with the send"):
            for i in range(ROUNDS):
                with self.subTest(when=when, round=i):
                    tail = b"PAYLOAD-%d" % i
                    a.send(b"open\r" + tail)
                    if when == "with the reply to open":
                        a.expect(b"open" + TITLE + OPENED, what="reply to open")
                    b = self.client(expect_first_screen=False)
                    got = a.expect_closed(allow_reset=True)
                    a.close()
                    b.expect_first_screen()
                    if when == "with the reply to open":
                        self.assertEqual(got, b"", "bytes after the reply to open")
                        ran = True
                    else:
                        self.assertIn(got, (b"", b"open" + TITLE + OPENED), "the client's stream")
                        ran = got != b""
                    if ran:
                        opened += 1
                        self.assertEqual(dev.recv_exact(len(tail)), tail)
                    self.assertEqual(dev.read_quiet(), b"", "bytes beyond the tail")
                    a = b
        print("open ran in %d of %d rounds" % (opened, 2 * ROUNDS))

    def test_failed_open_keeps_them_as_typed_input(self):
        self.start_server()
        c = self.client()
        c.command(b"port 4", Settings(port=4).status())
        c.send(b"open\r\nXYZ")
        c.expect(b"open" + screen(ERROR) + b"\nXYZ")
        c.send(b"\r")
        c.expect(screen(debug(b"\nXYZ", b"")))


if __name__ == "__main__":
    harness.main()
