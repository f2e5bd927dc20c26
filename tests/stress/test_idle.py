"""Idle cost: a client sitting in the console, a newcomer that took the console over from it, a
client in the relay on a silent line, and a server with nobody connected cost the server close
to no CPU over several seconds.

The bounds are loose: on a silent line the relay still completes a serial read every 50 ms (the
read time-outs), and under wine the figure covers the wine server and drivers of the prefix,
which tick on their own.
"""

import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import harness, report

PERIOD = 4.0
# CPU seconds allowed over PERIOD.
LIMITS = ({"nobody": 0.4, "console": 0.4, "relay": 0.8, "taken_over": 0.4} if stresskit.IS_WINE
          else {"nobody": 0.04, "console": 0.04, "relay": 0.12, "taken_over": 0.04})
if stresskit.SANITIZED:
    LIMITS = {k: 4 * v for k, v in LIMITS.items()}


@harness.measures_cpu
class Idle(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def _cost(self, what):
        before = stresskit.cpu_mark(self.server)
        t0 = time.monotonic()
        time.sleep(PERIOD)
        used = stresskit.cpu_since(self.server, before)
        elapsed = time.monotonic() - t0
        self.figures[what] = "%.3f" % used
        self.assertLess(used, LIMITS[what], "%s: %.3f s of CPU in %.1f s" % (what, used, elapsed))

    def test_idle(self):
        self.figures = {}
        dev = self.pty(1)
        time.sleep(0.5)  # the readiness probe's link is torn down
        self._cost("nobody")
        c = self.client()
        self._cost("console")
        # A newcomer takes the console over at once; the one it took over is let go.
        q = stresskit.connect()
        self.addCleanup(q.close)
        q.expect_first_screen()
        self.assertEqual(c.expect_closed(), b"")
        c.close()
        self._cost("taken_over")
        q.open()
        stresskit.prove_relay(q, dev, b"relay is up")
        self._cost("relay")
        # And it still relays.
        dev.write(b"still here")
        q.read_until(b"still here")
        report("idle", period_s=PERIOD, **{"cpu_s_" + k: v for k, v in self.figures.items()})


if __name__ == "__main__":
    harness.main()
