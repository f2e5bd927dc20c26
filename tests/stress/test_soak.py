"""Soak: minutes of relay at full speed both ways, with a takeover every 10 seconds while the
streams flow. No byte is lost or reordered, and the server's resident memory stays flat.

Each client's session carries its own streams (stresskit patterns): the client sends one to
the device and the device sends one to the client. A takeover cuts both short, so each end
must have received an exact prefix of its stream, with nothing missing or reordered before the
cut, and the newcomer must see exactly the first screen, with no relay bytes in it. The last
session is ended gently: its senders stop and everything they sent must arrive.

Knobs: TTYHUB_SOAK_SECONDS (default 300 natively, 60 under wine), TTYHUB_STRESS_RSS_SLACK_KB
(the growth of resident memory allowed from the end of the second session to the end: default
2048 natively, 8192 under wine).
"""

import os
import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import Pump, harness, report

SOAK_SECONDS = float(os.environ.get("TTYHUB_SOAK_SECONDS") or (60 if stresskit.IS_WINE else 300))
TAKEOVER_EVERY = 10.0
RSS_SLACK_KB = int(os.environ.get("TTYHUB_STRESS_RSS_SLACK_KB")
                   or (262144 if stresskit.SANITIZED else 8192 if stresskit.IS_WINE else 2048))
SETTLE = 30.0 if stresskit.IS_WINE else 15.0


class Session:
    """One client's relay: its two streams and the four pumps that move and check them."""

    def __init__(self, number, client, dev):
        self.number = number
        self.client = client
        up, down = 2 * number, 2 * number + 1
        self.up_out = Pump(client.sock.fileno(), up, "out", "client %d writer" % number,
                           sock=client.sock)
        self.up_in = Pump(dev.master, up, "in", "device, session %d" % number)
        # The device starts sending once the relay is known to run: the supervisor purges the
        # device's receive side before it starts the pumps, and bytes from before that are
        # meant to be lost.
        harness.wait_until(lambda: self.up_in.check.check() > 0 or self.up_in.ended, SETTLE,
                 "session %d: the first bytes at the device" % number)
        self.down_out = Pump(dev.master, down, "out", "device writer, session %d" % number)
        self.down_in = Pump(client.sock.fileno(), down, "in", "client %d" % number,
                            sock=client.sock)

    def cut(self):
        """After a takeover: every pump ends, and what came is an exact prefix."""
        self.down_out.stop()
        # The server closed this client: its reader gets the last relayed bytes and the end.
        harness.wait_until(lambda: self.down_in.ended or not self.down_in.is_alive(), SETTLE,
                 "session %d: the end of the taken-over client's stream" % self.number)
        self.down_in.stop()
        self.up_out.stop()
        _drain_until_quiet(self.up_in)
        self.up_in.stop()
        return self.figures()

    def finish(self):
        """The last session: stop sending, and everything sent must arrive."""
        self.up_out.stop()
        harness.wait_until(lambda: self.up_in.check.check() >= self.up_out.sent, SETTLE,
                 "session %d: %d bytes at the device" % (self.number, self.up_out.sent))
        self.down_out.stop()
        harness.wait_until(lambda: self.down_in.check.check() >= self.down_out.sent, SETTLE,
                 "session %d: %d bytes at the client" % (self.number, self.down_out.sent))
        time.sleep(0.3)
        up, down = self.figures()
        if up != self.up_out.sent or down != self.down_out.sent:
            raise AssertionError("session %d: sent %d and %d, received %d and %d"
                                 % (self.number, self.up_out.sent, self.down_out.sent, up, down))
        self.up_in.stop()
        self.down_in.stop()
        return up, down

    def figures(self):
        # check() raises on any byte out of place.
        return self.up_in.check.check(), self.down_in.check.check()


def _drain_until_quiet(pump, quiet=0.5):
    last = -1
    deadline = time.monotonic() + SETTLE
    while time.monotonic() < deadline:
        now = pump.check.check()
        if now == last:
            return
        last = now
        time.sleep(quiet)
    raise AssertionError("%s: still receiving %s s after the takeover" % (pump.what, SETTLE))


class Soak(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def test_soak(self):
        dev = self.pty(1)
        pid = stresskit.server_pid(self.server)
        rss_start = stresskit.rss_kb(pid)
        client = self.client()
        client.open()
        number = 1
        session = Session(number, client, dev)
        t0 = time.monotonic()
        moved_up = moved_down = 0
        rss = []
        takeovers = 0
        while time.monotonic() - t0 + TAKEOVER_EVERY <= SOAK_SECONDS:
            time.sleep(TAKEOVER_EVERY)
            newcomer = stresskit.connect()
            try:
                newcomer.expect_first_screen(timeout=SETTLE)
            except AssertionError as e:
                raise AssertionError("takeover %d: %s" % (takeovers + 1, e))
            takeovers += 1
            up, down = session.cut()
            self.assertGreater(up, 0, "session %d moved nothing to the device" % number)
            self.assertGreater(down, 0, "session %d moved nothing to the client" % number)
            moved_up += up
            moved_down += down
            session.client.close()
            rss.append(stresskit.rss_kb(pid))
            newcomer.open()
            number += 1
            session = Session(number, newcomer, dev)
        remaining = SOAK_SECONDS - (time.monotonic() - t0)
        if remaining > 0:
            time.sleep(remaining)
        up, down = session.finish()
        moved_up += up
        moved_down += down
        session.client.leave()
        seconds = time.monotonic() - t0
        rss_end = stresskit.rss_kb(pid)
        # From the end of the second session on, memory must not grow: the first sessions
        # may still fill buffers that are then reused.
        warm = rss[1] if len(rss) > 1 else rss[0] if rss else rss_start
        report("soak", seconds="%.0f" % seconds, sessions=number, takeovers=takeovers,
               client_to_device_bytes=moved_up, device_to_client_bytes=moved_down,
               mib_per_s="%.1f" % ((moved_up + moved_down) / 1048576 / seconds),
               rss_kb_start=rss_start, rss_kb_warm=warm, rss_kb_end=rss_end,
               rss_kb_samples=",".join(str(r) for r in rss))
        self.assertLessEqual(rss_end - warm, RSS_SLACK_KB,
                             "resident memory grew from %d kB to %d kB" % (warm, rss_end))
        # The server still serves as before.
        c = self.client()
        c.command(b"status", stresskit.screens.status())


if __name__ == "__main__":
    harness.main()
