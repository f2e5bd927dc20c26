"""The audit trail: one line per event of a session on the debugger channel, which the
foreground mode also writes on standard error; standard output and the clients see nothing
of it."""

import re
import time

import harness
import screens
from screens import (INFO, RUNNING, Settings, audit_closed, audit_connected, audit_lines,
                     audit_link_ended, audit_opened, audit_reconfigured, audit_takeover, peer_name)

TRAIL_TIMEOUT = 10.0


def device_name(com):
    """The device an open names: under wine the kernel's name (QueryDosDevice), natively the
    path the COM number leads to."""
    return "\\Device\\Serial%d" % (com - 1) if harness.IS_WINE else harness.com_link(com)


class AuditTrail(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()
        # The readiness probe was the first client; its link ends once it has gone.
        self.seen = 0
        probe = self.trail(2)
        self.assertRegex(probe[0], r"^ttyhub: client 127\.0\.0\.1:\d+ connected$")
        client = probe[0].split()[2]
        self.assertEqual(probe[1], audit_link_ended(client, "client left", 0, 0))

    def trail(self, n):
        """The next n lines of the trail, waiting for them; then no line must be left over
        (the trail says each event once)."""
        deadline = time.monotonic() + TRAIL_TIMEOUT
        while True:
            lines = audit_lines(self.server.stderr)
            if len(lines) >= self.seen + n or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        new = lines[self.seen:]
        self.assertEqual(len(new), n, "trail lines: %r" % new)
        self.seen += n
        return new

    def assert_trail(self, *want):
        self.assertEqual(self.trail(len(want)), list(want))

    def test_typical_session_in_order(self):
        dev = self.pty(1)
        a = self.client()
        name_a = peer_name(a.sock)
        self.assert_trail(audit_connected(name_a))
        settings = Settings()
        for line, change in ((b"speed 19200", dict(speed=19200)), (b"data 7", dict(data=7)),
                             (b"parity even", dict(parity=2))):
            a.command(line, settings.update(**change).status())
        a.open()
        self.assert_trail(audit_opened(1, 19200, "7E1", device_name(1)))
        to_device, to_client = bytes(range(256)) * 3, b"\xff\r\n" * 70
        a.send(to_device)
        self.assertEqual(dev.recv_exact(len(to_device)), to_device)
        dev.write(to_client)
        a.expect(to_client)

        b = self.client()
        name_b = peer_name(b.sock)
        self.assertEqual(a.expect_closed(), b"")
        self.assert_trail(audit_connected(name_b), audit_takeover(name_b, name_a),
                          audit_link_ended(name_a, "takeover", len(to_device), len(to_client)))
        settings.update(is_open=True)
        for line, change in ((b"speed 9600", dict(speed=9600)), (b"data 8", dict(data=8)),
                             (b"parity no", dict(parity=0)), (b"stop 2", dict(stop=2))):
            b.command(line, settings.update(**change).status())
        b.open()
        self.assert_trail(audit_reconfigured(1, 9600, "8N2"))
        b.send(b"xyz")
        self.assertEqual(dev.recv_exact(3), b"xyz")
        dev.write(b"1234")
        b.expect(b"1234")
        b.leave()
        self.assert_trail(audit_link_ended(name_b, "client left", 3, 4), audit_closed(1, "autoclose"))

        c = self.client()
        name_c = peer_name(c.sock)
        c.command(b"autoclose no", Settings(speed=9600, stop=2, autoclose=0).status())
        c.open()
        c.leave()
        # Autoclose off: the port stays open after the link.
        self.assert_trail(audit_connected(name_c), audit_opened(1, 9600, "8N2", device_name(1)),
                          audit_link_ended(name_c, "client left", 0, 0))

        d = self.client()
        name_d = peer_name(d.sock)
        d.command(b"close", INFO)
        d.leave()
        self.assert_trail(audit_connected(name_d), audit_closed(1, "close"),
                          audit_link_ended(name_d, "client left", 0, 0))
        # Nothing of it on standard output: the start line, and at most the read errors of
        # clients that left in the console.
        out = self.server.stdout
        self.assertTrue(out.startswith(RUNNING), out)
        self.assertRegex(out[len(RUNNING):], re.compile(b"^(" + screens.NO_PORT_READ_LINE + b")*$"))

    def test_open_elsewhere_a_failed_open_and_a_reset(self):
        self.pty(1)
        self.pty(2)
        c = self.client()
        name = peer_name(c.sock)
        c.command(b"autoclose no", Settings(autoclose=0).status())
        c.open()
        c.leave()
        c = self.client()
        name2 = peer_name(c.sock)
        # COM9 leads nowhere; then COM2 takes the place of the open COM1.
        c.send(b"open 9\r")
        c.expect(b"open 9" + screens.screen(screens.ERROR))
        c.open(b"open 2")
        c.reset_close()
        lines = self.trail(8)
        self.assertEqual(lines[:6], [
            audit_connected(name), audit_opened(1, 9600, "8N1", device_name(1)),
            audit_link_ended(name, "client left", 0, 0), audit_connected(name2),
            audit_closed(1, "open of COM9"), lines[5]])
        # The error is the system's: natively the missing path's, under wine the
        # configuration's of a mapped COM number whose target does not exist.
        self.assertRegex(lines[5], r"^ttyhub: COM9 open failed: error \d+$")
        self.assertEqual(lines[6], audit_opened(2, 9600, "8N1", device_name(2)))
        # A reset: natively the receive's error; wine reports it as the end of the stream.
        reason = r"client left( \(error \d+\))?" if harness.IS_WINE else r"client left \(error \d+\)"
        self.assertRegex(lines[7], r"^ttyhub: client %s link ended: %s, 0 bytes to device, "
                         r"0 bytes to client$" % (re.escape(name2), reason))

    def test_device_failure_ends_the_link_with_its_error(self):
        dev = self.pty(1)
        c = self.client()
        name = peer_name(c.sock)
        c.command(b"autoclose no", Settings(autoclose=0).status())
        c.open()
        c.send(b"ab")
        self.assertEqual(dev.recv_exact(2), b"ab")
        self.assert_trail(audit_connected(name), audit_opened(1, 9600, "8N1", device_name(1)))
        dev.close_master()
        c.expect_closed(allow_reset=True)
        ended, closed = self.trail(2)
        self.assertRegex(ended, r"^ttyhub: client %s link ended: device failed \(error \d+\), "
                         r"2 bytes to device, 0 bytes to client$" % re.escape(name))
        # Closed for the failure, whatever autoclose says.
        self.assertEqual(closed, audit_closed(1, "device failed"))


if __name__ == "__main__":
    harness.main()
