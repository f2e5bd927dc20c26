"""The serial device as the console opens it: the line settings it gets, opens that fail and
what they leave held, the port number, and the purge of stale input at the start of a relay.

A pty stands for the device. The pty driver forces 8 data bits and clears the parity-enable bit
on every change, so a test reads back only what a pty keeps: the speeds, CSTOPB, PARODD,
CMSPAR, CRTSCTS and the raw-mode flags. Before each "open" the test puts the pty in a cooked
state far from the one expected, so that every checked bit is one the server set.

Exclusive use is checked as another program sees it: an flock(LOCK_EX | LOCK_NB) of our own on
the device. Wine does not enforce exclusive opens of serial devices, so those checks run only
natively.
"""

import os
import re
import stat
import subprocess
import termios
import time
import unittest

import harness
import relay_support as rs
from relay_support import CMSPAR
from screens import ERROR, INFO, Settings
from termios import CSTOPB, PARODD

NATIVE_ONLY = "wine does not enforce exclusive opens of serial devices"

# Typed before every row of a table, so that each row starts from the same settings.
BASE = (b"speed 9600", b"data 8", b"parity no", b"stop 1")

# Typed lines, the speed and the kept cflag bits they give after "open".
LINE_TABLE = [
    ((b"speed 19200",), 19200, 0),
    ((b"speed 115200",), 115200, 0),
    ((b"speed 12345",), 12345, 0),
    ((b"parity odd",), 9600, PARODD),
    ((b"parity even",), 9600, 0),
    ((b"parity mark",), 9600, PARODD | CMSPAR),
    ((b"parity space",), 9600, CMSPAR),
    ((b"parity 1",), 9600, PARODD),
    ((b"stop 2",), 9600, CSTOPB),
    ((b"data 7",), 9600, 0),
    ((b"data 6", b"stop two"), 9600, CSTOPB),
    ((b"data 5", b"stop 1.5"), 9600, CSTOPB),
    ((b"speed 115200", b"data 7", b"parity mark", b"stop 2"), 115200, PARODD | CMSPAR | CSTOPB),
    ((b"speed 57600", b"parity space", b"stop one5", b"data 5"), 57600, CMSPAR | CSTOPB),
]

# Rows the wine target cannot show, with the reason.
WINE_CANNOT = {
    # Wine sets a rate outside the termios table through a custom divisor of the serial
    # driver, which a pty lacks, and leaves the line at 38400.
    b"speed 12345": "wine runs a rate outside the termios table at 38400 on a pty",
}

# Line settings a serial driver refuses, and a line that makes each valid again.
INVALID = [
    ((b"data 8", b"stop 1.5"), b"stop 1", 0),
    ((b"data 5", b"stop 2"), b"data 6", CSTOPB),
]


class SerialTestCase(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def assert_line(self, dev, speed=9600, cflag=0, what="line"):
        faults = rs.line_faults(dev, speed, cflag)
        self.assertEqual(faults, [], "%s after open: %s" % (what, "; ".join(faults)))

    def assert_held(self, dev, held, what, within=0.0):
        """The device is held (or free) now, or becomes so within `within` seconds: the
        client sees the end of its link before the server has closed the port."""
        self.assertIsNotNone(rs.wait_device_state(dev, held, within),
                             "%s: the device is %sheld" % (what, "" if not held else "not "))


class LineSettings(SerialTestCase):
    def test_defaults_give_a_raw_line_at_9600(self):
        dev = self.pty(1)
        rs.dirty_line(dev)
        c = self.client()
        c.open()
        # Raw both ways, one stop bit, no parity bits, no flow control.
        self.assert_line(dev, 9600, 0, "default line")
        rs.sync_relay(self, c, dev)

    def test_settings_table(self):
        dev = self.pty(1)
        s = Settings()
        for lines, speed, cflag in LINE_TABLE:
            with self.subTest(lines=lines):
                if harness.IS_WINE and lines[0] in WINE_CANNOT:
                    self.skipTest(WINE_CANNOT[lines[0]])
                rs.dirty_line(dev)
                c = self.client()
                rs.type_settings(c, s, BASE + lines)
                c.open()
                self.assert_line(dev, speed, cflag, repr(lines))
                # Autoclose closes the port when the client has gone.
                c.leave()
                s.update(is_open=False)


# Speeds read back after "open" the ways other programs read them: tcgetattr (the speed
# constant, as cfgetospeed gives it), stty, and termios2 (the rate in bits per second). A rate
# with a termios constant is set with it; any other travels as BOTHER with the exact rate, which
# tcgetattr shows as BOTHER and stty as 0 baud.
BOTHER = 0o010000
SPEED_TABLE = [
    (300, termios.B300),
    (9600, termios.B9600),
    (57600, termios.B57600),
    (115200, termios.B115200),
    (921600, termios.B921600),
    (4000000, termios.B4000000),
    (12345, BOTHER),
]


def stty_speed(dev):
    """The speed `stty -F` reports for the device (its "speed N baud")."""
    p = subprocess.run(["stty", "-F", dev.path], capture_output=True, timeout=harness.IO_TIMEOUT)
    m = re.search(rb"speed (\d+) baud", p.stdout)
    return int(m.group(1)) if m else None


class LineSpeeds(SerialTestCase):
    def test_speeds_read_back_through_tcgetattr_stty_and_termios2(self):
        dev = self.pty(1)
        for speed, constant in SPEED_TABLE:
            with self.subTest(speed=speed):
                if harness.IS_WINE and constant == BOTHER:
                    self.skipTest(WINE_CANNOT[b"speed 12345"])
                rs.dirty_line(dev)
                c = self.client()
                rs.type_settings(c, Settings(), (b"speed %d" % speed,))
                c.open()
                got = {"tcgetattr": tuple(termios.tcgetattr(dev.slave)[4:6]),
                       "termios2": rs.line_speeds(dev), "stty": stty_speed(dev)}
                c.leave()  # first: the next row starts from a closed port whatever this shows
                self.assertEqual(got, {"tcgetattr": (constant, constant), "termios2": (speed, speed),
                                       "stty": speed if constant != BOTHER else 0})


# Framings a client opens twice in a row, the port closed between (autoclose), and whether the
# second open works under wine with a pty as the device. Wine configures the line through
# glibc's tcsetattr, which fails with EINVAL when the call left the terminal's settings as they
# were although the parity-enable bit or the data size asked for differs from what the driver
# kept (data size 5 is not checked). A pty always keeps 8 data bits and no parity enable, so the
# second open of the same framing with parity or 5 < data < 8 changes nothing a pty keeps, and
# SetCommState fails: "can't open port.". A real serial driver keeps those bits, and natively the
# port is configured without that check, so natively every row opens again.
REOPEN_TABLE = [
    ((b"data 7", b"parity 2"), False),  # 7 data bits, even parity, 1 stop bit
    ((b"data 7", b"parity odd"), False),
    ((b"parity even",), False),
    ((b"data 7", b"parity even", b"stop 2"), False),
    ((b"data 7",), False),
    ((b"data 5",), True),
    ((), True),  # the defaults: 8 data bits, no parity
]


class Reopen(SerialTestCase):
    def test_the_same_framing_opens_again_for_the_next_client(self):
        dev = self.pty(1)
        s = Settings()
        for lines, wine_reopens in REOPEN_TABLE:
            with self.subTest(lines=lines):
                rs.dirty_line(dev)
                c = self.client()
                rs.type_settings(c, s, BASE + lines)
                c.open()
                rs.sync_relay(self, c, dev, b"first")
                c.leave()
                s.update(is_open=False)
                # The next client finds the device as the last open left it.
                c = self.client()
                c.command(b"status", s.status())
                if harness.IS_WINE and not wine_reopens:
                    c.command(b"open", ERROR)
                    c.command(b"status", s.status())
                    c.command(b"close", INFO)
                else:
                    c.open()
                    rs.sync_relay(self, c, dev, b"second")
                c.leave()


class FailedOpen(SerialTestCase):
    @unittest.skipIf(harness.IS_WINE, "wine's serial driver takes both: it sets CSTOPB for 1.5 "
                     "stop bits whatever the data size, and 2 stop bits with 5 data bits")
    def test_invalid_combination_fails_and_holds_device_until_close(self):
        dev = self.pty(1)
        s = Settings()
        for lines, fix, cflag in INVALID:
            with self.subTest(lines=lines):
                c = self.client()
                rs.type_settings(c, s, BASE + lines)
                c.command(b"open", ERROR)
                # The configuration failed after the device was opened: it stays held, and the
                # console shows the port as closed.
                self.assert_held(dev, True, "after the failed open")
                c.command(b"status", s.status())
                # The server itself holds it: a second open fails too.
                c.command(b"open", ERROR)
                self.assert_held(dev, True, "after the second failed open")
                c.command(b"close", INFO)
                self.assert_held(dev, False, "after close")
                rs.type_settings(c, s, [fix])
                rs.dirty_line(dev)
                c.open()
                self.assert_line(dev, 9600, cflag, "line after the fix %r" % fix)
                rs.sync_relay(self, c, dev)
                self.assert_held(dev, True, "while open")
                c.leave()
                s.update(is_open=False)
                self.assert_held(dev, False, "after the client left", within=1.0)

    @unittest.skipIf(harness.IS_WINE, NATIVE_ONLY)
    def test_device_held_by_another_program(self):
        dev = self.pty(1)
        lock = rs.DeviceLock(dev)
        self.addCleanup(lock.release)
        c = self.client()
        c.command(b"open", ERROR)
        c.command(b"status", Settings().status())
        c.command(b"open", ERROR)
        lock.release()
        c.open()
        rs.sync_relay(self, c, dev)
        self.assert_held(dev, True, "while open")

    @unittest.skipIf(harness.IS_WINE, "UUCP lock files are the Linux build's: native target only")
    def test_lock_file_that_is_no_plain_file_holds_the_port_at_once(self):
        # /run/lock is writable by every user: whatever stands there as the device's lock
        # file must neither block the server nor be read as a device.
        dev = self.pty(1)
        lock = harness.lock_file_of(dev.path)
        aside = lock + ".target"

        def clear():
            # At the clean-up the last client's close (an earlier clean-up) ends its link,
            # and the server removes its own lock file as it lets go of the port, whenever
            # its teardown gets there: a file gone in between is no fault.
            for path in (lock, aside):
                try:
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
                except FileNotFoundError:
                    pass

        def huge(head):
            with open(lock, "wb") as f:
                f.write(head)
                f.truncate(1 << 40)

        self.addCleanup(clear)
        kinds = [
            ("a FIFO", lambda: os.mkfifo(lock)),
            ("a symlink to a FIFO", lambda: (os.mkfifo(aside), os.symlink(aside, lock))),
            ("a directory", lambda: os.mkdir(lock)),
            ("a device node", lambda: os.mknod(lock, stat.S_IFCHR | 0o600, os.makedev(1, 3))),
            ("a symlink to a device node", lambda: os.symlink("/dev/null", lock)),
            ("a huge file naming a live process", lambda: huge(b"%10d\n" % 1)),
        ]
        c = self.client()
        for what, make in kinds:
            with self.subTest(what):
                clear()
                make()
                t0 = time.monotonic()
                c.command(b"open", ERROR)
                self.assertLess(time.monotonic() - t0, 1.0, "open answered late")
                # The server goes on serving the next client.
                c.leave()
                c = self.client()
                c.command(b"status", Settings().status())
        # A huge lock file that names nobody is no lock.
        clear()
        huge(b"")
        c.open()
        rs.sync_relay(self, c, dev)
        self.assert_held(dev, True, "while open")

    def test_missing_device(self):
        # No link for COM5 at all. (Under wine the open itself succeeds and the configuration
        # fails; either way the console shows the error.)
        c = self.client()
        c.command(b"open 5", ERROR)
        c.command(b"status", Settings(port=5).status())
        c.command(b"close", INFO)
        c.command(b"status", Settings(port=5).status())
        dev = self.pty(5)
        rs.dirty_line(dev)
        c.open()
        self.assert_line(dev, what="COM5")
        rs.sync_relay(self, c, dev)


class PortNumber(SerialTestCase):
    def test_port_12_opens_com12(self):
        com1 = self.pty(1)
        com12 = self.pty(12)
        rs.dirty_line(com12)
        c = self.client()
        c.command(b"port 12", Settings(port=12).status())
        c.open()
        self.assert_line(com12, what="COM12")
        rs.sync_relay(self, c, com12)
        self.assertEqual(com1.read_quiet(), b"", "COM1 got bytes of the COM12 relay")
        self.assert_held(com12, True, "COM12 while open")
        self.assert_held(com1, False, "COM1 while COM12 is open")


class Close(SerialTestCase):
    def test_close_with_nothing_open(self):
        c = self.client()
        c.command(b"close", INFO)
        c.command(b"close", INFO)
        c.command(b"status", Settings().status())

    def test_close_releases_a_port_left_open(self):
        dev = self.pty(1)
        c, s = rs.enter_relay(self, 1, [b"autoclose no"])
        rs.sync_relay(self, c, dev)
        c.leave()
        c = self.client()
        c.command(b"status", s.status())
        # The next client is served once the link of the last one is torn down.
        self.assert_held(dev, True, "with autoclose off, after the client left")
        c.command(b"close", INFO)
        s.update(is_open=False)
        c.command(b"status", s.status())
        self.assert_held(dev, False, "after close")


class Purge(SerialTestCase):
    def test_bytes_from_before_the_relay_never_reach_the_client(self):
        dev = self.pty(1)
        # Before the device is opened at all.
        stale = b"stale before open:" + bytes(range(256)) * 8
        dev.write(stale)
        self.wait_queued(dev, len(stale))
        c, s = rs.enter_relay(self, 1, [b"autoclose no"])
        self.assert_fresh_only(c, dev, b"1")
        port = c.port()
        c.leave()
        # The link torn down first: until then its pump still reads the device.
        rs.wait_link_gone(port)
        # While the device is open but no client relays.
        stale = b"stale between clients:" + bytes(range(256)) * 8
        dev.write(stale)
        self.wait_queued(dev, len(stale))
        c = self.client()
        c.command(b"status", s.status())
        c.open()
        self.assert_fresh_only(c, dev, b"2")

    def wait_queued(self, dev, count):
        # The stale bytes are in the device's input queue, where a purge finds them.
        harness.wait_until(lambda: dev.queued() >= count, harness.IO_TIMEOUT,
                           "%d bytes in the device's input queue" % count)

    def assert_fresh_only(self, c, dev, tag):
        # Once the device has the client's bytes the pumps run, and the purge is over.
        c.send(b"ping " + tag)
        self.assertEqual(dev.recv_exact(6), b"ping " + tag)
        fresh = b"fresh " + tag + b"\r\n"
        dev.write(fresh)
        c.expect(fresh, what="the first bytes of relay %s" % tag.decode())
        c.expect_nothing(what="nothing after the fresh bytes")


if __name__ == "__main__":
    harness.main()
