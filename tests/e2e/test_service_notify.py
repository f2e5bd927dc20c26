"""Service mode under systemd's notify protocol, natively (TTYHUB_TARGET=native).

The test binds the datagram socket that NOTIFY_SOCKET names, as systemd would, reads the reports
and sends SIGTERM as the stop. Every test stops any service it started; a leftover process is
ended by its own PID. Every wait is bounded.
"""

import os
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import tempfile
import time
import unittest

import harness
import screens
from service_support import (
    stop_reading_while_the_device_streams,
    serve_a_session,
    stall_a_write,
    hold_with_a_newcomer,
    when_the_stop_came,
    IS_WINE,
    DISPATCHER_FAILED,
    STATUS_FAILED,
    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
    EADDRINUSE,
    STOP_BOUND,
    EXIT_BOUND,
    CONSOLE_STOP_BOUND,
    service_env,
)


class NotifySocket:
    """The datagram socket systemd offers a Type=notify service, bound by the test.

    Each datagram is kept with the PID the kernel vouches for (SO_PASSCRED), which systemd
    checks against the service's main PID."""

    def __init__(self, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.dir = None
        if abstract:
            name = "ttyhub-e2e-%d-%s" % (os.getpid(), secrets.token_hex(6))
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.dir = tempfile.mkdtemp(prefix="ttyhub-notify-")
            self.address = os.path.join(self.dir, "notify")
            self.sock.bind(self.address)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.messages = []  # (pid, text)
        self.taken = 0

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.dir is not None:
            shutil.rmtree(self.dir, True)
            self.dir = None

    def env(self):
        return {"NOTIFY_SOCKET": self.address}

    def _receive(self, timeout):
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return False
        data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        pid = None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iii", payload[:12])[0]
        self.messages.append((pid, data.decode("latin-1")))
        return True

    def wait_for(self, line, timeout=harness.START_TIMEOUT):
        """The next datagram holding `line` (a whole KEY=value line or a KEY= prefix)."""
        deadline = time.monotonic() + timeout
        while True:
            while self.taken < len(self.messages):
                text = self.messages[self.taken][1]
                self.taken += 1
                if any(l == line or (line.endswith("=") and l.startswith(line))
                       for l in text.split("\n")):
                    return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no notify datagram with %r within %s s; got %r"
                                     % (line, timeout, self.texts()))
            self._receive(left)

    def drain(self, quiet=0.2):
        while self._receive(quiet):
            pass

    def texts(self):
        return [t for _, t in self.messages]

    def lines(self):
        return [l for t in self.texts() for l in t.split("\n") if l]


@unittest.skipIf(IS_WINE, "the notify protocol: native target only")
class NotifyService(harness.ServerTestCase):
    """No argument, with NOTIFY_SOCKET: the service under (a stand-in for) systemd."""

    def notify(self, abstract=False):
        n = NotifySocket(abstract)
        self.addCleanup(n.close)
        return n

    def start_service(self, notify, ready=True, check_port=True):
        s = harness.Server([], env=service_env(notify.env()), ready=False, check_port=check_port)
        s.start()
        self.addCleanup(s.stop)
        if ready:
            notify.wait_for("READY=1")
            s.wait_ready()
        return s

    def stop_service(self, s, notify):
        """SIGTERM, as systemd stops a service: stop-pending at once, then exit status 0."""
        t0 = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1", timeout=STOP_BOUND)
        status = s.wait_exit(max(0.5, EXIT_BOUND - (time.monotonic() - t0)))
        self.assertEqual(status, 0, s.describe())
        self.assertEqual(s.crash_report(), [])
        self.assertTrue(harness.wait_until(harness.port_9600_free, 1.0, "port 9600 free"))
        return status

    def assert_from(self, notify, s):
        self.assertEqual({pid for pid, _ in notify.messages}, {s.pid},
                         "every datagram comes from the service's main process")

    def assert_quiet_output(self, s):
        # Standard output holds at most the read errors of clients that left in the console
        # (the readiness probe is one); the debugger channel holds only the audit trail, with
        # the stop once. (The control handler's thread writes it: it may come before the last
        # lines of a link that had just ended.)
        self.assertRegex(s.stdout, re.compile(b"^(" + screens.NO_PORT_READ_LINE + b")*$"))
        self.assertEqual(screens.without_audit(s.stderr), b"")
        self.assertEqual(screens.audit_lines(s.stderr).count(screens.AUDIT_STOP), 1, s.stderr)

    def test_without_notify_socket_the_dispatcher_fails(self):
        # As from a Windows command prompt: the debugger line, exit 0, nothing on stdout.
        env = service_env()
        r = harness.run_once([], env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, b"", r)
        self.assertEqual(r.stderr, DISPATCHER_FAILED, r)

    @harness.measures_time
    def test_a_notify_socket_nobody_listens_on_fails_the_same_way(self):
        gone = tempfile.mkdtemp(prefix="ttyhub-notify-")
        self.addCleanup(shutil.rmtree, gone, True)
        for address in (os.path.join(gone, "nothing"), "@ttyhub-nobody-%s" % secrets.token_hex(6),
                        "relative/path"):
            with self.subTest(address=address):
                t0 = time.monotonic()
                r = harness.run_once([], env=service_env({"NOTIFY_SOCKET": address}))
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.stdout, b"", r)
                self.assertEqual(r.stderr, DISPATCHER_FAILED, r)
                self.assertLess(time.monotonic() - t0, EXIT_BOUND)
        self.assertTrue(harness.port_9600_free())

    def test_ready_serves_relays_and_stops_on_sigterm(self):
        notify = self.notify()
        s = self.start_service(notify)
        ready = [t for t in notify.texts() if "READY=1" in t.split("\n")][0]
        self.assertRegex(ready, r"(?m)^STATUS=.*\b9600\b", "the running status names the port")
        serve_a_session(self)
        self.stop_service(s, notify)
        notify.drain()
        self.assert_from(notify, s)
        lines = notify.lines()
        self.assertEqual(lines.count("READY=1"), 1, lines)
        self.assertLess(lines.index("READY=1"), lines.index("STOPPING=1"), lines)
        self.assertFalse([l for l in lines if l.startswith("ERRNO=")], lines)
        self.assert_quiet_output(s)

    def test_abstract_notify_socket(self):
        notify = self.notify(abstract=True)
        s = self.start_service(notify)
        self.client().leave()
        self.stop_service(s, notify)
        self.assert_from(notify, s)
        self.assert_quiet_output(s)

    def test_port_taken_reports_the_failed_start(self):
        notify = self.notify()
        with harness.PortHolder():
            s = self.start_service(notify, ready=False, check_port=False)
            text = notify.wait_for("ERRNO=")
            status = s.wait_exit(harness.START_TIMEOUT)
        # systemd judges the exit status: the start-up step, so that the unit fails with
        # result 'exit-code'.
        self.assertEqual(status, screens.BIND_FAILED, s.describe())
        self.assertEqual(s.crash_report(), [])
        notify.drain()
        self.assert_from(notify, s)
        lines = text.split("\n")
        # ERRNO= takes only an errno (systemd refuses 10048): the one behind WSAEADDRINUSE.
        self.assertIn("ERRNO=%d" % EADDRINUSE, lines)
        status_lines = [l for l in lines if l.startswith("STATUS=")]
        self.assertEqual(len(status_lines), 1, text)
        # Both exit codes: the start-up step (10, the bind) and the system error.
        self.assertRegex(status_lines[0], r"\b%d\b" % screens.BIND_FAILED)
        self.assertRegex(status_lines[0], r"\b%d\b" % screens.WSAEADDRINUSE)
        self.assertNotIn("READY=1", notify.lines())
        self.assertEqual(s.stdout, b"")
        self.assertEqual(s.stderr, b"")

    def test_sigterm_during_start_up_still_stops_cleanly(self):
        notify = self.notify()
        s = self.start_service(notify, ready=False)
        # The dispatcher's first datagram comes after it has blocked SIGTERM; the stop that
        # arrives before the service reports running waits for that report.
        notify.wait_for("STATUS=")
        s.proc.send_signal(signal.SIGTERM)
        notify.wait_for("READY=1")
        notify.wait_for("STOPPING=1", timeout=STOP_BOUND)
        self.assertEqual(s.wait_exit(EXIT_BOUND), 0, s.describe())
        self.assertEqual(s.crash_report(), [])
        self.assertTrue(harness.wait_until(harness.port_9600_free, 1.0, "port 9600 free"))

    @harness.measures_time
    def test_stop_gives_up_a_stalled_device_write(self):
        notify = self.notify()
        s = self.start_service(notify)
        stall_a_write(self, self.pty(1))
        t0 = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(EXIT_BOUND), 0, s.describe())
        took = time.monotonic() - t0
        self.assertLess(took, STOP_BOUND, "a stalled device write held the stop")
        self.assertIn(b"Eeek! WriteFile: wrote 0 of 1000\n", s.stdout)
        print("stop with a stalled write: %.2f s" % took)

    @harness.measures_time
    def test_stop_with_a_client_that_stopped_reading(self):
        # The service's send to a client that has stopped reading while the device streams is
        # cancelled by the stop: the service ends within a second of SIGTERM.
        notify = self.notify()
        s = self.start_service(notify)
        c, stream = stop_reading_while_the_device_streams(self, self.pty(1))
        t0 = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(EXIT_BOUND), 0, s.describe())
        took = time.monotonic() - t0
        stream.stop()
        print("stop with a client that stopped reading: %.3f s" % took)
        self.assertLess(took, CONSOLE_STOP_BOUND, "a send to a client that stopped reading held the stop")
        c.expect_closed(timeout=harness.IO_TIMEOUT, allow_reset=True)
        self.assertEqual(s.crash_report(), [])

    @harness.measures_time
    def test_stop_with_a_client_silent_in_the_console(self):
        # A client that sits silent in the console does not hold the stop: the service ends
        # within a second of SIGTERM and the client sees its connection end.
        notify = self.notify()
        s = self.start_service(notify)
        c = self.client()
        t0 = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(CONSOLE_STOP_BOUND), 0, s.describe())
        self.assertLess(time.monotonic() - t0, CONSOLE_STOP_BOUND)
        c.expect_closed(timeout=CONSOLE_STOP_BOUND)
        notify.drain()
        self.assertIn("STOPPING=1", notify.lines())
        self.assertEqual(s.crash_report(), [])
        self.assertTrue(harness.wait_until(harness.port_9600_free, 1.0, "port 9600 free"))

    def test_stop_beats_a_newcomer_for_a_client_in_the_console(self):
        # A stop and a newcomer for the client in the console come at the same moment: the
        # stop wins, and the newcomer is never served. The service is held by the takeover of
        # a client whose device write has stalled; meanwhile the next client is accepted, a
        # newcomer waits behind it, and the stop is delivered (stop-pending is reported just
        # before the handler raises the stop).
        notify = self.notify()
        s = self.start_service(notify)
        a, b, began = hold_with_a_newcomer(self, self.pty(1))
        s.proc.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1", timeout=STOP_BOUND)
        when = when_the_stop_came(a, b, began)
        self.assertEqual(s.wait_exit(EXIT_BOUND), 0, s.describe())
        self.assertIn(a.expect_closed(allow_reset=True), (b"", screens.FIRST_SCREEN), when)
        self.assertEqual(b.expect_closed(allow_reset=True), b"", "the newcomer was served: " + when)
        self.assertEqual(s.crash_report(), [])
        self.assertTrue(harness.wait_until(harness.port_9600_free, 1.0, "port 9600 free"))
        print("stop with a newcomer: " + when)

    def test_lost_notify_socket_fails_the_reports_not_the_stop(self):
        notify = self.notify()
        s = self.start_service(notify)
        notify.close()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(EXIT_BOUND), 0, s.describe())
        self.assertEqual(s.crash_report(), [])
        # The stop-pending report and the handler's last report fail; the stopped report's
        # result is not examined. Beside them, the audit trail.
        self.assertEqual(screens.without_audit(s.stderr),
                         STATUS_FAILED % ERROR_FAILED_SERVICE_CONTROLLER_CONNECT * 2)
        self.assertTrue(harness.wait_until(harness.port_9600_free, 1.0, "port 9600 free"))


if __name__ == "__main__":
    harness.main()
