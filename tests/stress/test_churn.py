"""Connection churn: 10,000 connect/disconnect cycles of every kind (leaving in the console,
reset in the console, leaving and reset in the relay, vanishing while the first screen is on
its way, leaving with half a line typed). Afterwards the server serves at once and, natively,
holds exactly the descriptors and threads it held before.

Each cycle waits until the server has accepted its connection (the first screen, or its first
bytes, arrived) before the next one connects: the listen queue holds one connection.

Natively 10,000 cycles; under wine a tenth (stresskit.SCALE), and there the descriptor and
thread counts are the wine process's own business and are not compared.
"""

import select
import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import harness, report, scaled, screens

CYCLES = scaled(10000, minimum=60)
TIME_BOUND = 900.0 if stresskit.IS_WINE else 400.0
KINDS = ("console_close", "console_reset", "relay_close", "relay_reset", "vanish_mid_screen",
         "half_line_close")


class Churn(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def _cycle(self, kind, dev, n):
        c = stresskit.connect()
        try:
            if kind == "vanish_mid_screen":
                # Accepted (bytes are coming), then gone with them unread: a reset while the
                # console is still sending.
                r, _, _ = select.select([c.sock], [], [], harness.IO_TIMEOUT)
                if not r:
                    raise AssertionError("no first screen within %s s" % harness.IO_TIMEOUT)
                c.close()
                return
            c.expect_first_screen()
            if kind == "console_close":
                c.close()
            elif kind == "console_reset":
                c.reset_close()
            elif kind == "half_line_close":
                c.send(b"spee")
                c.expect(b"spee")
                c.close()
            else:
                c.open()
                tag = b"<churn %d>" % n
                stresskit.prove_relay(c, dev, tag)
                if kind == "relay_close":
                    # Wait for the teardown now and then, so that some cycles meet an idle
                    # server and some a server still tearing the last link down.
                    if n % 7 == 0:
                        c.leave()
                    else:
                        c.close()
                else:
                    c.reset_close()
        finally:
            c.close()

    def test_churn(self):
        dev = self.pty(1)
        pid = stresskit.server_pid(self.server)
        # One cycle of each kind first, so that anything allocated once is allocated.
        for k, kind in enumerate(KINDS):
            self._cycle(kind, dev, -1 - k)
        probe = self.client()
        probe.leave()
        before = stresskit.settle(pid)
        rss_before = stresskit.rss_kb(pid)

        counts = dict.fromkeys(KINDS, 0)
        t0 = time.monotonic()
        for n in range(CYCLES):
            if time.monotonic() - t0 > TIME_BOUND:
                self.fail("only %d of %d cycles in %s s" % (n, CYCLES, TIME_BOUND))
            kind = KINDS[n % len(KINDS)]
            try:
                self._cycle(kind, dev, n)
            except AssertionError as e:
                raise AssertionError("cycle %d (%s): %s" % (n, kind, e))
            counts[kind] += 1
        seconds = time.monotonic() - t0
        # A newcomer that comes before the server has seen the last client go takes over
        # from it, and a takeover leaves the port as it is: let this one leave and wait for
        # its teardown, so that the port is closed (autoclose) when the check comes.
        last = stresskit.connect()
        last.expect_first_screen()
        last.leave()

        # Served at once: the first screen within a second, and a working console.
        t1 = time.monotonic()
        c = self.client(expect_first_screen=False)
        c.expect_first_screen(timeout=5.0 if stresskit.IS_WINE else 1.0)
        first_screen_after = time.monotonic() - t1
        c.command(b"status", screens.status())
        c.open()
        stresskit.prove_relay(c, dev, b"after the churn")
        c.leave()
        after = stresskit.settle(pid, want=before)
        rss_after = stresskit.rss_kb(pid)
        report("churn", cycles=CYCLES, seconds="%.1f" % seconds,
               per_second="%.0f" % (CYCLES / seconds),
               first_screen_after_ms="%.0f" % (first_screen_after * 1000),
               fds_before=before[0], fds_after=after[0], threads_before=before[1],
               threads_after=after[1], rss_kb_before=rss_before, rss_kb_after=rss_after,
               **counts)
        if not stresskit.IS_WINE:
            self.assertEqual(after[0], before[0], "descriptors before %d, after %d: %s"
                             % (before[0], after[0], stresskit.describe_fds(pid)))
            self.assertEqual(after[1], before[1], "threads before %d, after %d"
                             % (before[1], after[1]))


if __name__ == "__main__":
    harness.main()
