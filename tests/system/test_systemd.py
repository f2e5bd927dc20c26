"""ttyhub under a real systemd: PID 1 of a Debian container (container.py).

The native binary is copied in as /usr/local/bin/ttyhub and installed with its own "-i"; every
case runs against the unit as "-i" writes it (with its sandbox). The service gets no TTYHUB_PORTS:
COM1 is /dev/ttyhub/com1, a link this test makes to a pseudo-terminal of the container's own
devpts. The client connects to 127.0.0.1:9600 inside the container's network namespace (from
127.0.0.2 too, for the drop-in that limits who may connect).

Skips, with the reason, where the machine cannot boot such a container (not root, no nspawn, no
root file system, nspawn refused). Prints the boot times and the module's time on stderr.
"""

import os
import re
import select
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TTYHUB_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, HERE)

import container  # noqa: E402
import harness  # noqa: E402
import screens  # noqa: E402

EXE = os.environ.get("TTYHUB_EXE") or os.path.join(SOURCE, "build", "ttyhub")
PROGRAM = "/usr/local/bin/ttyhub"
UNIT = "/etc/systemd/system/ttyhub.service"
LINK = "/etc/systemd/system/multi-user.target.wants/ttyhub.service"
INSTALLED = (b"Created service 'ttyhub', binary path /usr/local/bin/ttyhub\n"
             b"You should now start the service using the service manager.\n")
DELETED = b"Deleted service 'ttyhub'\n"
RUNNING_STATUS = "Serving on TCP port 9600"
FAILED_STATUS = "Failed: Win32 exit code %d, service-specific exit code %d" % (
    screens.BIND_FAILED, screens.WSAEADDRINUSE)
EADDRINUSE = 98
STOP_BOUND = 2.0
START_BOUND = 10.0
# The unit's restart pause and its limit of five starts a minute.
RESTART_PAUSE = 2.0
START_LIMIT = 5
RESTART_BOUND = RESTART_PAUSE + START_BOUND
GIVE_UP_BOUND = START_LIMIT * RESTART_BOUND
IO_TIMEOUT = 5.0
# What systemd says when it does not like a service's notifications or exit.
COMPLAINTS = re.compile(r"notification|Failed to parse|result 'protocol'|ERRNO")
ALLOW_EXAMPLE = os.path.join(SOURCE, "packaging", "ttyhub-allow.conf")
DROP_IN = "/etc/systemd/system/ttyhub.service.d/ttyhub-allow.conf"
DENY_ANY = ["0.0.0.0/0", "::/0"]
# How long a refused client waits for an answer that never comes.
DENIED_WAIT = 3.0
# What systemd 252 says (at its debug level) when it cannot attach an IP filter.
NO_FIREWALL = re.compile(r"BPF firewalling is not supported|does not support BPF/cgroup firewalling")
READ_ERROR = re.compile(r"(?m)^Error -?\d+ (\(overlapped\) )?reading from COM port$")

timings = {"boots": []}
_started = time.monotonic()
_root = None


def setUpModule():
    global _root
    reason = container.machine_can_boot()
    if reason:
        raise unittest.SkipTest(reason)
    if not os.access(EXE, os.X_OK):
        raise unittest.SkipTest("no native binary at %s" % EXE)
    try:
        _root = container.cached_root()
    except container.CannotBoot as e:
        raise unittest.SkipTest(str(e))


def tearDownModule():
    boots = ", ".join("%.1f s" % b for b in timings["boots"])
    sys.stderr.write("container boots: %s; module: %.1f s\n"
                     % (boots or "none", time.monotonic() - _started))


def new_container(testcase_class, nspawn_options=(), log_level=None):
    c = container.Container(_root, nspawn_options)
    os.makedirs(os.path.dirname(c.root + PROGRAM), exist_ok=True)
    with open(EXE, "rb") as src, open(c.root + PROGRAM, "wb") as dst:
        dst.write(src.read())
    os.chmod(c.root + PROGRAM, 0o755)
    if log_level:
        with open(c.root + "/etc/systemd/system.conf", "a") as conf:
            conf.write("\n[Manager]\nLogLevel=%s\n" % log_level)
    testcase_class.addClassCleanup(c.remove)
    boot(c)
    return c


def boot(c):
    try:
        timings["boots"].append(c.boot())
    except container.CannotBoot as e:
        raise unittest.SkipTest(str(e))


def install(case, c):
    r = c.run([PROGRAM, "-i", PROGRAM], check=False)
    case.assertEqual((r.returncode, r.stdout.encode()), (0, INSTALLED), r.stderr)


class SerialPty:
    """The container's pty behind /dev/ttyhub/com1; the test holds the master and one slave
    descriptor."""

    def __init__(self, c):
        self.master, self.slave, self.inside = c.pty()
        os.makedirs(c.path("/dev/ttyhub"), exist_ok=True)
        self.link = c.path("/dev/ttyhub/com1")
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.inside, self.link)

    def write(self, data):
        while data:
            n = os.write(self.master, data)
            data = data[n:]

    def recv_exact(self, n, timeout=IO_TIMEOUT):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            r, _, _ = select.select([self.master], [], [], max(0.0, left))
            if not r:
                raise AssertionError("device got %d of %d bytes within %s s: %r"
                                     % (len(data), n, timeout, data[-80:]))
            data += os.read(self.master, n - len(data))
        return data

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        if os.path.lexists(self.link):
            os.unlink(self.link)


@harness.measures_time
class ServiceUnderSystemd(unittest.TestCase):
    """One container, the unit installed by "-i"; every case leaves it installed and stopped."""

    @classmethod
    def setUpClass(cls):
        cls.c = new_container(cls)

    def setUp(self):
        if not os.path.exists(self.c.path(UNIT)):
            install(self, self.c)
        self.addCleanup(self.settle)
        # The journal lasts as long as the container: each case reads its own lines.
        self.journal_start = len(self.read_journal())

    def settle(self):
        self.c.run(["systemctl", "stop", "ttyhub"], check=False)
        self.c.run(["systemctl", "reset-failed", "ttyhub"], check=False)

    def start(self):
        t0 = time.monotonic()
        self.c.run(["systemctl", "start", "ttyhub"], timeout=START_BOUND)
        self.assertLess(time.monotonic() - t0, START_BOUND)
        return self.c.show("ttyhub.service", "ActiveState", "SubState", "StatusText", "MainPID")

    def client(self):
        sock = self.c.connect()
        c = harness.Client(sock=sock)
        self.addCleanup(c.close)
        c.expect_first_screen()
        return c

    def pty(self):
        p = SerialPty(self.c)
        self.addCleanup(p.close)
        return p

    def read_journal(self):
        return self.c.run(["journalctl", "-u", "ttyhub", "-o", "cat", "--no-pager"]).stdout.splitlines()

    def journal(self):
        """The unit's journal lines since this case began."""
        return "\n".join(self.read_journal()[self.journal_start:])

    def relay_both_ways(self, client, pty, rounds):
        every_byte = bytes(range(256))
        for i in range(rounds):
            block = every_byte + b"round %d\r\n" % i
            client.send(block)
            self.assertEqual(pty.recv_exact(len(block)), block, "client to device")
            pty.write(block[::-1])
            client.expect(block[::-1], what="device to client")

    # ---- the service's life ----------------------------------------------------------------

    def test_start_serve_relay_and_stop(self):
        pty = self.pty()
        state = self.start()
        self.assertEqual((state["ActiveState"], state["SubState"]), ("active", "running"), state)
        self.assertEqual(state["StatusText"], RUNNING_STATUS)
        main_pid = int(state["MainPID"])
        self.assertGreater(main_pid, 0)
        exe = self.c.run(["readlink", "/proc/%d/exe" % main_pid]).stdout.strip()
        self.assertEqual(exe, PROGRAM, "MainPID is the server itself")

        # The console, and the default COM1 mapping through /dev/ttyhub/com1.
        c = self.client()
        c.command(b"status", screens.status())
        c.open()
        self.relay_both_ways(c, pty, 4)
        c.leave()
        # Autoclose closed the port; a second client opens it again.
        c = self.client()
        c.open()
        self.relay_both_ways(c, pty, 1)
        # The device goes away: the pump's diagnostic line goes to the journal, and the
        # client is let go.
        pty.close()
        c.expect_closed(timeout=IO_TIMEOUT, allow_reset=True)

        t0 = time.monotonic()
        self.c.run(["systemctl", "stop", "ttyhub"], timeout=STOP_BOUND + 5)
        after = self.c.show("ttyhub.service", "ActiveState", "Result", "ExecMainCode",
                            "ExecMainStatus")
        free = self.c.port_free()
        elapsed = time.monotonic() - t0
        self.assertEqual(after, {"ActiveState": "inactive", "Result": "success",
                                 "ExecMainCode": "1", "ExecMainStatus": "0"})
        self.assertTrue(free, "port 9600 still taken after the stop")
        self.assertLess(elapsed, STOP_BOUND)

        journal = self.journal()
        self.assertRegex(journal, READ_ERROR)
        self.assertFalse([l for l in journal.splitlines() if COMPLAINTS.search(l)], journal)

    def test_audit_trail_in_the_journal(self):
        pty = self.pty()
        self.start()
        invocation = self.c.show("ttyhub.service", "InvocationID")["InvocationID"]
        a = self.client()
        name_a = screens.peer_name(a.sock)
        a.command(b"speed 19200", screens.status(speed=19200))
        a.open()
        self.relay_both_ways(a, pty, 1)
        moved = 256 + len(b"round 0\r\n")
        b = self.client()
        name_b = screens.peer_name(b.sock)
        self.assertEqual(a.expect_closed(), b"")
        b.command(b"speed 9600", screens.status(is_open=True))
        b.open()
        self.relay_both_ways(b, pty, 1)
        # A stop while b relays.
        self.c.run(["systemctl", "stop", "ttyhub"], timeout=STOP_BOUND + 5)
        b.expect_closed(allow_reset=True)
        want = [screens.audit_connected(name_a),
                screens.audit_opened(1, 19200, "8N1", "/dev/ttyhub/com1"),
                screens.audit_connected(name_b),
                screens.audit_takeover(name_b, name_a),
                screens.audit_link_ended(name_a, "takeover", moved, moved),
                screens.audit_reconfigured(1, 9600, "8N1"),
                screens.AUDIT_STOP,
                screens.audit_link_ended(name_b, "stop", moved, moved),
                screens.audit_closed(1, "stop")]
        # The journal takes the service's standard error in its own time.
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            journal = self.c.run(["journalctl", "-u", "ttyhub", "-o", "cat", "--no-pager",
                                  "_SYSTEMD_INVOCATION_ID=" + invocation]).stdout
            trail = screens.audit_lines(journal)
            if len(trail) >= len(want) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(trail, want, journal)
        sys.stderr.write("\naudit trail in the journal:\n%s\n" % "\n".join(trail))

    def test_start_with_the_port_taken_fails_with_both_codes(self):
        holder = self.c.listen()
        self.addCleanup(holder.close)
        t0 = time.monotonic()
        r = self.c.run(["systemctl", "start", "ttyhub"], check=False, timeout=START_BOUND)
        self.assertNotEqual(r.returncode, 0, "the start succeeded with the port taken")
        # Each try fails the same way; systemd tries again after the pause and gives up at
        # the start limit, with the last try's status.
        harness.wait_until(
            lambda: self.c.show("ttyhub.service", "ActiveState")["ActiveState"] == "failed",
            GIVE_UP_BOUND, "the unit failed for good")
        elapsed = time.monotonic() - t0
        state = self.c.show("ttyhub.service", "ActiveState", "Result", "ExecMainCode",
                            "ExecMainStatus", "StatusText", "StatusErrno", "NRestarts")
        self.assertEqual(state, {"ActiveState": "failed", "Result": "exit-code",
                                 "ExecMainCode": "1", "ExecMainStatus": str(screens.BIND_FAILED),
                                 "StatusText": FAILED_STATUS, "StatusErrno": str(EADDRINUSE),
                                 "NRestarts": str(START_LIMIT)})
        # No tight loop: the tries were a pause apart.
        self.assertGreaterEqual(elapsed, (START_LIMIT - 1) * RESTART_PAUSE)
        status = self.c.run(["systemctl", "status", "--no-pager", "-l", "ttyhub"],
                            check=False).stdout
        self.assertIn('Status: "%s"' % FAILED_STATUS, status)
        self.assertRegex(status, r"Error: %d \(Address already in use\)" % EADDRINUSE)
        journal = self.journal()
        self.assertIn("Failed with result 'exit-code'", journal)
        self.assertEqual(journal.count("Main process exited, code=exited, status=%d/n/a"
                                       % screens.BIND_FAILED), START_LIMIT, journal)
        self.assertIn("Start request repeated too quickly.", journal)
        self.assertFalse([l for l in journal.splitlines() if COMPLAINTS.search(l)], journal)

    def test_a_killed_server_comes_back_and_a_stop_is_final(self):
        first = self.start()
        self.assertEqual(first["ActiveState"], "active", first)
        killed = int(first["MainPID"])
        t0 = time.monotonic()
        self.c.run(["kill", "-KILL", str(killed)])

        def back():
            state = self.c.show("ttyhub.service", "ActiveState", "SubState", "StatusText",
                                "MainPID", "NRestarts")
            pid = int(state["MainPID"] or 0)
            return state if state["SubState"] == "running" and pid not in (0, killed) else None

        state = harness.wait_until(back, RESTART_BOUND, "the service back after kill -9")
        elapsed = time.monotonic() - t0
        self.assertEqual((state["ActiveState"], state["StatusText"], state["NRestarts"]),
                         ("active", RUNNING_STATUS, "1"), state)
        self.assertGreaterEqual(elapsed, RESTART_PAUSE, "restarted without the pause")
        self.client().leave()
        journal = self.journal()
        self.assertIn("Main process exited, code=killed, status=9/KILL", journal)
        self.assertIn("Scheduled restart job, restart counter is at 1.", journal)

        # A clean stop stays a stop: nothing comes back once the pause has passed.
        self.c.run(["systemctl", "stop", "ttyhub"], timeout=STOP_BOUND + 5)
        stopped_at = time.monotonic()
        while time.monotonic() < stopped_at + RESTART_PAUSE + 1.0:
            now = self.c.show("ttyhub.service", "ActiveState", "Result", "NRestarts")
            self.assertEqual(now, {"ActiveState": "inactive", "Result": "success",
                                   "NRestarts": "1"})
            time.sleep(0.2)
        self.assertTrue(self.c.port_free(), "port 9600 taken after the stop")

    def test_sandbox_refuses_what_the_server_does_not_need(self):
        main_pid = int(self.start()["MainPID"])
        # No device allow-list: any serial device must open, whatever its driver.
        devices = self.c.show("ttyhub.service", "DevicePolicy", "DeviceAllow")
        self.assertEqual(devices.get("DevicePolicy"), "auto")
        self.assertEqual(devices.get("DeviceAllow", ""), "")
        # Root without a single capability, no new privileges, a system call filter.
        status = self.c.run(["cat", "/proc/%d/status" % main_pid]).stdout
        fields = dict(re.findall(r"(?m)^(\w+):\s*(.*)$", status))
        self.assertEqual(fields["Uid"].split()[0], "0")
        for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(fields[cap], 16), 0, cap)
        self.assertEqual(fields["NoNewPrivs"], "1")
        self.assertEqual(fields["Seccomp"], "2")
        # Whatever it creates (its lock files) is its own alone.
        self.assertEqual(fields["Umask"], "0077")
        # In the server's own view of the file system: nothing but /run/lock is writable.
        probe = ("for p in /etc /usr/local/bin /var/lib /root; do touch $p/ttyhub-probe 2>&1 "
                 "&& echo wrote $p; done; touch /run/lock/ttyhub-probe && echo lock ok; "
                 "rm -f /run/lock/ttyhub-probe")
        r = self.c.run(["nsenter", "-t", str(main_pid), "-m", "--", "sh", "-c", probe],
                       check=False)
        for path in ("/etc", "/usr/local/bin", "/var/lib", "/root"):
            self.assertRegex(r.stdout, "'%s/ttyhub-probe': (Read-only file system|Permission denied)"
                             % path)
        self.assertNotIn("wrote", r.stdout)
        self.assertIn("lock ok", r.stdout)
        self.assertFalse(os.path.exists(self.c.path("/etc/ttyhub-probe")))

    def test_refused_system_call_fails_instead_of_killing(self):
        # The unit's sandbox around a probe instead of the server (a drop-in replaces only
        # the command): a call the filter refuses (chown) must fail with EPERM, as a
        # refused call of the server's would in the middle of a relay, not kill it.
        dropin = self.c.path("/etc/systemd/system/ttyhub.service.d")
        os.makedirs(dropin, exist_ok=True)
        self.addCleanup(self.c.run, ["systemctl", "daemon-reload"])
        self.addCleanup(os.rmdir, dropin)
        self.addCleanup(os.unlink, os.path.join(dropin, "probe.conf"))
        with open(os.path.join(dropin, "probe.conf"), "w") as f:
            f.write("[Service]\nType=oneshot\nExecStart=\nExecStart=/bin/sh -c 'chown 0:0 "
                    "/run/lock 2>/dev/null; echo $? >/run/lock/ttyhub-probe'\n")
        self.c.run(["systemctl", "daemon-reload"])
        self.c.run(["systemctl", "start", "ttyhub"], timeout=START_BOUND)
        r = self.c.run(["cat", "/run/lock/ttyhub-probe"])
        self.c.run(["rm", "-f", "/run/lock/ttyhub-probe"])
        # 1: chown's EPERM; 159 (128 + SIGSYS) would be the filter killing it.
        self.assertEqual(r.stdout.strip(), "1")

    def test_a_server_killed_with_the_port_open_leaves_it_openable(self):
        # Exclusive use ends with the process: the restarted service, without capabilities,
        # opens the same device and relays (a flag left on the tty would refuse it for as
        # long as the device lives).
        pty = self.pty()
        first = self.start()
        killed = int(first["MainPID"])
        a = self.client()
        a.open()
        self.relay_both_ways(a, pty, 1)
        lock = "/run/lock/LCK.." + pty.inside[len("/dev/"):].replace("/", "_")
        self.assertEqual(self.c.run(["cat", lock]).stdout.split(), [str(killed)])
        self.c.run(["kill", "-KILL", str(killed)])
        a.expect_closed(allow_reset=True)

        def back():
            state = self.c.show("ttyhub.service", "SubState", "MainPID")
            pid = int(state["MainPID"] or 0)
            return pid if state["SubState"] == "running" and pid not in (0, killed) else None

        restarted = harness.wait_until(back, RESTART_BOUND, "the service back after kill -9")
        b = self.client()
        b.open()
        self.relay_both_ways(b, pty, 2)
        self.assertEqual(self.c.run(["cat", lock]).stdout.split(), [str(restarted)])
        b.leave()
        self.assertNotIn("open failed", self.journal())

    def test_starts_without_a_lock_directory(self):
        # /run/lock is the one writable place, but a machine without it still runs the
        # service (its lock files then fail as they would without the sandbox).
        self.c.run(["sh", "-c", "umount /run/lock; rmdir /run/lock"])
        self.addCleanup(self.c.run, ["install", "-d", "-m", "1777", "/run/lock"])
        state = self.start()
        self.assertEqual((state["ActiveState"], state["StatusText"]), ("active", RUNNING_STATUS),
                         state)

    def test_remove_forgets_the_unit(self):
        r = self.c.run([PROGRAM, "-r"], check=False)
        self.assertEqual((r.returncode, r.stdout.encode()), (0, DELETED), r.stderr)
        self.assertFalse(os.path.lexists(self.c.path(UNIT)))
        self.assertFalse(os.path.lexists(self.c.path(LINK)))
        # "-r" told systemd to reload: it no longer knows the unit.
        self.assertEqual(self.c.show("ttyhub.service", "LoadState")["LoadState"], "not-found")
        files = self.c.run(["systemctl", "list-unit-files", "--no-legend", "ttyhub.service"],
                           check=False).stdout
        self.assertEqual(files.strip(), "")


class AccessLimitedByDropIn(unittest.TestCase):
    """The drop-in example of the package (packaging/ttyhub-allow.conf) under a real systemd:
    a client from an allowed address is served, one from another address gets no answer. The
    two addresses are 127.0.0.1 and 127.0.0.2 of the container's loopback."""

    @classmethod
    def setUpClass(cls):
        # systemd attaches the filter as cgroup BPF programs, which nspawn's own system call
        # filter keeps the container from loading unless told; at the debug log level systemd
        # says at boot whether it can.
        cls.c = new_container(cls, ["--system-call-filter=bpf"], log_level="debug")
        with open(ALLOW_EXAMPLE) as f:
            cls.example = f.read()

    def setUp(self):
        if not os.path.exists(self.c.path(UNIT)):
            install(self, self.c)
        self.addCleanup(self.c.run, ["systemctl", "stop", "ttyhub"], check=False)

    def use_drop_in(self, text):
        os.makedirs(self.c.path(os.path.dirname(DROP_IN)), exist_ok=True)
        with open(self.c.path(DROP_IN), "w") as f:
            f.write(text)
        self.c.run(["systemctl", "daemon-reload"])
        self.c.run(["systemctl", "restart", "ttyhub"], timeout=START_BOUND)
        state = self.c.show("ttyhub.service", "ActiveState", "IPAddressDeny", "IPAddressAllow")
        # systemd lists the prefixes in no fixed order.
        return (state["ActiveState"], sorted(state["IPAddressDeny"].split()),
                sorted(state["IPAddressAllow"].split()))

    def served_from(self, source):
        c = harness.Client(sock=self.c.connect(source=source))
        self.addCleanup(c.close)
        c.expect_first_screen()
        c.leave()

    def test_only_allowed_addresses_are_served(self):
        # Narrowed to one address of the loopback: 127.0.0.2 is refused.
        narrowed = re.sub(r"(?m)^IPAddressAllow=.*\n", "", self.example) + "IPAddressAllow=127.0.0.1\n"
        self.assertEqual(self.use_drop_in(narrowed), ("active", DENY_ANY, ["127.0.0.1/32"]))
        self.served_from("127.0.0.1")
        try:
            sock = self.c.connect(source="127.0.0.2", timeout=DENIED_WAIT)
        except socket.timeout:
            sock = None
        if sock is not None:
            sock.close()
            seen = [re.sub(r"\x1b\[[0-9;]*m", "", l).strip()
                    for l in self.c.console().splitlines() if NO_FIREWALL.search(l)]
            if seen and os.environ.get("CI") != "true":
                self.skipTest("systemd cannot filter IP traffic in this container: %s"
                              % " / ".join(seen))
            self.fail("127.0.0.2 was let in; systemd said: %s" % (seen or "nothing"))
        # The refused attempt holds nothing: the allowed address is served again at once.
        self.served_from("127.0.0.1")

        # As shipped: this machine (all of 127.0.0.0/8) and one example network.
        self.assertEqual(self.use_drop_in(self.example),
                         ("active", DENY_ANY, ["127.0.0.0/8", "192.0.2.0/24", "::1/128"]))
        self.served_from("127.0.0.2")


class EnabledAtBoot(unittest.TestCase):
    """The unit that "-i" writes is enabled: the next boot starts the service."""

    @classmethod
    def setUpClass(cls):
        cls.c = new_container(cls)

    def test_second_boot_runs_the_service(self):
        install(self, self.c)
        self.assertEqual(self.c.show("ttyhub.service", "ActiveState")["ActiveState"], "inactive")
        self.assertTrue(self.c.poweroff(), "the container did not power off in order")
        boot(self.c)
        state = self.c.show("ttyhub.service", "ActiveState", "StatusText", "UnitFileState")
        self.assertEqual(state, {"ActiveState": "active", "StatusText": RUNNING_STATUS,
                                 "UnitFileState": "enabled"})
        c = harness.Client(sock=self.c.connect())
        self.addCleanup(c.close)
        c.expect_first_screen()
        c.leave()
        self.assertTrue(self.c.poweroff(), "the container did not power off in order")


if __name__ == "__main__":
    unittest.main(verbosity=2)
