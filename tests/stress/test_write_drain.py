"""Write drain: a client sends 1 MiB and closes at once; every byte reaches the device, in
order, and the link is torn down afterwards.

The same size natively and under wine: the time bound is what differs.
"""

import re
import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import Pump, harness, report, screens

SIZE = 1024 * 1024
DRAIN_TIMEOUT = 120.0 if stresskit.IS_WINE else 60.0


class WriteDrain(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def _drain(self, session, device_delay):
        dev = self.pty(1)
        c = self.client()
        name = screens.peer_name(c.sock)
        c.open()
        if device_delay == 0:
            reader = Pump(dev.master, session, "in", "device")
        t0 = time.monotonic()
        c.sock.sendall(stresskit.pattern(session, 0, SIZE))
        c.close()  # at once: the rest is the server's to deliver
        if device_delay:
            # The device takes nothing until the client has long gone: the server holds
            # what it has received and must still deliver all of it.
            time.sleep(device_delay)
            reader = Pump(dev.master, session, "in", "device")
        try:
            harness.wait_until(lambda: reader.check.check() >= SIZE or reader.ended,
                               DRAIN_TIMEOUT, "1 MiB at the device")
            elapsed = time.monotonic() - t0
            # Nothing beyond it either.
            time.sleep(0.3)
        finally:
            reader.stop()
        got = reader.check.check()
        self.assertEqual(got, SIZE, "the device got %d of %d bytes" % (got, SIZE))
        report("write_drain", device_delay=device_delay, bytes=got, seconds="%.2f" % elapsed,
               mib_per_s="%.1f" % (SIZE / 1048576 / max(elapsed, 1e-6)))
        # The link was torn down: the next client is served and, autoclose being on, the
        # port is closed again. The link ends once the server has written the last byte, a
        # moment after the device has it; a newcomer that came before that would take it
        # over and find the port open. The trail's line for the link comes while the server
        # tears it down, before it takes the next client: the newcomer comes after it.
        ended = re.compile(r"^ttyhub: client %s link ended: client left( \(error \d+\))?, "
                           r"%d bytes to device, \d+ bytes to client$" % (re.escape(name), SIZE))
        harness.wait_until(lambda: any(map(ended.match, screens.audit_lines(self.server.stderr))),
                           harness.IO_TIMEOUT, "the trail's line for the link of %s" % name)
        n = self.client()
        n.command(b"status", harness.screens.status())

    def test_client_closes_at_once(self):
        self._drain(1, 0)

    def test_client_closes_before_device_reads(self):
        self._drain(2, 1.0)

    def test_every_byte_value_passes(self):
        # All 256 byte values, CR LF pairs, XON/XOFF, IAC and NUL, in a burst and at once.
        dev = self.pty(1)
        c = self.client()
        c.open()
        data = bytes(range(256)) * 64 + b"\r\n\x11\x13\xff\xff\x00\r\r\n\n"
        c.sock.sendall(data)
        c.close()
        got = dev.recv_exact(len(data), timeout=DRAIN_TIMEOUT)
        self.assertEqual(got, data, harness.describe_mismatch(got, data))
        self.assertEqual(dev.read_quiet(), b"")


if __name__ == "__main__":
    harness.main()
