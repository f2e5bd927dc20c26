"""Takeover storm: while a client relays at full speed both ways, 1,000 newcomers connect one
after another; each takes over from the one before and then leaves (in the console, by a
reset), or stays to be taken over in its turn (after opening the relay itself, silent in the
console, or half-way through a line in the console). The server answers every one with exactly
the first screen, drops every client taken over in the console without a byte more, the last
client's relay is intact, and natively the server holds exactly the descriptors and threads it
held before.

The listen queue holds one connection (backlog 1), so a newcomer connects only once the one
before it has been served.

Natively 1,000 newcomers; under wine a tenth (stresskit.SCALE), and there the descriptor and
thread counts are the wine process's own business and are not compared.
"""

import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import Pump, harness, report, scaled, screens

NEWCOMERS = scaled(1000, minimum=20)
TIME_BOUND = 600.0 if stresskit.IS_WINE else 300.0
CHECK = 256 * 1024


class TakeoverStorm(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def test_storm(self):
        dev = self.pty(1)
        pid = stresskit.server_pid(self.server)
        before = stresskit.settle(pid)
        first = self.client()
        first.open()
        stresskit.prove_relay(first, dev, b"first-relay")
        # Full speed both ways: the device pours out a stream and swallows everything.
        device_out = Pump(dev.master, 1, "out", "device writer")
        device_sink = Pump(dev.master, 0, "in", "device sink", check=stresskit.Counter())
        first_out = Pump(first.sock.fileno(), 2, "out", "first client writer", sock=first.sock)
        first_in = Pump(first.sock.fileno(), 1, "in", "first client", sock=first.sock)
        time.sleep(0.5)  # the relay is in full flow

        t0 = time.monotonic()
        previous = first
        kinds = {"console": 0, "reset": 0, "relay": 0, "console_takeover": 0, "half_line_takeover": 0}
        previous_in_console = False
        i = 0
        round_robin = 0
        try:
            while i < NEWCOMERS:
                if time.monotonic() - t0 > TIME_BOUND:
                    self.fail("only %d of %d newcomers served in %s s" % (i, NEWCOMERS, TIME_BOUND))
                c = stresskit.connect()
                try:
                    c.expect_first_screen()
                except AssertionError as e:
                    raise AssertionError("newcomer %d: %s" % (i + 1, e))
                i += 1
                if previous is not None:
                    if previous_in_console:
                        # Dropped without a word, with nothing of the console after what it
                        # had been sent.
                        self.assertEqual(previous.expect_closed(), b"",
                                         "newcomer %d: bytes to the client taken over" % i)
                    elif kinds["relay"] % 25 == 0:
                        # The one taken over is dropped without a word (relay bytes aside).
                        _expect_dropped(previous)
                    previous.close()
                    previous = None
                if i == 1:
                    first_out.stop()
                    first_in.stop()
                    # What the first client got of the device's stream came whole and in order.
                    first_got = first_in.check.check()
                kind = round_robin % 5
                round_robin += 1
                previous_in_console = kind >= 3
                if kind == 0:
                    c.close()
                    kinds["console"] += 1
                elif kind == 1:
                    c.reset_close()
                    kinds["reset"] += 1
                elif kind == 2:
                    c.open()
                    previous = c  # the next newcomer takes over a relay in full flow
                    kinds["relay"] += 1
                elif kind == 3:
                    previous = c  # the next newcomer takes over a client silent in the console
                    kinds["console_takeover"] += 1
                else:
                    c.send(b"spee")
                    c.expect(b"spee", what="echo")
                    previous = c  # and one half-way through a line
                    kinds["half_line_takeover"] += 1
        finally:
            device_out.stop()
            if previous is not None:
                previous.close()
        storm_seconds = time.monotonic() - t0
        device_sink.stop()
        self.assertGreater(first_got, 0, "the first client got nothing from the device")
        stresskit.drain_fd(dev.master)

        # The last client: a relay intact both ways.
        last = self.client()
        last.open()
        last.sock.sendall(stresskit.pattern(7, 0, CHECK))
        got = dev.recv_exact(CHECK, timeout=30.0)
        self.assertEqual(got, stresskit.pattern(7, 0, CHECK), "client to device after the storm")
        dev.write(stresskit.pattern(8, 0, CHECK), timeout=30.0)
        back = last.recv_exact(CHECK, timeout=30.0)
        self.assertEqual(back, stresskit.pattern(8, 0, CHECK), "device to client after the storm")
        last.expect_nothing()
        self.assertEqual(dev.read_quiet(), b"")
        last.leave()
        after = stresskit.settle(pid, want=before)
        report("takeover_storm", newcomers=i, seconds="%.1f" % storm_seconds,
               per_second="%.0f" % (i / storm_seconds), first_client_bytes_in=first_got,
               first_client_bytes_out=first_out.sent, device_bytes_out=device_out.sent,
               device_bytes_in=device_sink.check.count, fds_before=before[0], fds_after=after[0],
               threads_before=before[1], threads_after=after[1], **kinds)
        if not stresskit.IS_WINE:
            self.assertEqual(after[0], before[0], "descriptors before %d, after %d: %s"
                             % (before[0], after[0], stresskit.describe_fds(pid)))
            self.assertEqual(after[1], before[1], "threads before %d, after %d"
                             % (before[1], after[1]))


def _expect_dropped(client):
    """The server has closed a client it replaced: its end of stream (or a reset) comes after
    at most the relay bytes still on their way."""
    client.expect_closed(allow_reset=True)


if __name__ == "__main__":
    harness.main()
