"""Black-box harness for the ttyhub end-to-end tests: the test case base, and in one namespace
the names of its parts, which the suites use as harness.NAME.

Its parts, by concern:
- target.py: which target runs where, its time budgets, wait_until, the run directory and its
  COM links;
- port_lock.py: the shared lock on TCP port 9600, and whether the port is free;
- wine_run.py: the run's wine prefix and session;
- server.py: the server under test as a process: started and ready, its output read and
  scanned for crash reports, ended by its PID; its sockets and its CPU use;
- clients.py: TCP clients with bounded reads and the console conversations;
- ptys.py: pseudo-terminals as serial devices mapped as COM ports, and UUCP lock files.
suite_policy.py (imported here) says what a skip means and which tests a run takes.

Every wait is bounded: a stuck server fails the test and never hangs the run.
"""

import unittest

import screens  # noqa: F401  (harness.screens)
import suite_policy  # noqa: F401  (skips under CI; the measured tests' own pass)
from clients import Client, connect, describe_mismatch  # noqa: F401
from port_lock import (LOCK_PATH, LOCK_WAIT, PortHolder, hold_port_lock,  # noqa: F401
                       lock_held_by_ancestor, port_9600_free, require_port_free)
from ptys import (Pty, device_identity, lock_file_of, remove_leftover_lock_file,  # noqa: F401
                  remove_lock_files_of)
from server import (CRASH_PATTERNS, OutputReader, Result, Server, cpu_breakdown,  # noqa: F401
                    cpu_of, cpu_rate, cpu_used, crash_report, run_once, server_sockets,
                    target_env)
from suite_policy import measures_cpu, measures_time  # noqa: F401
from target import (EXE, HERE, HOST, IO_TIMEOUT, IS_WINE, PORT, QUIET, REPO,  # noqa: F401
                    RUN_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, TARGET, HarnessError, ReadTimeout,
                    com_link, command, normalise, ports_dir, require_exe, run_root, wait_until,
                    wineprefix)
from wine_run import fresh_wine_session, wine_session  # noqa: F401


# ---- test case base ---------------------------------------------------------------------

class ServerTestCase(unittest.TestCase):
    """Helpers that tie servers, clients and ptys to the test's clean-up."""

    def start_server(self, args=("-d",), **kw):
        # A test marked measures_cpu (under wine the CPU of the whole prefix) starts from a
        # fresh wine session (fresh_wine_session).
        if IS_WINE and getattr(getattr(self, self._testMethodName, None), "measures_cpu", False):
            fresh_wine_session()
        s = Server(args, **kw)
        s.start()
        self.addCleanup(self._stop_server, s)
        return s

    def _stop_server(self, s):
        s.stop()
        s.assert_clean()

    def client(self, expect_first_screen=True, timeout=IO_TIMEOUT):
        c = Client(timeout=timeout)
        self.addCleanup(c.close)
        if expect_first_screen:
            c.expect_first_screen(timeout)
        return c

    def pty(self, com=None):
        p = Pty(com)
        self.addCleanup(p.close)
        return p


def main():
    """Run the calling test module; exits non-zero on any failure."""
    unittest.main(module="__main__", verbosity=2)
