"""The console: screens, line editing, the commands and their replies, and "open"."""

import termios
import time

import harness
import screens
from screens import COMMANDS, DEL_ECHO, BELL, ERROR, INFO, PROMPT, TITLE, Settings, debug, screen


class ConsoleTestCase(harness.ServerTestCase):
    def setUp(self):
        self.server = self.start_server()


class FirstScreen(ConsoleTestCase):
    def test_first_screen_and_prompt_row(self):
        c = self.client(expect_first_screen=False)
        got = c.expect_first_screen()
        # Title on row 1; every LF before the prompt moves one row down.
        self.assertEqual(got[:-len(PROMPT)].count(b"\n") + 1, screens.PROMPT_ROW)
        self.assertTrue(got.endswith(b"\n" + PROMPT))
        c.expect_nothing()


class LineEditing(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        self.c = self.client()

    def test_each_byte_is_echoed_as_it_comes(self):
        for b in (b"a", b"b", b"\x08", b"\xff", b"\n", b"~", b" ", b"p", b"\x00", b"q"):
            self.c.send(b)
            self.c.expect(b, what="echo of %r" % b)
        self.c.send(b"\r")
        # A NUL byte ends the parameter's text.
        self.c.expect(screen(debug(b"ab\x08\xff\n~", b"p")))

    def test_delete(self):
        self.c.send(b"abc\x7f")
        self.c.expect(b"abc" + DEL_ECHO)
        self.c.send(b"\r")
        self.c.expect(screen(debug(b"ab", b"")))

    def test_delete_on_empty_line_rings_bell(self):
        self.c.send(b"\x7f")
        self.c.expect(BELL)
        self.c.send(b"x\x7f\x7f")
        self.c.expect(b"x" + DEL_ECHO + BELL)
        self.c.send(b"\r")
        self.c.expect(screen(debug(b"", b"")))

    def test_line_limit(self):
        full = b"x" * screens.LINE_MAX
        self.c.send(full)
        self.c.expect(full, what="echo of a full line")
        self.c.send(b"yz")
        self.c.expect(BELL + BELL, what="bells for bytes beyond the limit")
        self.c.send(b"\x7f")
        self.c.expect(DEL_ECHO)
        self.c.send(b"wv")
        self.c.expect(b"w" + BELL)
        self.c.send(b"\r")
        self.c.expect(screen(debug(full[:-1] + b"w", b"")))

    def test_backspace_is_a_plain_byte(self):
        self.c.command(b"ab\x08c", debug(b"ab\x08c", b""))

    def test_empty_line_redraws_with_debug_screen(self):
        # The CR itself is never echoed: the title follows at once.
        self.c.send(b"\r")
        self.c.expect(screen(debug(b"", b"")))
        self.c.expect_nothing()

    def test_client_ending_lines_with_cr_lf(self):
        self.c.send(b"status\r\n")
        self.c.expect(b"status" + screen(screens.status()) + b"\n")
        # The LF starts the next line, so that command is not recognised.
        self.c.send(b"status\r\n")
        self.c.expect(b"status" + screen(debug(b"\nstatus", b"")) + b"\n")

    def test_several_lines_in_one_segment(self):
        self.c.send(b"port 3\rstatus\r")
        self.c.expect(b"port 3" + screen(Settings(port=3).status())
                      + b"status" + screen(Settings(port=3).status()))

    def test_line_split_at_first_space(self):
        cases = [
            (b"help ", COMMANDS),
            (b" status", debug(b"", b"status")),
            (b"foo bar  baz ", debug(b"foo", b"bar  baz ")),
            (b"  ", debug(b"", b" ")),
        ]
        for line, body in cases:
            self.c.command(line, body)

    def test_long_unrecognised_line_is_echoed_in_full(self):
        line = b"z" * 1000 + b" " + b"p" * 22
        self.assertEqual(len(line), screens.LINE_MAX)
        self.c.command(line, debug(b"z" * 1000, b"p" * 22))


class Commands(ConsoleTestCase):
    def test_command_table(self):
        """Each line and its reply screen, in order on one connection; the settings carry over
        from line to line, and a value that is not accepted leaves the setting unchanged."""
        s = Settings()
        same = None
        cases = [
            (b"help", COMMANDS),
            (b"?", COMMANDS),
            (b"Help", debug(b"Help", b"")),
            (b"HELP", debug(b"HELP", b"")),
            (b"status", same),
            (b"status now", same),
            (b"port 3", dict(port=3)),
            (b"port 17", same),
            (b"port 0", same),
            (b"port abc", same),
            (b"port -2", same),
            (b"port 16", dict(port=16)),
            (b"port 3x", dict(port=3)),
            (b"port 5", dict(port=5)),
            (b"port  3", dict(port=3)),
            (b"port +4", dict(port=4)),
            (b"speed 19200", dict(speed=19200)),
            (b"speed 0", same),
            (b"speed -5", same),
            (b"speed abc", same),
            (b"speed 9600 ", dict(speed=9600)),
            (b"speed 115200x", dict(speed=115200)),
            (b"data 7", dict(data=7)),
            (b"data 8 ", same),
            (b"data 9", same),
            (b"data 5", dict(data=5)),
            (b"data 6", dict(data=6)),
            (b"data 8", dict(data=8)),
            (b"parity odd", dict(parity=1)),
            (b"parity none", same),
            (b"parity even", dict(parity=2)),
            (b"parity mark", dict(parity=3)),
            (b"parity space", dict(parity=4)),
            (b"parity no", dict(parity=0)),
            (b"parity 1", dict(parity=1)),
            (b"parity 2", dict(parity=2)),
            (b"parity 0", dict(parity=0)),
            (b"parity ODD", same),
            (b"parity 3", same),
            (b"stop 2", dict(stop=2)),
            (b"stop 1", dict(stop=0)),
            (b"stop 1.5", dict(stop=1)),
            (b"stop two", dict(stop=2)),
            (b"stop one5", dict(stop=1)),
            (b"stop one", dict(stop=0)),
            (b"stop 1.50", same),
            (b"autoclose 0", dict(autoclose=0)),
            (b"autoclose yes", dict(autoclose=1)),
            (b"autoclose false", dict(autoclose=0)),
            (b"autoclose maybe", same),
            (b"autoclose true", dict(autoclose=1)),
            (b"autoclose no", dict(autoclose=0)),
            (b"autoclose 1", dict(autoclose=1)),
            (b"close", INFO),
            (b"close", INFO),
            (b"status", same),
        ]
        c = self.client()
        for line, reply in cases:
            if reply is None or isinstance(reply, dict):
                reply = s.update(**(reply or {})).status()
            c.command(line, reply)

    def test_copyright_notice_shape(self):
        c = self.client()
        c.send(b"copyright\r")
        c.expect(b"copyright" + TITLE)
        body = c.read_until(b"\n" + PROMPT)[:-len(PROMPT)]
        self.assertEqual(screens.check_body_layout(body), [], body)
        self.assertEqual(body, screens.COPYRIGHT)
        c.expect_nothing()

    def test_numbers_beyond_32_bits_are_clamped(self):
        c = self.client()
        c.command(b"speed 99999999999", Settings(speed=screens.INT_MAX).status())
        c.command(b"speed -99999999999", Settings(speed=screens.INT_MAX).status())
        c.command(b"port 99999999999", Settings(speed=screens.INT_MAX).status())
        c.command(b"status", Settings(speed=screens.INT_MAX).status())


class Open(ConsoleTestCase):
    def test_open_enters_relay_with_rest_of_segment_first(self):
        dev = self.pty(3)
        c = self.client()
        c.command(b"port 3", Settings(port=3).status())
        c.send(b"open\rFIRST")
        c.expect(b"open" + TITLE + screens.OPENED, what="reply to open")
        c.expect_nothing(what="no prompt and no echo after a successful open")
        c.send(b"MARK")
        self.assertEqual(dev.read_until(b"MARK"), b"FIRSTMARK")
        self.assertEqual(dev.speed(), 9600)

    def test_open_applies_the_settings(self):
        dev = self.pty(3)
        c = self.client()
        s = Settings()
        for line, change in [(b"port 3", dict(port=3)), (b"speed 19200", dict(speed=19200)),
                             (b"stop 2", dict(stop=2)), (b"parity odd", dict(parity=1))]:
            c.command(line, s.update(**change).status())
        c.open()
        c.send(b"x")
        dev.read_until(b"x")
        attrs = dev.tcgetattr()
        self.assertEqual(dev.speed(), 19200)
        # The pty keeps the stop bits and the odd-parity bit (it clears PARENB and forces CS8).
        self.assertTrue(attrs[2] & termios.CSTOPB)
        self.assertTrue(attrs[2] & termios.PARODD)
        self.assertFalse(attrs[3] & (termios.ECHO | termios.ICANON))

    def test_failed_open_stays_in_console(self):
        c = self.client()
        c.command(b"port 4", Settings(port=4).status())
        # No device behind COM4: the bytes after the CR are typed input.
        c.send(b"open\rab")
        c.expect(b"open" + screen(ERROR) + b"ab")
        c.send(b"\r")
        c.expect(screen(debug(b"ab", b"")))
        c.command(b"status", Settings(port=4).status())

    def test_open_with_number_sets_port_beyond_16(self):
        c = self.client()
        c.command(b"open 17", ERROR)
        c.command(b"status", Settings(port=17).status())

    def test_open_with_number_opens_that_port(self):
        dev = self.pty(17)
        c = self.client()
        c.open(b"open 17")
        c.send(b"to-com17")
        self.assertEqual(dev.read_until(b"to-com17"), b"to-com17")


class Robustness(ConsoleTestCase):
    @harness.measures_time
    def test_reset_in_console_frees_server_quickly(self):
        c = self.client()
        c.reset_close()
        t = time.monotonic()
        nxt = self.client(expect_first_screen=False)
        nxt.expect_first_screen(timeout=1.0)
        self.assertLess(time.monotonic() - t, 1.0)
        nxt.command(b"status", screens.status())

    @harness.measures_cpu
    def test_silent_client_costs_no_cpu(self):
        c = self.client()
        who = []
        used = harness.cpu_rate(self.server, 2.0, detail=who) * 2.0
        # A console waiting for its client must sleep, not poll. Under wine the sample covers
        # the wine server and drivers too, which tick a little on their own.
        limit = 0.25 if harness.IS_WINE else 0.1
        self.assertLess(used, limit, "%.2f s of CPU in 2 s with a silent client (%s)" % (used, who[0]))
        c.command(b"status", screens.status())


if __name__ == "__main__":
    harness.main()
