"""Service hosting and installation under wine's service control manager (TTYHUB_TARGET=wine).

The service manager is wine's own (services.exe of the harness's private prefix): "-i" and "-r"
change its database, `wine net start` and `wine sc stop` start and stop the copy of ttyhub.exe
that the test put into the prefix's drive C:. Every test removes the service entry it made and
stops any service it started (through the service manager; a leftover process is ended by its own
PID, and only one that runs the test's own copy of ttyhub.exe). Every wait is bounded.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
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
    CREATE_FAILED,
    OPEN_FAILED,
    DELETED,
    DISPLAY_NAME,
    created,
    STOP_BOUND,
    CONSOLE_STOP_BOUND,
)

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\ttyhub"
COPY_DIRS = ("ttyhub-svc-test", "ttyhub svc test")  # under drive_c, ours alone

SVCCTL_SOURCE = r"""
/* svcctl: what wine's sc cannot do. "svcctl control NAME CODE" sends any control code and
   prints the status that comes back; "svcctl query NAME" prints the current status;
   "svcctl stop-on-line NAME" opens the service, prints "ready", and sends the stop control
   when a line comes on its input (without the start of a program in between).
   Output: "state=S exit=E specific=X" or "error=E". Built by test_service.py. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    SC_HANDLE manager, service;
    SERVICE_STATUS status;
    if (argc < 3) return 2;
    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (!manager) { printf("error=%lu\n", GetLastError()); return 1; }
    service = OpenServiceA(manager, argv[2], SERVICE_QUERY_STATUS | SERVICE_INTERROGATE
                           | SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP);
    if (!service) { printf("error=%lu\n", GetLastError()); return 1; }
    if (!strcmp(argv[1], "stop-on-line")) {
        char line[16];
        printf("ready\n");
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin)) return 2;
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            printf("error=%lu\n", GetLastError());
            return 1;
        }
    } else if (!strcmp(argv[1], "control") && argc == 4) {
        if (!ControlService(service, strtoul(argv[3], NULL, 0), &status)) {
            printf("error=%lu\n", GetLastError());
            return 1;
        }
    } else if (!strcmp(argv[1], "query")) {
        if (!QueryServiceStatus(service, &status)) {
            printf("error=%lu\n", GetLastError());
            return 1;
        }
    } else {
        return 2;
    }
    printf("state=%lu exit=%lu specific=%lu\n", status.dwCurrentState, status.dwWin32ExitCode,
           status.dwServiceSpecificExitCode);
    return 0;
}
"""

_svcctl = None


def svcctl_exe():
    """The helper, built once per run with the mingw compiler; None without one."""
    global _svcctl
    if _svcctl is None:
        compiler = shutil.which("x86_64-w64-mingw32-gcc")
        if compiler is None:
            _svcctl = ""
        else:
            src = os.path.join(harness.run_root(), "svcctl.c")
            exe = os.path.join(harness.run_root(), "svcctl.exe")
            with open(src, "w") as f:
                f.write(SVCCTL_SOURCE)
            subprocess.run([compiler, "-O", "-o", exe, src, "-ladvapi32"], check=True,
                           timeout=120, capture_output=True)
            _svcctl = exe
    return _svcctl or None


def wine_run(session, args, timeout=60):
    """A wine program in the session's prefix: its status and its standard output."""
    p = subprocess.run([harness.wineprefix.WINE] + list(args), env=session.env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return p.returncode, harness.normalise(p.stdout).decode("latin-1")


def registry_entry(session):
    """The values of the service key as {name: (type, value)}, or None without the key."""
    rc, out = wine_run(session, ["reg", "query", SERVICE_KEY])
    if rc != 0:
        return None
    return {m.group(1): (m.group(2), m.group(3)) for m in re.finditer(
        r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", out, re.M)}


def sc_query(session):
    """(STATE name, WIN32_EXIT_CODE, the whole text) of `wine sc query ttyhub`, or None."""
    rc, out = wine_run(session, ["sc", "query", "ttyhub"])
    state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    if rc != 0 or state is None:
        return None
    code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
    return state.group(1), int(code.group(1)) if code else None, out


def our_processes(session, dirs=COPY_DIRS):
    """Unix PIDs of the prefix's processes that run ttyhub.exe from one of `dirs` of drive C:
    (lower case), by default this module's copies (services.exe starts them for us; nothing
    else runs those files)."""
    pids = []
    for pid in session.processes():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("latin-1").lower()
        except OSError:
            continue
        if any(("\\%s\\ttyhub.exe" % name) in cmdline for name in dirs):
            pids.append(pid)
    return pids


def clean_up_service(session, dirs=COPY_DIRS):
    """Stop the service if it runs (by the service manager, then by the PID of a process that
    runs ttyhub.exe from one of `dirs`), and delete its entry."""
    query = sc_query(session)
    if query is not None and query[0] != "STOPPED" and our_processes(session, dirs):
        wine_run(session, ["sc", "stop", "ttyhub"])
    deadline = time.monotonic() + 15
    while our_processes(session, dirs) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in our_processes(session, dirs):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if registry_entry(session) is not None:
        wine_run(session, ["sc", "delete", "ttyhub"])


@unittest.skipUnless(IS_WINE, "wine's service manager: wine target only")
class WineService(harness.ServerTestCase):
    """ "-i", "-r" and the service itself under wine's services.exe."""

    @classmethod
    def setUpClass(cls):
        harness.require_exe()
        cls.session = harness.wine_session()
        cls.copies = {}
        for name in COPY_DIRS:
            d = os.path.join(cls.session.prefix, "drive_c", name)
            os.makedirs(d, exist_ok=True)
            shutil.copy(harness.EXE, os.path.join(d, "ttyhub.exe"))
            cls.copies[name] = "C:\\%s\\ttyhub.exe" % name
        # An entry left by an earlier run of a kept prefix would start with every session.
        clean_up_service(cls.session)

    def setUp(self):
        self.session = harness.wine_session()
        self.addCleanup(clean_up_service, self.session)

    def wine(self, args, timeout=60):
        return wine_run(self.session, args, timeout)

    def query(self):
        return sc_query(self.session)

    def entry(self):
        return registry_entry(self.session)

    def processes(self):
        return our_processes(self.session)

    def svcctl(self, *args):
        exe = svcctl_exe()
        if exe is None:
            self.skipTest("no mingw compiler for the control helper")
        rc, out = self.wine([exe] + list(args))
        return dict(re.findall(r"(\w+)=(\d+)", out)), out

    def stop_on_line(self):
        """The helper, started and ready to send the stop control when a line comes on its
        input; ended by its PID at the clean-up if still running."""
        p = subprocess.Popen([harness.wineprefix.WINE, svcctl_exe(), "stop-on-line", "ttyhub"],
                             env=self.session.env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is not None or (p.kill(), p.wait(10)))
        ready = self.helper_line(p, harness.START_TIMEOUT)
        self.assertEqual(ready, "ready", "the stop helper")
        return p

    def helper_line(self, p, timeout):
        """The helper's next line of output, within `timeout` seconds."""
        seen = bytearray()
        deadline = time.monotonic() + timeout
        while not seen.endswith(b"\n"):
            r, _, _ = select.select([p.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(p.stdout.fileno(), 1) if r else b""
            if not chunk:
                self.fail("no line from the helper within %s s: %r" % (timeout, bytes(seen)))
            seen += chunk
        return seen.decode("latin-1").strip()

    # ---- steps ---------------------------------------------------------------------------

    def install(self, path):
        r = harness.run_once(["-i", path])
        self.assertEqual(r.stdout, created(path), r)
        self.assertEqual(r.returncode, 0, r)

    def remove(self, expect=DELETED):
        """ "-r": its line, and exit status 0 exactly when it deleted the entry."""
        r = harness.run_once(["-r"])
        self.assertEqual(r.stdout, expect, r)
        self.assertEqual(r.returncode, 0 if expect == DELETED else 1, r)

    def net_start(self):
        harness.require_port_free()
        self.session.verify_ports()
        return self.wine(["net", "start", "ttyhub"], 120)

    def wait_state(self, state, timeout=30):
        return harness.wait_until(lambda: (lambda q: q if q and q[0] == state else None)(
            self.query()), timeout, "service state %s" % state, interval=0.2)

    def stop_and_wait(self):
        """`wine sc stop`: the service process ends and port 9600 is free (bounded waits).
        The state the service manager shows then is test_stop_leaves_the_service_stopped's
        business (see there)."""
        rc, out = self.wine(["sc", "stop", "ttyhub"])
        self.assertEqual(rc, 0, out)
        harness.wait_until(lambda: not self.processes(), 15, "the service process to end")
        harness.wait_until(harness.port_9600_free, 5, "port 9600 free")
        return self.query()

    # ---- tests ---------------------------------------------------------------------------

    def test_install_writes_the_entry(self):
        path = self.copies["ttyhub-svc-test"]
        self.install(path)
        entry = self.entry()
        self.assertIsNotNone(entry, "no service key after -i")
        self.assertEqual(entry["DisplayName"], ("REG_SZ", DISPLAY_NAME))
        self.assertEqual(entry["Start"], ("REG_DWORD", "0x2"))  # automatic
        self.assertEqual(entry["Type"], ("REG_DWORD", "0x10"))  # own process
        self.assertEqual(entry["ErrorControl"], ("REG_DWORD", "0x1"))  # normal
        self.assertIn(entry["ImagePath"][0], ("REG_SZ", "REG_EXPAND_SZ"))
        self.assertEqual(entry["ImagePath"][1], path)
        # Installing never starts it.
        self.assertEqual(self.query()[0], "STOPPED")
        r = harness.run_once(["-i", path])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        self.assertEqual(r.returncode, 1, r)
        self.remove()
        self.assertIsNone(self.entry())
        self.remove(OPEN_FAILED)

    def test_a_relative_path_is_taken_as_given(self):
        # Windows' service manager takes any text as the binary path (the Linux one refuses
        # what systemd cannot run).
        self.install("ttyhub.exe")
        self.assertEqual(self.entry()["ImagePath"][1], "ttyhub.exe")
        self.remove()

    def test_path_with_a_blank_is_quoted_and_starts(self):
        path = self.copies["ttyhub svc test"]
        self.install(path)
        self.assertEqual(self.entry()["ImagePath"][1], '"%s"' % path)
        rc, out = self.net_start()
        self.assertEqual(rc, 0, out)
        self.wait_state("RUNNING")
        self.client().leave()
        self.stop_and_wait()
        self.remove()

    @harness.measures_time
    def test_stop_gives_up_a_stalled_device_write(self):
        self.install(self.copies["ttyhub-svc-test"])
        rc, out = self.net_start()
        self.assertEqual(rc, 0, out)
        self.wait_state("RUNNING")
        stall_a_write(self, self.pty(1))
        t0 = time.monotonic()
        rc, out = self.wine(["sc", "stop", "ttyhub"])
        self.assertEqual(rc, 0, out)
        asked = time.monotonic()
        self.assertTrue(harness.wait_until(lambda: not self.processes(), 15, "the service process to end"))
        took = time.monotonic() - asked
        self.assertLess(took, STOP_BOUND, "a stalled device write held the stop")
        harness.wait_until(harness.port_9600_free, 5, "port 9600 free")
        self.remove()
        print("stop with a stalled write: %.2f s after sc stop returned (%.2f s with it)"
              % (took, time.monotonic() - t0))

    def test_start_serve_control_and_stop(self):
        self.install(self.copies["ttyhub-svc-test"])
        rc, out = self.net_start()
        self.assertEqual(rc, 0, out)
        self.wait_state("RUNNING")
        self.assertTrue(self.processes(), "no service process")
        serve_a_session(self)
        # Interrogate reports the state once; a user-defined control changes nothing.
        if svcctl_exe() is not None:
            status, out = self.svcctl("control", "ttyhub", "4")
            self.assertEqual(status.get("state"), "4", out)
            status, out = self.svcctl("control", "ttyhub", "200")
            self.assertEqual(status.get("state"), "4", out)
            self.assertEqual(self.query()[0], "RUNNING")
            self.client().leave()
        state, exit_code, out = self.stop_and_wait()
        self.assertEqual(exit_code, 0, out)
        self.remove()
        self.remove(OPEN_FAILED)

    def test_stop_leaves_the_service_stopped(self):
        # The control handler's last report must reach the service manager before the
        # service thread's stopped one: wine keeps whatever state came last, even after the
        # process has ended, so a late stop-pending report would leave it "stopping" for good.
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        self.stop_and_wait()
        try:
            state, exit_code, out = self.wait_state("STOPPED", timeout=5)
        except AssertionError:
            self.fail("the service process has ended, yet the service manager shows %s"
                      " (the last report of service_control came after the stopped one)"
                      % (self.query() or ("no entry",))[0])
        self.assertEqual(exit_code, 0, out)
        # And it starts again.
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        self.stop_and_wait()
        self.remove()

    @harness.measures_time
    def test_stop_with_a_client_that_stopped_reading(self):
        # wine's shutdown and closesocket do not wake a send blocked on a client that has
        # stopped reading; the stop cancels the service's send instead.
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        c, stream = stop_reading_while_the_device_streams(self, self.pty(1))
        t0 = time.monotonic()
        rc, out = self.wine(["sc", "stop", "ttyhub"])
        self.assertEqual(rc, 0, out)
        handed_over = time.monotonic()
        harness.wait_until(lambda: not self.processes(), 40, "the service process to end")
        ended = time.monotonic()
        stream.stop()
        sys.stdout.write("[service] sc stop with a client that stopped reading: sc %.2f s, "
                         "process ended +%.3f s\n" % (handed_over - t0, ended - handed_over))
        self.assertLess(ended - handed_over, CONSOLE_STOP_BOUND,
                        "a send to a client that stopped reading held the stop")
        c.expect_closed(timeout=harness.IO_TIMEOUT, allow_reset=True)
        state, exit_code, query = self.wait_state("STOPPED", timeout=5)
        self.assertEqual(exit_code, 0, query)
        harness.wait_until(harness.port_9600_free, 5, "port 9600 free")
        self.remove()

    @harness.measures_time
    def test_stop_with_a_client_silent_in_the_console(self):
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        c = self.client()
        t0 = time.monotonic()
        rc, out = self.wine(["sc", "stop", "ttyhub"])
        self.assertEqual(rc, 0, out)
        # sc returns once the control has been handed over; the stop itself follows at once.
        handed_over = time.monotonic()
        c.expect_closed(timeout=CONSOLE_STOP_BOUND)
        closed = time.monotonic()
        harness.wait_until(lambda: not self.processes(), CONSOLE_STOP_BOUND, "the service process to end")
        ended = time.monotonic()
        state, exit_code, query = self.wait_state("STOPPED", timeout=5)
        self.assertEqual(exit_code, 0, query)
        self.assertLess(ended - handed_over, CONSOLE_STOP_BOUND)
        sys.stdout.write("[service] sc stop with a client in the console: sc %.2f s, client's "
                         "end +%.2f s, process ended +%.2f s\n"
                         % (handed_over - t0, closed - handed_over, ended - handed_over))
        harness.wait_until(harness.port_9600_free, 5, "port 9600 free")
        self.remove()

    @unittest.skipUnless(shutil.which("x86_64-w64-mingw32-gcc"), "no mingw compiler for the "
                         "control helper (a stop without the start of a program)")
    def test_stop_beats_a_newcomer_for_a_client_in_the_console(self):
        # As under systemd: the service is held by the takeover of a client whose device
        # write has stalled; meanwhile the next client is accepted, a newcomer waits behind it
        # and the stop is delivered. The takeover holds for about a second, less than `sc
        # stop` may take to start under load: the stop comes from a helper that is running
        # already (ControlService returns once the handler has raised the stop).
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        stop = self.stop_on_line()
        a, b, began = hold_with_a_newcomer(self, self.pty(1))
        stop.stdin.write(b"stop\n")
        stop.stdin.flush()
        out = self.helper_line(stop, harness.IO_TIMEOUT)
        when = when_the_stop_came(a, b, began)
        self.assertEqual(re.findall(r"(\w+)=(\d+)", out)[:1], [("state", "3")], out)  # stop-pending
        harness.wait_until(lambda: not self.processes(), 15, "the service process to end")
        self.assertIn(a.expect_closed(allow_reset=True), (b"", screens.FIRST_SCREEN), when)
        self.assertEqual(b.expect_closed(allow_reset=True), b"", "the newcomer was served: " + when)
        harness.wait_until(harness.port_9600_free, 5, "port 9600 free")
        self.remove()
        print("stop with a newcomer: " + when)

    @unittest.skipUnless(shutil.which("x86_64-w64-mingw32-gcc"), "no mingw compiler for the "
                         "control helper (wine's sc has no 'control' command)")
    def test_user_defined_control_leaves_it_running(self):
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        status, out = self.svcctl("control", "ttyhub", "200")
        self.assertEqual(status, {"state": "4", "exit": "0", "specific": "0"}, out)
        time.sleep(0.3)
        self.assertEqual(self.query()[0], "RUNNING")
        self.client().leave()
        self.stop_and_wait()
        self.remove()

    def test_start_with_port_taken_ends_stopped_with_code_10(self):
        self.install(self.copies["ttyhub-svc-test"])
        with harness.PortHolder():
            self.session.verify_ports()
            rc, out = self.wine(["net", "start", "ttyhub"], 120)
            state, exit_code, query = self.wait_state("STOPPED")
            self.assertEqual(exit_code, screens.BIND_FAILED, query)
            if svcctl_exe() is not None:
                status, text = self.svcctl("query", "ttyhub")
                self.assertEqual(status.get("exit"), str(screens.BIND_FAILED), text)
                self.assertEqual(status.get("specific"), str(screens.WSAEADDRINUSE), text)
            harness.wait_until(lambda: not self.processes(), 10, "the service process to end")
        self.remove()

    def test_removing_a_running_service_marks_it_for_deletion(self):
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        self.remove()
        # Not stopped: it still serves.
        self.client().leave()
        self.stop_and_wait()
        harness.wait_until(lambda: self.entry() is None, 10, "the entry to go")
        self.remove(OPEN_FAILED)


if __name__ == "__main__":
    harness.main()
