"""Telnet's own break (IAC BRK, as gensiot's and microcom's break commands send it) on an RFC
2217 link: a break of 250 ms on the line, the length tcsendbreak gives a break, with the
client's data after it waiting for its end, and the device's data to the client never held.
A pty shows no break, so the trail's line says the layer made it. Every wait is bounded."""

import threading
import time

import harness
import rfc2217_support as r2

COM = 3
IAC_BRK = b"\xff\xf3"


class TelnetBreak(r2.Rfc2217TestCase):
    def test_a_break_holds_the_data_after_it_not_the_devices(self):
        w = self.agreed_wire()
        # The device talks every 50 ms throughout (slower than the read's 20 ms interval: a
        # byte every 20 ms can hold a read under wine for seconds, break or none).
        stop = threading.Event()

        def talk():
            while not stop.wait(0.05):
                self.dev.write(b".")

        talker = threading.Thread(target=talk, daemon=True)
        talker.start()
        self.addCleanup(stop.set)
        # The client's bytes as the device gets them, each with the time it came.
        arrivals = []

        def receive():
            for _ in range(2):
                arrivals.append((self.dev.recv_exact(1, timeout=5.0), time.monotonic()))

        receiver = threading.Thread(target=receive, daemon=True)
        receiver.start()
        w.send(b"a" + IAC_BRK + b"b")
        # While the break runs, the device's dots keep reaching the client.
        t0 = time.monotonic()
        gaps, last = [], t0
        while time.monotonic() - t0 < 0.6:
            w.expect(b".", timeout=2.0, what="a device byte during the break")
            now = time.monotonic()
            gaps.append(now - last)
            last = now
        receiver.join(5)
        stop.set()
        talker.join(2)
        self.assertEqual([b for b, _ in arrivals], [b"a", b"b"])
        after = arrivals[1][1] - arrivals[0][1]
        self.assertGreater(after, 0.2, "the byte after the break came %.3f s after the one before" % after)
        self.assertLess(after, 1.0, "the byte after the break came %.3f s after the one before" % after)
        self.assertLess(max(gaps), 0.2, "the device's data was held for %.3f s" % max(gaps))
        self.wait_trail(r"set COM3 break of 250 ms")
        print("the byte after the break reached the device %.3f s later; longest gap to the client %.3f s"
              % (after, max(gaps)))


if __name__ == "__main__":
    harness.main()
