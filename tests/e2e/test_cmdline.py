"""Command line: the usage text, the exit statuses of "-i" and "-r", the foreground mode and a
start-up that cannot bind."""

import os
import re
import shutil
import tempfile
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


@unittest.skipIf(harness.IS_WINE, "a private unit directory: native target only "
                 "(test_wine_service.py has the same under wine's service manager)")
class InstallAndRemoveStatus(unittest.TestCase):
    """ "-i" and "-r" exit with 0 exactly when the entry was created or deleted, so that a script
    can tell; their lines stay as they are."""

    STEPS = [
        (["-r"], b"Couldn't open ttyhub service\n", 1),
        (["-i", "/opt/x/ttyhub"], b"Created service 'ttyhub', binary path /opt/x/ttyhub\n"
         b"You should now start the service using the service manager.\n", 0),
        (["-i", "/opt/x/ttyhub"], b"CreateService failed\n", 1),
        (["-r", "extra"], b"Deleted service 'ttyhub'\n", 0),
        # systemd runs only an absolute path.
        (["-i", "./ttyhub"], b"CreateService failed\n", 1),
        (["-r"], b"Couldn't open ttyhub service\n", 1),
    ]

    def test_status_follows_the_outcome(self):
        harness.require_exe()
        unit_dir = tempfile.mkdtemp(prefix="ttyhub-units-")
        self.addCleanup(shutil.rmtree, unit_dir, True)
        for args, out, status in self.STEPS:
            with self.subTest(args=args):
                r = harness.run_once(args, env={"TTYHUB_UNIT_DIR": unit_dir})
                self.assertEqual((r.stdout, r.returncode), (out, status), r)
        self.assertEqual(os.listdir(unit_dir), ["multi-user.target.wants"])
        # A service manager that cannot be opened fails both.
        for args in (["-i", "/opt/x/ttyhub"], ["-r"]):
            with self.subTest(args=args, unit_dir="missing"):
                r = harness.run_once(args, env={"TTYHUB_UNIT_DIR": os.path.join(unit_dir, "no")})
                self.assertEqual(r.returncode, 1, r)


class Foreground(harness.ServerTestCase):
    def assert_foreground_output(self, out):
        """The start line, then at most the read errors of clients that left in the console
        (the readiness probe is one)."""
        self.assertTrue(out.startswith(screens.RUNNING), out)
        self.assertRegex(out[len(screens.RUNNING):],
                         re.compile(b"^(" + screens.NO_PORT_READ_LINE + b")*$"))

    def assert_started_in_the_foreground(self, s):
        """The start line is queued before the server serves, but written by a thread of its
        own whenever that runs: it is waited for (bounded), not looked for at once."""
        s.wait_stdout(screens.RUNNING)
        self.assert_foreground_output(s.stdout)

    def test_debug_mode_announces_itself_and_serves(self):
        s = self.start_server(["-d"])
        self.assert_started_in_the_foreground(s)
        c = self.client()
        c.command(b"status", screens.status())
        c.leave()
        s.stop()
        self.assert_foreground_output(s.stdout)

    def test_further_arguments_are_ignored(self):
        s = self.start_server(["-d", "-i", "x"])
        self.assert_started_in_the_foreground(s)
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
