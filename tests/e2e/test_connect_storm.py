"""A storm of connects to the RFC 2217 listener: 1000 at once, left open. It ends when it
ends: a client that comes half a second later is linked within a second and keeps its link,
and no connect of the storm still waiting in the kernel's SYN retries takes it over seconds
later. The console's listener on 9600 keeps its backlog of one. Every wait is bounded."""

import errno
import resource
import socket
import time

import harness
import rfc2217_support as r2

COM = 3
STORM = 1000
# The kernel retries a dropped SYN after 1, 3 and 7 s: the client watches past the third.
WATCH_S = 8.0


class ConnectStorm(r2.Rfc2217TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < STORM + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, STORM + 1024), hard))
        super().setUp()

    def storm(self):
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(STORM):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex((harness.HOST, r2.RFC2217_PORT))
            self.assertIn(err, (0, errno.EINPROGRESS), "connect: %s" % errno.errorcode.get(err, err))
            socks.append(s)
        return socks

    def test_a_client_after_the_storm_keeps_its_link(self):
        self.storm()
        time.sleep(0.5)
        t0 = time.monotonic()
        w = self.wire(timeout=5)
        linked = time.monotonic() - t0
        self.assertLess(linked, 1.0, "linked after %.2f s; server %s" % (linked, self.server.describe()))
        # The link stands, and relays, while the storm's retried connects would come in.
        deadline = t0 + WATCH_S
        n = 0
        while time.monotonic() < deadline:
            n += 1
            byte = bytes([0x41 + n % 26])
            self.dev.write(byte)
            try:
                w.expect(byte, timeout=2.0, what="device byte %d" % n)
            except AssertionError:
                self.fail("the link was taken over %.1f s after the client came (%d bytes relayed); "
                          "server %s" % (time.monotonic() - t0, n - 1, self.server.describe()))
            time.sleep(0.25)
        print("linked %.3f s after it came; kept its link for %.0f s (%d bytes relayed)"
              % (linked, WATCH_S, n))


if __name__ == "__main__":
    harness.main()
