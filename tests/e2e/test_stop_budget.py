"""A takeover while the device holds the link's writes: whatever kind of link holds it (a
console client after "open", or an RFC 2217 client) and whatever it still holds from its
client, the newcomer waits no longer than one stalled write takes to be given up (a second
without progress), or than one write's drain time on a line that moves, however slowly.

The holder floods 1 MiB at 115200 bit/s to COM3 while the device (a pty) reads nothing, or a
byte every 100 ms; a newcomer for COM3 comes to either listener 1.5 s later (a console newcomer
opens the port, which is what takes it over). Every wait is bounded."""

import os
import struct
import threading
import time
import unittest

import harness
import relay_support as rs
import rfc2217_support as r2
import screens

COM = 3  # the RFC 2217 listener's port, which the console opens too
SPEED = 115200
# A write of 1024 bytes at 115200 bit/s drains in 1106 ms; a stalled one is given up after a
# second. What the newcomer may wait on top: the looks' steps and the start of its session.
STALLED_LIMIT_S = 1.5
MOVING_LIMIT_S = 1.8


class Flood(threading.Thread):
    """Sends 1 MiB to the server until it has all gone or the server ends the link."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock

    def run(self):
        try:
            self.sock.settimeout(30)
            self.sock.sendall(rs.payload(1 << 20, 35))
        except OSError:
            pass  # the takeover closed it


class SlowReader(threading.Thread):
    """Reads one byte from the device every 100 ms until stopped: a line that moves, slowly."""

    def __init__(self, pty):
        super().__init__(daemon=True)
        self.pty = pty
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(0.1):
            try:
                os.read(self.pty.master, 1)
            except (OSError, TypeError):
                return  # the device has gone


class StopBudget(r2.Rfc2217TestCase):
    def console_holder(self):
        c = self.client()
        c.command(b"port %d" % COM, screens.status(port=COM))
        c.command(b"speed %d" % SPEED, screens.status(port=COM, speed=SPEED))
        c.open()
        return c, self.dev

    def rfc2217_holder(self):
        w = self.agreed_wire()  # WILL COM-PORT-OPTION: the modem lines come first
        w.send(r2.sb(1, struct.pack(">I", SPEED)))
        w.expect(r2.sb(101, struct.pack(">I", SPEED)), what="the speed's reply")
        return w, self.dev

    def console_newcomer(self, holder):
        t0 = time.monotonic()
        c = harness.Client(timeout=10)
        self.addCleanup(c.close)
        c.expect_first_screen(10)
        if holder == "console":
            return time.monotonic() - t0  # the console's own rule: the newest client wins
        # Another link's port: the console's open is what takes it over.
        c.command(b"port %d" % COM, screens.status(port=COM))
        t0 = time.monotonic()
        c.send(b"open\r")
        c.expect(b"open" + screens.TITLE + screens.OPENED, 10, what="reply to open")
        return time.monotonic() - t0

    def rfc2217_newcomer(self, holder):
        t0 = time.monotonic()
        self.wire(timeout=10)
        return time.monotonic() - t0

    def takeover(self, holder, device, newcomer):
        client, dev = {"console": self.console_holder, "rfc2217": self.rfc2217_holder}[holder]()
        reader = None
        if device == "slow":
            reader = SlowReader(dev)
            reader.start()
            self.addCleanup(reader.stopped.set)
        flood = Flood(client.sock)
        flood.start()
        time.sleep(1.5)
        took = {"console": self.console_newcomer, "rfc2217": self.rfc2217_newcomer}[newcomer](holder)
        if reader is not None:
            reader.stopped.set()
        client.expect_closed(timeout=10, allow_reset=True)
        flood.join(10)
        return took

    def test_a_takeover_waits_one_budget(self):
        times = []
        for holder in ("console", "rfc2217"):
            for device, limit in (("stalled", STALLED_LIMIT_S), ("slow", MOVING_LIMIT_S)):
                for newcomer in ("console", "rfc2217"):
                    with self.subTest(holder=holder, device=device, newcomer=newcomer):
                        self.server.stop()
                        self.server = self.start_server(self.args)
                        took = self.takeover(holder, device, newcomer)
                        times.append("%s link, %s device, %s newcomer: %.3f s" % (holder, device, newcomer,
                                                                                 took))
                        self.assertLess(took, limit, "%s; server %s" % (times[-1], self.server.describe()))
        print("\n".join(times))


if __name__ == "__main__":
    harness.main()
