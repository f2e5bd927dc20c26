"""Device loss and return: the serial device vanishes during the relay (its pty master
closes). The link ends without help from the client, the server does not spin, and once a new
device appears at the same COM mapping the next client's "open" works.

The same cases natively and under wine (fewer rounds there). Under wine a read on a vanished
pty fails again and again after pending, which a relay that only reports it would spin on: the
CPU figure after the loss covers that.
"""

import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import Pump, harness, report, scaled, screens

ROUNDS = scaled(5, minimum=2) if not stresskit.IS_WINE else 2
END_TIMEOUT = 10.0 if stresskit.IS_WINE else 5.0
# CPU the server may use in the seconds after a loss, when nothing is connected any more.
QUIET_SECONDS = 2.0
QUIET_CPU = 0.4 if stresskit.IS_WINE else 0.1


@harness.measures_cpu
class DeviceLoss(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()

    def _lose(self, client, dev, flowing):
        writer = None
        if flowing:
            # Both ways at full speed, and the client goes on sending while the device goes.
            writer = Pump(client.sock.fileno(), 11, "out", "client writer", sock=client.sock)
            device_writer = Pump(dev.master, 12, "out", "device writer")
            time.sleep(0.3)
            device_writer.stop()
        t0 = time.monotonic()
        dev.close_master()
        try:
            client.expect_closed(timeout=END_TIMEOUT, allow_reset=True)
        except AssertionError as e:
            raise AssertionError("the link did not end when the device vanished: %s" % e)
        ended_after = time.monotonic() - t0
        if writer is not None:
            writer.stop()
        before = stresskit.cpu_mark(self.server)
        time.sleep(QUIET_SECONDS)
        used = stresskit.cpu_since(self.server, before)
        self.assertLess(used, QUIET_CPU, "%.2f s of CPU in the %s s after the device vanished"
                        % (used, QUIET_SECONDS))
        return ended_after, used

    def _new_device(self, old):
        old.close()  # unmaps COM1 and lets go of the dead pty
        return self.pty(1)

    def test_loss_while_idle_and_return(self):
        dev = self.pty(1)
        figures = []
        for r in range(ROUNDS):
            c = self.client()
            c.open()
            stresskit.prove_relay(c, dev, b"round %d" % r)
            figures.append(self._lose(c, dev, flowing=False))
            dev = self._new_device(dev)
            # With autoclose on, the dead device was released: the console shows it closed
            # and "open" takes the new one.
            c = self.client()
            c.command(b"status", screens.status())
            c.open()
            stresskit.prove_relay(c, dev, b"back %d" % r)
            dev.write(b"from the new device %d" % r)
            c.read_until(b"from the new device %d" % r)
            c.leave()
        report("device_loss_idle", rounds=ROUNDS,
               link_end_ms=",".join("%.0f" % (f[0] * 1000) for f in figures),
               cpu_after_loss_s=",".join("%.2f" % f[1] for f in figures))

    def test_loss_while_flowing(self):
        dev = self.pty(1)
        c = self.client()
        c.open()
        stresskit.prove_relay(c, dev, b"flowing")
        ended, used = self._lose(c, dev, flowing=True)
        dev = self._new_device(dev)
        c = self.client()
        c.open()
        stresskit.prove_relay(c, dev, b"flowing again")
        report("device_loss_flowing", link_end_ms="%.0f" % (ended * 1000), cpu_after_loss_s="%.2f" % used)

    def test_loss_with_autoclose_off(self):
        # The dead device is of no use any more: it is closed although autoclose is off, and
        # the next "open" takes the new device, round after round.
        dev = self.pty(1)
        c = self.client()
        c.command(b"autoclose 0", screens.status(autoclose=0))
        for r in range(ROUNDS):
            c.open()
            stresskit.prove_relay(c, dev, b"held %d" % r)
            self._lose(c, dev, flowing=r % 2 == 1)
            dev = self._new_device(dev)
            c = self.client()
            c.command(b"status", screens.status(autoclose=0))
        c.open()
        stresskit.prove_relay(c, dev, b"new device")
        dev.write(b"and back")
        c.read_until(b"and back")


if __name__ == "__main__":
    harness.main()
