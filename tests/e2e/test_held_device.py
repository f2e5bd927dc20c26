"""A device that autoclose left open for the next client, and that went away while no client
was linked (unplugged, its far end closed): the console looks at it before it shows the port as
open or hands it to the relay. The status screen then says closed, the trail says why, and
"open" opens the port afresh: on the device that has come back, or with the error screen."""

import time

import harness
import screens
from screens import ERROR, Settings, audit_closed, audit_lines

TRAIL_TIMEOUT = 5.0


def relay(test, client, pty, tag):
    """Client to device first (the pumps run once it has arrived), then device to client."""
    client.send(b"to device " + tag)
    test.assertEqual(pty.recv_exact(10 + len(tag)), b"to device " + tag)
    pty.write(b"to client " + tag)
    client.expect(b"to client " + tag, what="device to client")


class DeviceGoneBetweenLinks(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()
        self.held = Settings(autoclose=0, is_open=True)
        self.closed = Settings(autoclose=0, is_open=False)

    def relay_and_leave_open(self, pty):
        """A client opens COM1 with autoclose off, relays and leaves."""
        a = self.client()
        a.command(b"autoclose 0", self.closed.status())
        a.open()
        relay(self, a, pty, b"a")
        a.leave()

    def leave_port_open(self):
        """A client opens COM1 with autoclose off, relays and leaves; then the device goes."""
        pty = self.pty(1)
        self.relay_and_leave_open(pty)
        b = self.client()
        b.command(b"status", self.held.status())
        b.leave()
        pty.close_master()
        pty.unmap()
        return pty

    def assert_closed_in_trail(self):
        deadline = time.monotonic() + TRAIL_TIMEOUT
        want = audit_closed(1, "device failed")
        while want not in audit_lines(self.server.stderr) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(audit_lines(self.server.stderr).count(want), 1, self.server.stderr[-1500:])

    def test_status_shows_it_closed_and_open_fails_on_the_screen(self):
        self.leave_port_open()
        c = self.client()
        c.command(b"status", self.closed.status())
        self.assert_closed_in_trail()
        c.command(b"open", ERROR)
        c.command(b"status", self.closed.status())

    def test_open_opens_the_device_that_came_back(self):
        # Straight to "open", as a client that knows the port: not dropped on the old device.
        self.leave_port_open()
        back = self.pty(1)
        c = self.client()
        c.open()
        relay(self, c, back, b"c")
        self.assert_closed_in_trail()
        c.leave()
        d = self.client()
        d.command(b"status", self.held.status())

    def test_a_device_that_answers_stays_open_and_keeps_nothing_stale(self):
        # The look reads the device: what it takes came before the relay, which would have
        # purged it anyway; a device that is there is left open.
        pty = self.pty(1)
        self.relay_and_leave_open(pty)
        pty.write(b"stale bytes")
        b = self.client()
        b.command(b"status", self.held.status())
        b.open()
        relay(self, b, pty, b"b")
        b.expect_nothing(what="no stale bytes")
        self.assertNotIn(audit_closed(1, "device failed"), audit_lines(self.server.stderr))


if __name__ == "__main__":
    harness.main()
