"""The RFC 2217 listener at start, and under a client that floods it with line changes, and the speed it
answers: the audit trail tells a flood in a few lines (each setting at most once a second, with
how many changes a line stands for, and what was held at the link's end), and a speed reply says
what the device runs at, read back from it, also where the driver takes another speed than the
one asked for.

A pty stands for the device (COM3); every wait is bounded."""

import re
import struct
import threading
import time
import unittest

import harness
import rfc2217_support as r2

COM = 3
# A change line, and the count a line that stands for more than one change gives.
CHANGE = re.compile(r"ttyhub: client \S+ set COM%d (.*?)(?: \(last of (\d+) changes\))?\r?\n" % COM)


def set_baudrate(speed):
    return r2.sb(1, struct.pack(">I", speed))


def baudrate_reply(speed):
    return r2.sb(101, struct.pack(">I", speed))


class TrailCase(r2.Rfc2217TestCase):
    def changes(self, text):
        """The change lines of the trail that start with `text`: (change, changes it stands for)."""
        return [(m.group(1), int(m.group(2) or 1)) for m in CHANGE.finditer(self.trail())
                if m.group(1).startswith(text)]


class Start(TrailCase):
    def test_the_trail_names_the_listener_before_any_client(self):
        # Written before the first accept (the harness's readiness probe comes after it).
        line = "ttyhub: RFC 2217 port %d for COM%d: console's line, takeover" % (r2.RFC2217_PORT, COM)
        self.wait_trail(re.escape(line))
        self.assertRegex(self.trail(), r"\A" + re.escape(line) + r"\r?\n")


class Flood(TrailCase):
    def flood(self, w, commands, reply_size, batch=400):
        """Sends the commands in batches, each batch's replies read while the next is sent;
        returns the seconds it took."""
        started = time.monotonic()
        for at in range(0, len(commands), batch):
            part = commands[at:at + batch]
            sender = threading.Thread(target=w.send, args=(b"".join(part),), daemon=True)
            sender.start()
            w.recv_exact(reply_size * len(part), timeout=60)
            sender.join(10)
        return time.monotonic() - started

    def assert_told_in_a_few_lines(self, text, count, seconds, last):
        lines = self.changes(text)
        # At most one line a second for the setting, the first at once and one at the end.
        self.assertLessEqual(len(lines), seconds + 3, lines[:20])
        self.assertEqual(sum(n for _, n in lines), count, lines)
        self.assertEqual(lines[-1][0], last, lines)
        self.assertNotIn("lines dropped", self.trail())

    def test_a_flood_of_speed_changes_is_told_in_a_few_lines(self):
        w = self.agreed_wire()
        n = 4000
        speeds = [19200 if i % 2 == 0 else 9600 for i in range(n)]
        seconds = self.flood(w, [set_baudrate(s) for s in speeds], len(baudrate_reply(9600)))
        self.assertEqual(self.dev.speed(), speeds[-1])
        # The first change is told at once, while the link runs.
        self.wait_trail(r"set COM3 speed 19200\r?\n")
        w.leave()
        self.wait_trail(r"COM3 closed: RFC 2217 link ended")
        self.assert_told_in_a_few_lines("speed ", n, seconds, "speed %d" % speeds[-1])
        # What was held is told before the link's end.
        self.assertLess(self.trail().rindex("set COM3 speed"), self.trail().index("COM3 closed"))

    def test_a_flood_of_purges_is_told_in_a_few_lines(self):
        w = self.agreed_wire()
        n = 4000
        kinds = [1 + i % 3 for i in range(n)]
        seconds = self.flood(w, [r2.sb(12, bytes([k])) for k in kinds], len(r2.sb(112, b"\x01")))
        w.leave()
        self.wait_trail(r"COM3 closed: RFC 2217 link ended")
        names = {1: "purge receive buffer", 2: "purge transmit buffer", 3: "purge both buffers"}
        self.assert_told_in_a_few_lines("purge ", n, seconds, names[kinds[-1]])

    def test_a_change_held_back_is_told_within_about_a_second(self):
        # A second change of the speed right after the first is held; it is told once its
        # second is over, while the link still runs.
        w = self.agreed_wire()
        for speed in (19200, 57600):
            w.send(set_baudrate(speed))
            w.expect(baudrate_reply(speed))
        self.wait_trail(r"set COM3 speed 19200\r?\n")
        self.wait_trail(r"set COM3 speed 57600\r?\n", timeout=3)
        self.assertEqual(self.changes("speed "), [("speed 19200", 1), ("speed 57600", 1)])

    def test_the_same_speed_again_writes_no_line(self):
        w = self.agreed_wire()
        w.send(b"".join(set_baudrate(19200) for _ in range(200)))
        w.expect(baudrate_reply(19200) * 200)
        w.leave()
        self.wait_trail(r"COM3 closed: RFC 2217 link ended")
        self.assertEqual(self.changes("speed "), [("speed 19200", 1)])


class SpeedReply(TrailCase):
    # Speeds a driver may not take as they are. Natively a pty takes every one of them.
    SPEEDS = [1, 12345, 65280, 4000001, 2147483647]

    def test_the_speed_reply_is_what_the_device_runs_at(self):
        w = self.agreed_wire()
        for speed in self.SPEEDS + [19200]:
            with self.subTest(speed=speed):
                w.send(set_baudrate(speed))
                reply = w.read_until(b"\xff\xf0")  # none of these speeds ends in 0xF0 after 0xFF
                runs_at = self.dev.speed()
                self.assertEqual(reply, baudrate_reply(runs_at), "asked %d, the line runs at %d" % (speed, runs_at))
                if not harness.IS_WINE:
                    self.assertEqual(runs_at, speed)
                # Asked for again, it is answered alike.
                w.send(r2.sb(1, struct.pack(">I", 0)))
                w.expect(baudrate_reply(runs_at))


if __name__ == "__main__":
    harness.main()
