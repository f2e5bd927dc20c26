"""Self-tests of the harness pieces that need no server: screen texts, pty devices and their
COM links, the bounded TCP client, the port lock and, for the wine target, the prefix."""

import errno
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import harness
import relay_support as rs
import screens


class ScreenTexts(unittest.TestCase):
    def test_sizes_and_rows(self):
        screens.self_check()
        self.assertEqual(len(screens.FIRST_SCREEN), 85 + 123 + 2)
        before_prompt = screens.FIRST_SCREEN[:-len(screens.PROMPT)]
        self.assertEqual(before_prompt.count(b"\n") + 1, 22)

    def test_layout_check_finds_faults(self):
        good = b"x:\r\n\n  y\r\n" + b"\n" * 15
        self.assertEqual(screens.check_body_layout(good), [])
        self.assertTrue(screens.check_body_layout(good[:-1]))               # 17 LF
        self.assertTrue(screens.check_body_layout(b"x:\n\n  y\r\n" + b"\n" * 15))  # bare LF row
        self.assertTrue(screens.check_body_layout(good.replace(b"y", b"\xe9")))
        self.assertTrue(screens.check_body_layout(good.replace(b"y", b"y\ry")))

    def test_debug_and_status_builders(self):
        self.assertEqual(screens.debug(b"ab", b"c d"),
                         b"debug:\r\n\n  command: 'ab'        \r\n  parameter: 'c d'        \r\n"
                         b"\r\n" + b"\n" * 13)
        s = screens.Settings().update(port=3, is_open=True)
        self.assertIn(b"  port=3\r\n", s.status())
        self.assertIn(b"  state=open\r\n  autoclose=1\r\n", s.status())


class PtyDevice(unittest.TestCase):
    def test_map_write_read_close(self):
        with harness.Pty(5) as p:
            link = harness.com_link(5)
            self.assertEqual(os.path.realpath(link), p.path)
            self.assertTrue(p.path.startswith("/dev/pts/"))
            # The server's view: open the slave through the link.
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            try:
                data = bytes(range(256)) + b"\r\n\r\n"
                p.write(data)
                got = b""
                while len(got) < len(data):
                    got += os.read(fd, 4096)
                self.assertEqual(got, data)
                os.write(fd, data)
                self.assertEqual(p.recv_exact(len(data)), data)
                attrs = p.tcgetattr()
                self.assertEqual(attrs[3] & termios.ECHO, 0)
                attrs[4] = attrs[5] = termios.B57600
                termios.tcsetattr(fd, termios.TCSANOW, attrs)
                self.assertEqual(p.speed(), 57600)
                p.close_master()
                # The device is gone: depending on the kernel a read ends the file or fails
                # with EIO; a write always fails with EIO.
                try:
                    self.assertEqual(os.read(fd, 1), b"")
                except OSError as e:
                    self.assertEqual(e.errno, errno.EIO)
                with self.assertRaises(OSError) as e:
                    os.write(fd, b"x")
                self.assertEqual(e.exception.errno, errno.EIO)
            finally:
                os.close(fd)
        self.assertFalse(os.path.lexists(harness.com_link(5)))

    # Holds, in a devpts instance of its own (as a container has), the pty of the number given,
    # and says so on its standard output.
    OTHER_INSTANCE = r"""
import os, sys
want, held = sys.argv[1], []
while True:
    master, slave = os.openpty()
    held += [master, slave]
    if os.ttyname(slave) == want:
        break
    if len(held) > 2000:
        raise SystemExit("no " + want)
print(os.getpid(), flush=True)
sys.stdin.read()
"""

    def test_holders_are_told_apart_by_device(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a devpts instance of its own needs root and unshare")
        with harness.Pty() as p:
            mount = ("mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
                     'exec "$0" -c "$1" "$2"')
            other = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", mount,
                 sys.executable, self.OTHER_INSTANCE, p.path],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            holder = subprocess.Popen(
                [sys.executable, "-c", "import os, sys; fd = os.open(sys.argv[1], os.O_RDWR | "
                 "os.O_NOCTTY); print(os.getpid(), flush=True); sys.stdin.read()", p.path],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                for proc in (other, holder):
                    ready, _, _ = select.select([proc.stdout], [], [], harness.IO_TIMEOUT)
                    self.assertTrue(ready, "a holder did not start")
                other_pid = int(other.stdout.readline())
                holder_pid = int(holder.stdout.readline())
                # The name is the same: the other instance's pty reads as this pty's path.
                names = [os.readlink("/proc/%d/fd/%s" % (other_pid, fd))
                         for fd in os.listdir("/proc/%d/fd" % other_pid)]
                self.assertIn(p.path, names)
                pids = [pid for pid, _ in rs.device_openers(p)]
                self.assertIn(holder_pid, pids)
                self.assertNotIn(other_pid, pids)
            finally:
                for proc in (other, holder):
                    proc.stdin.close()
                    proc.wait(harness.IO_TIMEOUT)
                    proc.stdout.close()

    @harness.measures_time
    def test_remap_replaces_link_and_bounded_read(self):
        with harness.Pty(6) as a, harness.Pty(6) as b:
            self.assertEqual(os.path.realpath(harness.com_link(6)), b.path)
            t = time.monotonic()
            with self.assertRaises(harness.ReadTimeout):
                a.recv_exact(1, timeout=0.2)
            self.assertLess(time.monotonic() - t, 1.0)


class _Peer:
    """A loopback listener on a free port (never 9600) standing for the server."""

    def __init__(self):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]

    def accept(self):
        self.lsock.settimeout(5)
        s, _ = self.lsock.accept()
        s.settimeout(5)
        return s

    def close(self):
        self.lsock.close()


class TcpClient(unittest.TestCase):
    def setUp(self):
        self.peer = _Peer()
        self.addCleanup(self.peer.close)
        self.c = harness.Client(port=self.peer.port)
        self.addCleanup(self.c.close)
        self.s = self.peer.accept()
        self.addCleanup(self.s.close)

    def test_reads(self):
        self.s.sendall(b"abc> def")
        self.assertEqual(self.c.recv_exact(2), b"ab")
        self.assertEqual(self.c.read_until(b"> "), b"c> ")
        self.assertEqual(self.c.read_quiet(quiet=0.1), b"def")
        self.c.expect_nothing(0.2)
        self.s.sendall(b"x")
        with self.assertRaises(AssertionError):
            self.c.expect_nothing(0.5)

    @harness.measures_time
    def test_bounded_waits(self):
        t = time.monotonic()
        with self.assertRaises(harness.ReadTimeout):
            self.c.recv_exact(1, timeout=0.2)
        with self.assertRaises(harness.ReadTimeout):
            self.c.read_until(b"x", timeout=0.2)
        with self.assertRaises(AssertionError):
            self.c.expect_closed(timeout=0.2)
        self.assertLess(time.monotonic() - t, 2.0)

    def test_end_of_stream(self):
        self.s.sendall(b"bye")
        self.s.shutdown(socket.SHUT_RDWR)
        self.assertEqual(self.c.expect_closed(timeout=2), b"bye")
        self.assertFalse(self.c.reset)

    def test_reset_close(self):
        self.c.reset_close()
        with self.assertRaises(ConnectionResetError):
            while self.s.recv(100):
                pass

    def test_reset_is_not_end_of_stream(self):
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        self.s.close()
        with self.assertRaises(AssertionError):
            self.c.expect_closed(timeout=2)
        self.assertTrue(self.c.reset)

    def test_expect_reports_difference(self):
        self.s.sendall(b"hello world")
        with self.assertRaises(AssertionError) as e:
            self.c.expect(b"hello there")
        self.assertIn("offset 6", str(e.exception))


class CpuSample(unittest.TestCase):
    @harness.measures_cpu
    def test_busy_process_is_counted(self):
        p = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        before = {p.pid: harness.cpu_of(p.pid)}
        time.sleep(1.0)
        used = harness.cpu_used(before, {p.pid: harness.cpu_of(p.pid)})
        self.assertGreater(used, 0.5)


class PortLock(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.lock = os.path.join(self.dir, "port.lock")
        open(self.lock, "w").close()

    def _child(self, prefix):
        code = ("import sys; sys.path.insert(0, %r); import harness; "
                "print(harness.lock_held_by_ancestor(%r))" % (harness.HERE, self.lock))
        r = subprocess.run(prefix + [sys.executable, "-c", code], capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_ancestor_holding_lock_is_seen(self):
        self.assertEqual(self._child([]), b"False")
        self.assertEqual(self._child(["flock", self.lock]), b"True")
        self.assertEqual(self._child(["flock", self.lock, "sh", "-c", '"$0" "$@"']), b"True")


# A module whose tests skip for each kind of reason, and two that measure. (@MARK stands for
# the harness's marks, so that the build, which looks for them, does not take them for ours.)
_POLICY_PROBE = """
import unittest

import harness


class Probe(unittest.TestCase):
    def test_runs(self):
        pass

    @unittest.skipUnless(False, "no frobnicator on this machine")
    def test_missing_tool(self):
        pass

    @unittest.skipIf(True, "the frobnicator: native target only")
    def test_other_target(self):
        pass

    def test_missing_in_a_subtest(self):
        with self.subTest(row=1):
            self.skipTest("needs root")

    @MARK_cpu
    def test_cpu(self):
        pass


@MARK_time
class Timed(unittest.TestCase):
    def test_timed(self):
        pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
""".replace("@MARK", "@harness.measures")


class SuitePolicy(unittest.TestCase):
    """What ctest runs every module through: skips fail under CI unless the target is why, and
    TTYHUB_MEASURED picks the measured tests or the others."""

    def run_probe(self, **env):
        with tempfile.TemporaryDirectory() as d:
            module = os.path.join(d, "test_probe.py")
            with open(module, "w") as f:
                f.write(_POLICY_PROBE)
            environment = {k: v for k, v in os.environ.items()
                           if k not in ("CI", "TTYHUB_MEASURED")}
            environment.update(env, PYTHONPATH=os.path.dirname(os.path.abspath(harness.__file__)))
            r = subprocess.run([sys.executable, os.path.join(harness.HERE, "suite_policy.py"),
                                module], env=environment, capture_output=True, timeout=60)
        return r.returncode, r.stderr.decode()

    def assert_probe(self, env, returncode, present=(), absent=()):
        """The probe run with `env` ends with `returncode`, its output holding each of
        `present` and none of `absent`."""
        rc, out = self.run_probe(**env)
        self.assertEqual(rc, returncode, out)
        for text in present:
            self.assertIn(text, out)
        for text in absent:
            self.assertNotIn(text, out)

    def test_outside_ci_skips_stay_skips_with_their_reasons(self):
        for ci in ("", "false", "0"):
            with self.subTest(CI=ci):
                self.assert_probe({"CI": ci} if ci else {}, 0,
                                  ["skipped 'no frobnicator on this machine'",
                                   "skipped 'needs root'", "OK (skipped=3)"])

    def test_under_ci_a_missing_thing_fails_and_the_target_skips(self):
        self.assert_probe({"CI": "true"}, 1,
                          ["would skip, and CI runs every test: no frobnicator on this machine",
                           "would skip, and CI runs every test: needs root",
                           "skipped 'the frobnicator: native target only'",
                           "FAILED (failures=2, skipped=1)"])

    def test_measured_tests_run_apart(self):
        self.assert_probe({"TTYHUB_MEASURED": "only"}, 0,
                          ["Ran 2 tests", "test_cpu", "test_timed"])
        self.assert_probe({"TTYHUB_MEASURED": "without"}, 0, ["Ran 4 tests"],
                          ["test_cpu", "test_timed"])


@unittest.skipUnless(harness.IS_WINE, "the wine prefix: wine target only")
class WinePrefix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wp = harness.wine_session()

    def test_every_com_number_leads_to_a_link(self):
        dosdevices = os.path.join(self.wp.prefix, "dosdevices")
        for n in range(1, harness.wineprefix.COM_COUNT + 1):
            self.assertEqual(os.readlink(os.path.join(dosdevices, "com%d" % n)),
                             harness.com_link(n))
        others = [e for e in os.listdir(dosdevices)
                  if e.startswith(("com", "lpt")) and not os.readlink(
                      os.path.join(dosdevices, e)).startswith(harness.ports_dir())]
        self.assertEqual(others, [])

    def test_tampered_link_is_refused(self):
        link = os.path.join(self.wp.prefix, "dosdevices", "com7")
        os.unlink(link)
        os.symlink("/dev/null", link)
        try:
            with self.assertRaises(harness.wineprefix.WinePrefixError):
                self.wp.verify_ports()
        finally:
            os.unlink(link)
            os.symlink(harness.com_link(7), link)
        self.wp.verify_ports()

    @unittest.skipUnless(shutil.which("x86_64-w64-mingw32-gcc"), "no mingw compiler")
    def test_com_port_reaches_the_pty(self):
        exe = os.path.join(harness.run_root(), "comprobe.exe")
        src = os.path.join(harness.REPO, "tests", "wine", "comprobe.c")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O", "-o", exe, src], check=True, timeout=120)
        env = self.wp.env()

        def probe(n):
            r = subprocess.run([harness.wineprefix.WINE, exe, str(n), "19200", "probe-%d" % n],
                               env=env, capture_output=True, timeout=60)
            return r.stdout.replace(b"\r\n", b"\n").strip()

        with harness.Pty(5) as p:
            self.assertEqual(probe(5), b"open=1 error=0 state=1 set=1 wrote=7")
            self.assertEqual(p.recv_exact(7), b"probe-5")
            self.assertEqual(p.speed(), 19200)
        # A COM number without a pty link opens but leads to no device.
        self.assertTrue(probe(9).startswith(b"open=1 error=1 state=0"), probe(9))


if __name__ == "__main__":
    harness.main()
