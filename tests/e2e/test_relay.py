"""The relay between a client and the serial device: every byte unchanged both ways, bulk
streams without loss or reordering, the ways a link ends, takeovers by a newer client, and
what a write still draining to the device does to a takeover or a link end.

A pty stands for the device; the test reads and writes its master. Every wait is bounded.
"""

import re
import socket
import termios
import time

import harness
import relay_support as rs
from screens import ERROR, INFO, Settings

MiB = 1 << 20
# Under wine the bytes go through wine's serial and socket layers and its server, at about
# 3 MiB/s each way here, so the big streams are scaled down there to keep the run short.
BIG = 4 * MiB if harness.IS_WINE else 16 * MiB
SLOW = 2 * MiB if harness.IS_WINE else 8 * MiB
STREAM_TIME = 60.0

TELNET = b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0\xff\xff\xff\xf4\xff"
BYTES = (bytes(range(256)) + bytes(range(255, -1, -1)) + b"\r\n" * 64 + b"\xff" * 300 + TELNET
         + b"\r\x00\n\r\r\n\n\r\n" + b"\x11\x13" * 16 + b"\x03\x04\x1a\x1c\x7f\x08\x0f\x16")
PIECES = [b"\xff", b"\xff\xff", b"\r", b"\n", b"\r\n", b"\x00", b"\r\x00", b"\x11", b"\x13",
          b"\xff\r\n"]


class RelayTestCase(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()
        self.dev = self.pty(1)

    def relay(self, lines=(), settings=None, tag=b"sync"):
        c, s = rs.enter_relay(self, 1, lines, settings)
        rs.sync_relay(self, c, self.dev, tag)
        return c, s

    def status_is(self, settings, timeout=harness.IO_TIMEOUT):
        """A new client is served within `timeout` and its status screen shows `settings`."""
        c, took = rs.served_within(timeout)
        self.addCleanup(c.close)
        c.command(b"status", settings.status())
        return c, took

    def assert_released(self, within, what):
        took = rs.wait_device_state(self.dev, False, within)
        self.assertIsNotNone(took, "%s: the device is still held after %s s: %s"
                             % (what, within, rs.device_openers(self.dev)))

    def stream(self, client, up=None, down=None, reader_args=None):
        """Stream `up` from the client to the device and `down` from the device to the
        client, at the same time when both are given, and compare both byte for byte."""
        deadline = time.monotonic() + STREAM_TIME
        threads = []
        if up is not None:
            to_dev = rs.DeviceReader(self.dev, len(up), deadline)
            threads += [to_dev, rs.ClientWriter(client, up, deadline)]
        if down is not None:
            to_client = rs.ClientReader(client, len(down), deadline, **(reader_args or {}))
            threads += [to_client, rs.DeviceWriter(self.dev, down, deadline)]
        for t in threads:
            t.result()
        if up is not None:
            rs.assert_stream(self, bytes(to_dev.data), up, "client to device")
        if down is not None:
            rs.assert_stream(self, bytes(to_client.data), down, "device to client")
        self.assertEqual(self.dev.read_quiet(0.1), b"", "device got more than was sent")


class Bytes(RelayTestCase):
    def test_every_byte_value_both_ways(self):
        c, _ = self.relay()
        c.send(BYTES)
        self.assertEqual(self.dev.recv_exact(len(BYTES)), BYTES)
        self.dev.write(BYTES)
        c.expect(BYTES, what="device to client")
        # One short piece at a time, so that IAC, CR and NUL also come alone or at the end of
        # a read.
        for piece in PIECES:
            c.send(piece)
            self.assertEqual(self.dev.recv_exact(len(piece)), piece)
            self.dev.write(piece)
            c.expect(piece, what="piece %r to client" % piece)
        self.assertEqual(self.dev.read_quiet(0.2), b"")
        c.expect_nothing(0.2)

    def test_burst_of_3000_bytes_arrives_whole_and_in_order(self):
        c, _ = self.relay()
        burst = rs.payload(3000, 3)
        c.send(burst)
        self.assertEqual(self.dev.recv_exact(3000), burst)
        self.assertEqual(self.dev.read_quiet(0.2), b"")
        self.dev.write(burst)
        c.expect(burst, what="burst to client")
        c.expect_nothing(0.2)


class Bulk(RelayTestCase):
    def test_big_streams_each_way_and_both_at_once(self):
        c, _ = self.relay()
        up, down = rs.payload(BIG, 10), rs.payload(BIG, 11)
        with self.subTest("client to device"):
            self.stream(c, up=up)
        with self.subTest("device to client"):
            self.stream(c, down=down)
        with self.subTest("both at once"):
            self.stream(c, up=down, down=up)

    def test_slow_reading_client_loses_nothing(self):
        c, _ = self.relay()
        # The client reads nothing for a second (the socket buffers and the device fill
        # up), then small pieces with a pause after each, then the rest at full speed; the
        # other direction runs meanwhile.
        self.stream(c, up=rs.payload(SLOW // 4, 12), down=rs.payload(SLOW, 13),
                    reader_args=dict(stall=1.0, chunk=512, pause=0.001, slow_bytes=256 * 1024))


class LinkEnd(RelayTestCase):
    @harness.measures_time
    def test_client_leaving_a_silent_line(self):
        c, s = self.relay()
        t0 = time.monotonic()
        c.leave()
        self.assertLess(time.monotonic() - t0, 1.0, "the link ended late")
        self.assert_released(1.0, "autoclose on")
        s.update(is_open=False)
        self.status_is(s)[0].leave()

        # With autoclose off the port stays open, and "open" enters the relay on the device
        # as it is: not reopened, so a line speed changed meanwhile stays.
        c, s = self.relay([b"autoclose no"], s, b"2")
        c.leave()
        rs.set_speed(self.dev, termios.B4800)
        c, _ = self.status_is(s)
        self.assertTrue(rs.device_held(self.dev), "autoclose off: the device was released")
        c.open()
        rs.sync_relay(self, c, self.dev, b"3")
        self.assertEqual(rs.line_speeds(self.dev), (4800, 4800), "the device was reconfigured")

    def test_reset_during_relay_ends_link_within_a_second(self):
        c, s = self.relay()
        t0 = time.monotonic()
        c.reset_close()
        self.assert_released(1.0, "after the reset")
        # The newcomer comes a second after the reset. Had the link not ended by then, it
        # would take over, and a takeover leaves the port open.
        time.sleep(max(0.0, t0 + 1.0 - time.monotonic()))
        nxt, _ = self.status_is(s.update(is_open=False), timeout=1.0)
        nxt.open()
        rs.sync_relay(self, nxt, self.dev, b"after reset")

    @harness.measures_cpu
    def test_idle_costs_no_cpu(self):
        # The serial side is read with time-outs of 50 ms, so a silent line costs little;
        # under wine the sample covers the wine server and drivers too.
        limit = 0.1
        c, _ = self.relay()
        rate = rs.cpu_rate(self.server, 2.0)
        self.assertLess(rate, limit, "silent relay: %.3f s of CPU per second" % rate)
        port = c.port()
        c.reset_close()
        # The link torn down: the connection closed and, autoclose on, the device.
        rs.wait_link_gone(port)
        self.assertIsNotNone(rs.wait_device_state(self.dev, False, harness.IO_TIMEOUT),
                             "the device is still held after the reset")
        rate = rs.cpu_rate(self.server, 1.0)
        self.assertLess(rate, limit, "after a reset: %.3f s of CPU per second" % rate)
        self.status_is(Settings())

    @harness.measures_time
    def test_device_going_away_ends_link(self):
        # Unplugged (the pty's far end closed) and plugged back (a new pty at the same COM
        # mapping): the dead device is closed whatever autoclose says, and "open" takes the
        # new one.
        s = Settings()
        for autoclose in (b"yes", b"no"):
            with self.subTest(autoclose=autoclose):
                c, s = self.relay([b"autoclose " + autoclose], s)
                t0 = time.monotonic()
                self.dev.close_master()
                c.expect_closed(2.0)
                self.assertLess(time.monotonic() - t0, 2.0)
                # A terminal program closes when the server ends the connection.
                c.close()
                self.dev.close()
                self.dev = self.pty(1)
                nxt, _ = self.status_is(s.update(is_open=False))
                nxt.open()
                s.update(is_open=True)
                rs.sync_relay(self, nxt, self.dev, b"new device")
                self.dev.write(b"from the new device")
                nxt.read_until(b"from the new device")
                nxt.leave()
                s.update(is_open=autoclose == b"no")

    def test_failed_configuration_then_leave(self):
        # A device held after its configuration failed has no read time-outs; the link of a
        # client that leaves must still end at once. Natively the configuration fails on 1.5
        # stop bits with 8 data bits; wine's driver takes those, but under wine a COM port
        # whose device does not exist opens and then fails its configuration.
        # Under wine no device stands behind that port: there is nothing to see held or
        # released, and the link's end is all this test checks there.
        lines = [b"port 5"] if harness.IS_WINE else [b"stop 1.5"]
        on_device = not harness.IS_WINE
        s = Settings()
        for autoclose in (b"yes", b"no"):
            with self.subTest(autoclose=autoclose):
                c = self.client()
                rs.type_settings(c, s, [b"autoclose " + autoclose] + lines)
                c.command(b"open", ERROR)
                c.leave()
                nxt, _ = self.status_is(s, timeout=1.0)
                if on_device and autoclose == b"yes":
                    self.assert_released(1.0, "autoclose on, after a failed open")
                elif on_device:
                    self.assertTrue(rs.device_held(self.dev), "autoclose off: the device "
                                    "held after the failed open was released")
                nxt.command(b"close", INFO)
                if on_device:
                    self.assert_released(0.0, "after close")
                nxt.leave()
        if on_device:
            # Released, the device opens again with a valid setting.
            self.relay([b"stop 1"], s)


class Takeover(RelayTestCase):
    def test_takeover_ends_first_client_and_loses_nothing_of_the_second(self):
        a, s = self.relay(tag=b"a")
        b = self.client(expect_first_screen=False)
        self.assertEqual(a.expect_closed(), b"", "the first client got bytes at the takeover")
        a.close()
        b.expect_first_screen()
        b.command(b"status", s.status())
        # The port is still open: "open" enters at once, and the client sends straight away.
        b.open()
        deadline = time.monotonic() + STREAM_TIME
        up, down = rs.payload(MiB, 20), rs.payload(MiB, 21)
        to_dev = rs.DeviceReader(self.dev, len(up), deadline)
        writer = rs.ClientWriter(b, up, deadline)
        # Device bytes are written once the pumps run (the device's input was purged before).
        while not to_dev.data and time.monotonic() < deadline:
            time.sleep(0.01)
        to_client = rs.ClientReader(b, len(down), deadline)
        dev_writer = rs.DeviceWriter(self.dev, down, deadline)
        for t in (to_dev, writer, to_client, dev_writer):
            t.result()
        rs.assert_stream(self, bytes(to_dev.data), up, "second client to device")
        rs.assert_stream(self, bytes(to_client.data), down, "device to second client")

    # The device takes no more bytes, so the server's write of the client's last bytes stays
    # pending: a takeover or the end of the link waits for it, and those bytes all reach the
    # device once it takes bytes again.

    def test_takeover_waits_for_a_draining_write(self):
        self.check_draining_write("takeover")

    def test_link_end_waits_for_a_draining_write(self):
        self.check_draining_write("leave")

    def check_draining_write(self, how):
        a, s = self.relay()
        filler = rs.fill_device_output(self.dev)
        last = rs.payload(1000, 30)
        a.send(last)  # one piece: the server receives it whole, then writes it
        rs.wait_received(a)
        if how == "takeover":
            b = self.client(expect_first_screen=False)
            early = b.read_quiet(0.5, 0.5)
        else:
            a.sock.shutdown(socket.SHUT_WR)
            early = a.read_quiet(0.5, 0.5) + (b"<end>" if a.eof else b"")
        reader = rs.DeviceReader(self.dev, len(filler) + len(last),
                                 time.monotonic() + harness.IO_TIMEOUT)
        reader.result()
        rs.assert_stream(self, bytes(reader.data), filler + last,
                         "device after a %s; server %s" % (how, self.server.describe()))
        self.assertEqual(early, b"", "the %s completed while the write was pending" % how)
        self.assertEqual(a.expect_closed(), b"")
        a.close()
        if how == "takeover":
            b.expect_first_screen()
            b.command(b"status", s.status())
            b.open()
            rs.sync_relay(self, b, self.dev, b"b")
        else:
            self.status_is(s.update(is_open=False))


class StalledDevice(RelayTestCase):
    """A device that has stopped taking bytes (a pty whose other side reads nothing) holds a
    write of the client's bytes: a takeover, a stop or a client that leaves must not wait for
    it. A write on a line that moves, however slowly, still drains whole."""

    WROTE = re.compile(rb"Eeek! WriteFile: wrote (\d+) of 1000\n")

    def stall(self, speed):
        """A client relaying at `speed` whose last 1000 bytes the server is writing to a device
        that takes none; returns (client, settings, bytes the device already holds, last)."""
        a, s = self.relay([b"speed %d" % speed])
        filler = rs.fill_device_output(self.dev)
        last = rs.payload(1000, 40)
        a.send(last)  # one piece: the server receives it whole, then writes it
        rs.wait_received(a)
        return a, s, filler, last

    def written_at_cancel(self):
        """How much of the last chunk the server reports written when it gave the write up."""
        self.server.wait_stdout(b" of 1000\n", 5.0)
        m = self.WROTE.search(self.server.stdout)
        self.assertIsNotNone(m, self.server.describe())
        return int(m.group(1))

    def assert_device_got(self, want, what):
        reader = rs.DeviceReader(self.dev, len(want), time.monotonic() + harness.IO_TIMEOUT)
        reader.result()
        rs.assert_stream(self, bytes(reader.data), want, what)
        self.assertEqual(self.dev.read_quiet(0.2), b"", "%s: more than was written" % what)

    def test_takeover_with_a_stalled_write(self):
        a, s, filler, last = self.stall(300)
        b, took = rs.served_within(2.0)
        self.addCleanup(b.close)
        self.assertEqual(a.expect_closed(), b"")
        a.close()
        written = self.written_at_cancel()
        # What the device took reaches the far end once it reads; nothing else.
        self.assert_device_got(filler + last[:written], "device after the takeover")
        b.command(b"status", s.status())
        b.open()
        rs.sync_relay(self, b, self.dev, b"b")
        print("takeover with a stalled write: served after %.2f s, %d of 1000 written"
              % (took, written))

    @harness.measures_time
    def test_client_leaving_during_a_stall_ends_its_link(self):
        a, s, filler, last = self.stall(300)
        t0 = time.monotonic()
        a.close()
        written = self.written_at_cancel()
        ended = time.monotonic() - t0
        self.assertLess(ended, 4.0, "the stalled write was given up late")
        self.assert_released(1.0, "autoclose on, after a client left a stalled device")
        # A newcomer now finds the port closed: the link had ended, it was no takeover.
        self.status_is(s.update(is_open=False), timeout=1.0)
        self.assert_device_got(filler + last[:written], "device after the leave")
        print("client left during a stall: write given up after %.2f s" % ended)

    def slow_line(self):
        """A client relaying at 1200 bits per second, the device reading all the while."""
        a, s = self.relay([b"speed 1200"])
        data = rs.payload(16 * 1024, 41)
        reader = rs.DeviceReader(self.dev, len(data), time.monotonic() + STREAM_TIME)
        return a, s, data, reader

    def test_slow_line_loses_nothing_when_the_client_leaves(self):
        a, s, data, reader = self.slow_line()
        a.send(data)
        a.close()
        reader.result()
        rs.assert_stream(self, bytes(reader.data), data, "device after the leave")
        self.assert_released(5.0, "autoclose on, after the leave")
        self.status_is(s.update(is_open=False))
        self.assertNotIn(b"Eeek!", self.server.stdout)

    def test_slow_line_keeps_what_the_device_took_on_a_takeover(self):
        a, s, data, reader = self.slow_line()
        a.send(data)
        b, _ = rs.served_within(harness.IO_TIMEOUT)
        self.addCleanup(b.close)
        self.assertEqual(a.expect_closed(), b"")
        a.close()
        # The first client's bytes have stopped coming once nothing comes for half a second;
        # the reader then ends (its deadline brought forward) before this reads on.
        seen = -1
        while len(reader.data) != seen:
            seen = len(reader.data)
            time.sleep(0.5)
        reader.deadline = time.monotonic()
        reader.result()
        got = bytes(reader.data + self.dev.read_quiet(0.2))
        # Bytes the server had not received from the first client may go with it; what it
        # wrote comes in order and whole, and no write was cut short.
        rs.assert_stream(self, got, data[:len(got)], "device after the takeover")
        self.assertNotIn(b"Eeek!", self.server.stdout)
        b.command(b"status", s.status())
        b.open()
        rs.sync_relay(self, b, self.dev, b"b")


class OldClientKeepsItsSocket(RelayTestCase):
    """The server ends a client's connection and must not wait for that client to close its
    side: a client that has gone silent (a dead peer, a hung program) would hold the server."""

    def test_takeover(self):
        a, s = self.relay(tag=b"a")
        b = self.client(expect_first_screen=False)
        self.assertEqual(a.expect_closed(), b"")
        # a keeps its socket open.
        b.expect_first_screen()
        b.command(b"status", s.status())
        b.open()
        rs.sync_relay(self, b, self.dev, b"b")

    def test_device_going_away(self):
        a, s = self.relay()
        self.dev.close_master()
        a.expect_closed(2.0)
        self.status_is(s.update(is_open=False))


if __name__ == "__main__":
    harness.main()
