"""Clients whose host vanishes: no end of stream and no reset ever arrive (a cable pulled, a
machine asleep, a NAT that forgot the connection). Made here with nftables in the test's own
network namespace, dropping every packet to and from the client's port; the server's side of the
connection is watched in /proc/net/tcp.

- In the console: the server ends the link by itself, and a newcomer is then served.
- In the relay on a silent line: the link ends and autoclose closes the port.
- A line-control (RFC 2217) client: its link ends the same way, and its port closes.
- In the relay while the device keeps sending toward the vanished client (data unacknowledged,
  so keep-alive probes do not run): the link still ends, and autoclose closes the port.
- A live client silent for longer than the detection window stays served, both directions.

Each vanishing case reports the time from the vanishing to the end of the server's side of the
connection (vanish_to_end_s), which must stay under LINK_END_BOUND.
"""

import os
import shutil
import socket
import subprocess
import time
import unittest

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import Pump, harness, report, screens
import relay_support as rs

LINK_END_BOUND = 60.0
# Longer than the detection window (about 30 s) of a vanished client.
SILENT_SECONDS = 40.0
TABLE = "ttyhub_vanish"

PRIVATE = os.environ.get("TTYHUB_E2E_PRIVATE_NET") == "1"
NFT = shutil.which("nft") or "/usr/sbin/nft"


def nft(*commands):
    script = "\n".join(commands) + "\n"
    p = subprocess.run([NFT, "-f", "-"], input=script.encode(), capture_output=True, timeout=10)
    if p.returncode != 0:
        raise harness.HarnessError("nft failed: %s" % p.stderr.decode(errors="replace"))


def server_side_established(client_port):
    """True while the server's side of the connection from `client_port` is established."""
    side = rs.server_side(client_port)
    return side is not None and side[0] == "01"


@unittest.skipUnless(PRIVATE, "drops packets with nftables: only in a network namespace of the "
                              "test's own (tests/private-net.sh)")
@unittest.skipUnless(os.path.exists(NFT), "no nft (Debian package nftables)")
class Vanish(harness.ServerTestCase):
    def setUp(self):
        # Only this namespace's own rules: a table of our own, removed again.
        nft("add table inet %s" % TABLE,
            "add chain inet %s input { type filter hook input priority 0 ; policy accept ; }"
            % TABLE)
        self.addCleanup(nft, "delete table inet %s" % TABLE)
        self.server = self.start_server()

    def vanish(self, client):
        """The client's host goes: from now on no packet of its connection gets through. Its
        socket is reset and closed at the clean-up (which nothing receives)."""
        port = client.sock.getsockname()[1]
        self.assertTrue(harness.wait_until(lambda: server_side_established(port), 5.0,
                                           "the server's side of port %d" % port))
        nft("add rule inet %s input tcp sport %d drop" % (TABLE, port),
            "add rule inet %s input tcp dport %d drop" % (TABLE, port))
        self.addCleanup(client.reset_close)
        return port, time.monotonic()

    def wait_link_end(self, port, vanished_at, what):
        deadline = vanished_at + LINK_END_BOUND
        while server_side_established(port):
            if time.monotonic() > deadline:
                self.fail("%s: the vanished client's link still stands %.0f s after it went"
                          % (what, LINK_END_BOUND))
            time.sleep(0.1)
        return time.monotonic() - vanished_at

    def assert_trail_says_vanished(self, port):
        """The audit trail ends the link as the client's vanishing. Under wine a keep-alive
        failure reads as the end of the stream (see the platform notes), so there it may say
        the client left."""
        reasons = stresskit.link_end_reasons(self.server, port)
        allowed = ["client vanished (keep-alive)", "client vanished (send time-out)"]
        if harness.IS_WINE:
            allowed.append("client left")
        self.assertEqual(len(reasons), 1, self.server.stderr[-2000:])
        self.assertIn(reasons[0], allowed)

    def assert_port_closed_for_newcomer(self, dev):
        """Autoclose was applied: the next client sees the port closed and can open it."""
        c = self.client(timeout=10.0)
        c.command(b"status", screens.status())
        c.open()
        stresskit.prove_relay(c, dev, b"newcomer relays")
        dev.write(b"back to the newcomer")
        c.read_until(b"back to the newcomer")
        c.leave()

    def test_vanished_in_the_console_newcomer_served(self):
        a = self.client()
        time.sleep(0.3)  # the first screen is acknowledged
        port, t0 = self.vanish(a)
        # The server ends the vanished one's link by itself; a newcomer would take the
        # console over at once, so it comes only afterwards: once the trail says the link
        # ended. The kernel gives up the connection (its side leaves ESTABLISHED) a moment
        # before the server's console sees the failure, and a newcomer that came in between
        # would be taken first, as a takeover; the trail's line comes from the teardown,
        # before the server takes the next client.
        ended = self.wait_link_end(port, t0, "console")
        self.assert_trail_says_vanished(port)
        b = stresskit.connect(timeout=10.0)
        self.addCleanup(b.close)
        b.expect_first_screen(timeout=5.0)
        served = time.monotonic() - t0
        b.command(b"status", screens.status())
        report("vanish_console", vanish_to_end_s="%.1f" % ended,
               vanish_to_newcomer_screen_s="%.1f" % served)
        self.assertLess(served, LINK_END_BOUND)

    def test_vanished_in_a_silent_relay_autoclose(self):
        dev = self.pty(1)
        a = self.client()
        a.open()
        stresskit.prove_relay(a, dev, b"before the vanishing")
        time.sleep(0.3)
        port, t0 = self.vanish(a)
        ended = self.wait_link_end(port, t0, "silent relay")
        self.assert_trail_says_vanished(port)
        report("vanish_silent_relay", vanish_to_end_s="%.1f" % ended)
        self.assert_port_closed_for_newcomer(dev)

    def test_vanished_while_the_device_sends_autoclose(self):
        dev = self.pty(1)
        a = self.client()
        a.open()
        stresskit.prove_relay(a, dev, b"before the stream")
        # The device streams toward the client, which takes it all while it is there.
        reader = Pump(a.sock.fileno(), 31, "in", "vanishing client", sock=a.sock)
        writer = Pump(dev.master, 31, "out", "device stream")
        self.addCleanup(writer.stop)
        harness.wait_until(lambda: reader.check.check() > 256 * 1024, 10.0, "the stream flowing")
        port, t0 = self.vanish(a)
        ended = self.wait_link_end(port, t0, "relay with the device sending")
        self.assert_trail_says_vanished(port)
        received = reader.check.check()  # every byte that came was in order
        reader.stop()
        writer.stop()
        report("vanish_streaming_relay", vanish_to_end_s="%.1f" % ended,
               bytes_before_vanishing=received)
        dev.read_quiet()
        self.assert_port_closed_for_newcomer(dev)

    def test_vanished_line_control_client_ends_and_its_port_closes(self):
        import rfc2217_support as r2
        self.server.stop()
        self.server = self.start_server(("-d", "--rfc2217", "COM3"))
        dev = self.pty(3)
        a = r2.connect_wire()
        a.send(bytes([255, 251, 44]))
        a.expect(r2.sb(107, b"\x00"))
        dev.write(b"before the vanishing")
        a.expect(b"before the vanishing")
        time.sleep(0.3)
        port = a.sock.getsockname()[1]
        established = lambda: r2.server_side_state(port) == "01"  # noqa: E731
        self.assertTrue(harness.wait_until(established, 5.0, "the server's side of port %d" % port))
        nft("add rule inet %s input tcp sport %d drop" % (TABLE, port),
            "add rule inet %s input tcp dport %d drop" % (TABLE, port))
        self.addCleanup(a.reset_close)
        t0 = time.monotonic()
        while established():
            if time.monotonic() > t0 + LINK_END_BOUND:
                self.fail("the vanished line-control client's link still stands %.0f s after it went"
                          % LINK_END_BOUND)
            time.sleep(0.1)
        ended = time.monotonic() - t0
        self.assert_trail_says_vanished(port)
        self.assertIsNotNone(rs.wait_device_state(dev, False, 5.0), "COM3 is still held")
        report("vanish_line_control", vanish_to_end_s="%.1f" % ended)
        b = r2.connect_wire()
        self.addCleanup(b.close)

    def test_live_silent_client_stays_served(self):
        dev = self.pty(1)
        c = self.client()
        # Silent in the console beyond the detection window: still served.
        time.sleep(SILENT_SECONDS)
        c.command(b"status", screens.status())
        c.open()
        stresskit.prove_relay(c, dev, b"after silence in the console")
        # Silent in the relay, both ways, beyond the window: still relays both ways.
        time.sleep(SILENT_SECONDS)
        c.send(b"to the device after silence")
        dev.read_until(b"to the device after silence")
        dev.write(b"to the client after silence")
        c.read_until(b"to the client after silence")
        c.leave()
        report("live_silent_client", silent_s_console=SILENT_SECONDS, silent_s_relay=SILENT_SECONDS)


if __name__ == "__main__":
    harness.main()
