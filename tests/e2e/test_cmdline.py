"""Command line: the usage text, the foreground mode and a start-up that cannot bind."""

import re
import unittest

import harness
import screens


class Usage(unittest.TestCase):
    # Switches are whole, case-sensitive texts; "-i" takes exactly one pathname.
    CASES = [["-D"], ["/d"], ["--d"], ["-i"], ["-i", "a", "b"], ["x"], ["-d-"], ["d"]]

    def test_unrecognised_command_lines_print_usage(self):
        for args in self.CASES:
            with self.subTest(args=args):
                r = harness.run_once(args)
                self.assertEqual(r.stdout, screens.USAGE, r)
                self.assertEqual(r.returncode, 1, r)


class Foreground(harness.ServerTestCase):
    def assert_foreground_output(self, out):
        """The start line, then at most the read errors of clients that left in the console
        (the readiness probe is one)."""
        self.assertTrue(out.startswith(screens.RUNNING), out)
        self.assertRegex(out[len(screens.RUNNING):],
                         re.compile(b"^(" + screens.NO_PORT_READ_LINE + b")*$"))

    def test_debug_mode_announces_itself_and_serves(self):
        s = self.start_server(["-d"])
        self.assert_foreground_output(s.stdout)
        c = self.client()
        c.command(b"status", screens.status())
        c.leave()
        s.stop()
        self.assert_foreground_output(s.stdout)

    def test_further_arguments_are_ignored(self):
        s = self.start_server(["-d", "-i", "x"])
        self.assert_foreground_output(s.stdout)
        self.client()

    def test_port_taken_fails_start_up(self):
        with harness.PortHolder():
            s = harness.Server(["-d"], ready=False, check_port=False)
            s.start()
            self.addCleanup(s.stop)
            status = s.wait_exit(harness.START_TIMEOUT)
            self.assertEqual(s.stdout, screens.RUNNING
                             + screens.init_failed(screens.BIND_FAILED, screens.WSAEADDRINUSE),
                             s.describe())
            self.assertEqual(status, 1, s.describe())
            self.assertEqual(s.crash_report(), [])


if __name__ == "__main__":
    harness.main()
