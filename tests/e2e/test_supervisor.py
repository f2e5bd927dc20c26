"""Connection handling: one client at a time, the newest client wins, links torn down."""

import termios
import time

import harness
import relay_support as rs
import screens
from screens import Settings


def assert_relay(test, client, device, tag=b"1"):
    """Bytes pass both ways between the client and the device."""
    to_device = b"to-device-" + tag
    client.send(to_device)
    test.assertEqual(device.read_until(to_device), to_device)
    # The relay runs now (the device side was purged before it started).
    to_client = b"to-client-" + tag
    device.write(to_client)
    test.assertEqual(client.read_until(to_client), to_client)


class Supervisor(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def test_first_client_gets_first_screen(self):
        c = self.client(expect_first_screen=False)
        c.expect_first_screen()
        c.expect_nothing()

    def test_newcomer_takes_over_a_relaying_client(self):
        dev = self.pty(3)
        a = self.client()
        a.command(b"port 3", Settings(port=3).status())
        a.open()
        assert_relay(self, a, dev, b"a")
        # The previous client keeps its socket open and silent (a frozen terminal, a lost
        # network): the server must let go of it by itself to serve the newcomer.
        b = self.client()
        # The previous client is dropped without a word; the port stays open.
        self.assertEqual(a.expect_closed(), b"")
        b.expect_nothing()
        b.command(b"status", Settings(port=3, is_open=True).status())
        b.open()
        assert_relay(self, b, dev, b"b")

    def test_queued_newcomer_wins_over_a_client_leaving_the_console(self):
        # A connection waiting in the queue and a link that has ended are there at the same
        # moment: the newcomer is taken first, as a takeover, so the port stays open. The
        # server is held for about a second here by the takeover of a client whose last
        # device write has stalled; meanwhile the next client connects and leaves, and a
        # newcomer connects.
        dev = self.pty(3)
        x = self.client()
        x.command(b"speed 300", Settings(speed=300).status())
        x.open(b"open 3")
        assert_relay(self, x, dev, b"x")
        rs.fill_device_output(dev)
        x.send(rs.payload(1000, 60))
        rs.wait_received(x)  # the server writes what it received, and the write stalls
        a = self.client(expect_first_screen=False)
        rs.wait_accepted(a)  # the takeover of x has begun
        self.assertEqual(a.read_quiet(0.0, 0.0), b"", "the takeover did not wait for the write")
        a.close()
        b = self.client(expect_first_screen=False)
        self.assertEqual(x.expect_closed(), b"")
        b.expect_first_screen()
        dev.read_quiet()  # what the device took before the write was given up
        b.command(b"status", Settings(port=3, speed=300, is_open=True).status())
        b.open()
        assert_relay(self, b, dev, b"b")

    def test_client_leaving_in_console_is_torn_down(self):
        c = self.client()
        # The server ends its side too: the link is torn down, not waiting for a newcomer.
        self.assertEqual(c.leave(), b"")
        for i in range(3):
            c = self.client()
            c.close()
        c = self.client()
        c.command(b"status", screens.status())

    def test_reset_in_console_is_torn_down(self):
        c = self.client()
        c.reset_close()
        c = self.client()
        c.command(b"status", screens.status())

    def test_newcomer_takes_over_a_client_in_the_console(self):
        # The newest client wins in the console as in the relay: the one in the console is
        # dropped without a word, whether it sits silent or is half-way through a line, and
        # the settings it chose stay. What it had half typed goes with it.
        dev = self.pty(3)
        s = Settings()
        cases = [
            ("silent", (), b""),
            ("half-way through a line", (), b"stat"),
            ("after settings", (b"port 3", b"speed 19200", b"data 7", b"parity 2"), b""),
            ("after settings, half-way through a line", (b"stop 2",), b"parity o"),
        ]
        for name, lines, half in cases:
            with self.subTest(name):
                a = self.client()
                rs.type_settings(a, s, lines)
                if half:
                    a.send(half)
                    a.expect(half, what="echo")
                t0 = time.monotonic()
                b = self.client(expect_first_screen=False)
                b.expect_first_screen(timeout=1.0)
                took = time.monotonic() - t0
                self.assertLess(took, 1.0, "first screen after %.2f s" % took)
                self.assertEqual(a.expect_closed(), b"", "bytes after the takeover")
                a.close()
                b.command(b"status", s.status())
                b.leave()
        b = self.client()
        b.open()
        assert_relay(self, b, dev, b"b")
        self.assertEqual(dev.speed(), 19200)
        self.assertTrue(dev.tcgetattr()[2] & termios.CSTOPB)

    def test_autoclose_on_closes_port_when_client_leaves(self):
        dev = self.pty(3)
        a = self.client()
        a.open(b"open 3")
        assert_relay(self, a, dev)
        # Wait for the teardown: a newcomer arriving first would take over, and a takeover
        # leaves the port open.
        a.leave()
        b = self.client()
        b.command(b"status", Settings(port=3).status())

    def test_autoclose_off_keeps_port_open(self):
        dev = self.pty(3)
        a = self.client()
        a.command(b"autoclose 0", Settings(autoclose=0).status())
        a.open(b"open 3")
        assert_relay(self, a, dev, b"a")
        a.leave()
        b = self.client()
        b.command(b"status", Settings(port=3, autoclose=0, is_open=True).status())
        # "open" enters the relay on the device already open, with a speed typed now applied.
        b.command(b"speed 19200", Settings(port=3, speed=19200, autoclose=0, is_open=True).status())
        b.open()
        assert_relay(self, b, dev, b"b")
        self.assertEqual(dev.speed(), 19200)


if __name__ == "__main__":
    harness.main()
