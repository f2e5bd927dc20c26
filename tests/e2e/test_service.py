"""Service hosting and installation against the real service managers.

Natively (TTYHUB_TARGET=native) the service manager is systemd, through our layer:
- "-i" and "-r" work on unit files in a private directory (TTYHUB_UNIT_DIR, a temporary
  directory of each test); nothing outside it is touched.
- Service mode speaks systemd's notify protocol: the test binds the datagram socket that
  NOTIFY_SOCKET names, as systemd would, reads the reports and sends SIGTERM as the stop.
Under wine (TTYHUB_TARGET=wine) the service manager is wine's own (services.exe of the harness's
private prefix): "-i" and "-r" change its database, `wine net start` and `wine sc stop` start
and stop the copy of ttyhub.exe that the test put into the prefix's drive C:.

Every test removes the service entry it made and stops any service it started (through the
service manager; a leftover process is ended by its own PID, and only one that runs the test's
own copy of ttyhub.exe). Every wait is bounded.

Suppressed here only: the control handler and the service thread both use the service status
record without a lock, by design (the handler writes only the state and the exit code, and a
stop is raised only after the handler's last report). A control other than stop can still meet
the service thread's start-up report, which ThreadSanitizer reports; a service started by these
tests gets a suppression for that one global (see TSAN_SUPPRESSIONS).
"""

import os
import re
import secrets
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import relay_support as rs
import screens

IS_WINE = harness.IS_WINE

# Fixed output lines of the command-line actions.
CREATE_FAILED = b"CreateService failed\n"
MANAGER_FAILED = b"Couldn't open service manager\n"
OPEN_FAILED = b"Couldn't open ttyhub service\n"
DELETED = b"Deleted service 'ttyhub'\n"
DISPATCHER_FAILED = b" [ttyhub] StartServiceCtrlDispatcher error = 1063\n"
STATUS_FAILED = b" [ttyhub] SetServiceStatus error %d\n"
DISPLAY_NAME = "ttyhub - a serial port server"

ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063

# What the service may do under systemd: root with no capability, nothing writable but
# /run/lock, TCP/IP and AF_UNIX sockets only, and no device allow-list (any serial device
# opens). tests/system/test_systemd.py shows it working under a real systemd.
SANDBOX = [
    ("NoNewPrivileges", "yes"), ("CapabilityBoundingSet", ""), ("ProtectSystem", "strict"),
    ("ReadWritePaths", "-/run/lock"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
    ("PrivateMounts", "yes"), ("ProtectProc", "invisible"), ("ProcSubset", "pid"),
    ("ProtectKernelTunables", "yes"), ("ProtectKernelModules", "yes"),
    ("ProtectKernelLogs", "yes"), ("ProtectControlGroups", "yes"), ("ProtectClock", "yes"),
    ("ProtectHostname", "yes"), ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
    ("RestrictNamespaces", "yes"), ("RestrictRealtime", "yes"), ("RestrictSUIDSGID", "yes"),
    ("LockPersonality", "yes"), ("MemoryDenyWriteExecute", "yes"),
    ("SystemCallArchitectures", "native"), ("SystemCallFilter", "@system-service"),
    ("SystemCallFilter", "~@privileged @resources"), ("SystemCallErrorNumber", "EPERM"),
    ("UMask", "0077"),
]
EADDRINUSE = 98


def created(path):
    return (b"Created service 'ttyhub', binary path %s\n" % path.encode()
            + b"You should now start the service using the service manager.\n")


# How long a stop may take: "within a second or two" (sanitized builds are slower).
STOP_BOUND = 2.0
EXIT_BOUND = 3.0
# A stop with a client silent in the console.
CONSOLE_STOP_BOUND = 1.0

TSAN_SUPPRESSIONS = (
    "# The control handler and the service thread share the status record without a lock.\n"
    "race:service_status\n")


def service_env(extra=None):
    """The environment of a service-mode run: the ThreadSanitizer suppression of the known
    record race (ignored by other builds), and `extra`."""
    path = os.path.join(harness.run_root(), "tsan-service.supp")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(TSAN_SUPPRESSIONS)
    options = os.environ.get("TSAN_OPTIONS", "")
    env = {"TSAN_OPTIONS": (options + ":" if options else "") + "suppressions=" + path}
    env.update(extra or {})
    return env


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s not within %s s" % (what, timeout))
        time.sleep(interval)


# =========================================================================================
# Linux: systemd unit files and the notify protocol
# =========================================================================================

def parse_unit(text):
    """A unit file as {section: [(key, value), ...]}; comments and blank lines dropped."""
    sections = {}
    current = None
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith(("#", ";")):
            continue
        m = re.fullmatch(r"\[(.+)\]", line)
        if m:
            current = sections.setdefault(m.group(1), [])
            continue
        key, sep, value = line.partition("=")
        if current is None or not sep:
            raise AssertionError("not a unit file line: %r" % line)
        current.append((key.strip(), value.strip()))
    return sections


def split_dumped_command(line):
    """The words of a command line as systemd-analyze dumps it: bare, or in double quotes
    with C escapes."""
    words = []
    i = 0
    simple = {"\\": "\\", '"': '"', "'": "'", "$": "$", "n": "\n", "t": "\t", "r": "\r"}
    while i < len(line):
        if line[i] == " ":
            i += 1
            continue
        word = ""
        if line[i] == '"':
            i += 1
            while i < len(line) and line[i] != '"':
                if line[i] == "\\" and i + 1 < len(line):
                    if line[i + 1] == "x":
                        word += chr(int(line[i + 2:i + 4], 16))
                        i += 4
                        continue
                    word += simple.get(line[i + 1], line[i + 1])
                    i += 2
                    continue
                word += line[i]
                i += 1
            i += 1
        else:
            while i < len(line) and line[i] != " ":
                word += line[i]
                i += 1
        words.append(word)
    return words


@unittest.skipIf(IS_WINE, "systemd unit files: native target only")
class UnitFiles(unittest.TestCase):
    """ "-i pathname" and "-r" against a private unit directory."""

    def setUp(self):
        harness.require_exe()
        self.dir = tempfile.mkdtemp(prefix="ttyhub-units-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.unit = os.path.join(self.dir, "ttyhub.service")
        self.link = os.path.join(self.dir, "multi-user.target.wants", "ttyhub.service")

    def run_ttyhub(self, args, unit_dir=None):
        return harness.run_once(args, env={"TTYHUB_UNIT_DIR": unit_dir or self.dir})

    def install(self, path):
        r = self.run_ttyhub(["-i", path])
        self.assertEqual(r.stdout, created(path), r)
        self.assertEqual(r.returncode, 1, r)
        return r

    def read_unit(self):
        with open(self.unit) as f:
            return parse_unit(f.read())

    def exec_start(self):
        return dict(self.read_unit()["Service"])["ExecStart"]

    def assert_entry(self, exec_start):
        st = os.lstat(self.unit)
        self.assertTrue(stat.S_ISREG(st.st_mode), "the unit is a regular file")
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o644)
        self.assertEqual(self.read_unit(), {
            "Unit": [("Description", DISPLAY_NAME), ("Documentation", "man:ttyhub(8)"),
                     ("After", "network.target")],
            "Service": [("Type", "notify"), ("ExecStart", exec_start)] + SANDBOX,
            "Install": [("WantedBy", "multi-user.target")],
        })
        # Enabled as `systemctl enable` does it: a symlink to the unit beside it.
        self.assertTrue(os.path.islink(self.link), "no multi-user.target.wants link")
        self.assertEqual(os.readlink(self.link), os.path.join(os.path.realpath(self.dir),
                                                              "ttyhub.service"))
        # Nothing else: no temporary files left behind.
        self.assertEqual(sorted(os.listdir(self.dir)), ["multi-user.target.wants",
                                                        "ttyhub.service"])
        self.assertEqual(os.listdir(os.path.dirname(self.link)), ["ttyhub.service"])

    def assert_no_entry(self):
        self.assertFalse(os.path.lexists(self.unit), "the unit is still there")
        self.assertFalse(os.path.lexists(self.link), "the link is still there")

    # ---- install -------------------------------------------------------------------------

    def test_install_writes_the_unit_and_its_link(self):
        self.install("/opt/x/ttyhub")
        self.assert_entry("/opt/x/ttyhub")

    def test_second_install_fails_and_keeps_the_entry(self):
        self.install("/opt/x/ttyhub")
        with open(self.unit, "rb") as f:
            before = f.read()
        r = self.run_ttyhub(["-i", "/opt/y/other"])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        self.assertEqual(r.returncode, 1, r)
        with open(self.unit, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assert_entry("/opt/x/ttyhub")

    def test_path_with_a_blank_is_quoted(self):
        # The program quotes it; the unit keeps it one word for systemd.
        self.install("/opt/my dir/ttyhub")
        self.assert_entry('"/opt/my dir/ttyhub"')

    def test_specifier_and_variable_characters_are_escaped(self):
        self.install("/opt/a%b/t$x")
        # "%" is a specifier everywhere; "$" is literal in the program's path.
        self.assertEqual(self.exec_start(), '"/opt/a%%b/t$x"')

    def test_program_starting_with_a_prefix_character_is_quoted(self):
        # "-", "@", ":", "+" and "!" lead ExecStart= prefixes in systemd.
        self.install("-opt/ttyhub")
        self.assertEqual(self.exec_start(), '"-opt/ttyhub"')

    def test_a_quoted_path_with_arguments_keeps_its_words(self):
        # A binary path that starts with a quote is passed as it is: a Windows command line.
        self.install('"/opt/my dir/ttyhub" -x "a b" 5%')
        self.assertEqual(self.exec_start(), '"/opt/my dir/ttyhub" -x "a b" "5%%"')

    def test_program_systemd_cannot_run_is_refused(self):
        # systemd refuses an executable name with a backslash, a quote or a control
        # character; such an entry fails at once instead of as a unit that never loads.
        for path in ("/opt/x\\y/ttyhub", "/opt/it's/ttyhub", "/opt/x/tty\x01hub"):
            with self.subTest(path=path):
                r = self.run_ttyhub(["-i", path])
                self.assertEqual(r.stdout, CREATE_FAILED, r)
                self.assertEqual(os.listdir(self.dir), [])

    def test_install_does_not_write_through_a_planted_symlink(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        os.symlink(victim, self.unit)
        r = self.run_ttyhub(["-i", "/opt/x/ttyhub"])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(os.readlink(self.unit), victim)
        # A dangling one is just as much an existing entry.
        os.unlink(self.unit)
        os.symlink(os.path.join(self.dir, "nothing-here"), self.unit)
        r = self.run_ttyhub(["-i", "/opt/x/ttyhub"])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "nothing-here")))

    def test_planted_wants_directory_link_fails_the_install_whole(self):
        elsewhere = tempfile.mkdtemp(prefix="ttyhub-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        os.symlink(elsewhere, os.path.join(self.dir, "multi-user.target.wants"))
        r = self.run_ttyhub(["-i", "/opt/x/ttyhub"])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        self.assertEqual(os.listdir(elsewhere), [])
        # No half entry: the unit written before the link went again.
        self.assertEqual(os.listdir(self.dir), ["multi-user.target.wants"])

    def test_a_foreign_link_of_the_same_name_fails_the_install(self):
        os.mkdir(os.path.dirname(self.link))
        os.symlink("/lib/systemd/system/ttyhub.service", self.link)
        r = self.run_ttyhub(["-i", "/opt/x/ttyhub"])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        self.assertFalse(os.path.lexists(self.unit))
        self.assertEqual(os.readlink(self.link), "/lib/systemd/system/ttyhub.service")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
    def test_systemd_reads_the_unit_as_written(self):
        # A real program at an awkward path: a blank, "%" and "$".
        bindir = os.path.join(self.dir, "bin dir %1 $HOME")
        os.mkdir(bindir)
        program = os.path.join(bindir, "ttyhub")
        os.symlink(harness.EXE, program)
        command_line = '"%s" -x "a b" 5%% ";" $HOME' % program
        self.install(command_line)
        # --man=no: the manual page that Documentation= names comes with the package, not
        # with this build.
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", self.unit], capture_output=True,
                           timeout=60, env=dict(os.environ, SYSTEMD_LOG_LEVEL="debug"))
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        self.assertNotIn("not executable", out)
        # Debug lines about system calls of the @system-service group that this machine's
        # seccomp library does not know come for systemd's own units as well: not ours.
        self.assertNotIn("ttyhub.service:", "\n".join(
            line for line in out.splitlines() if ("Unknown" in line or "ignoring" in line)
            and "Failed to parse system call, ignoring" not in line))
        self.assertEqual(r.returncode, 0, out[-3000:])
        dump = out[out.find("-> Unit ttyhub.service:"):]
        m = re.search(r"^\s*Command Line: (.*)$", dump, re.M)
        if m is None:
            self.skipTest("this systemd-analyze does not dump the command line")
        # The program and its arguments as systemd will run them ("$$" becomes "$" only when
        # systemd substitutes variables at start).
        self.assertEqual(split_dumped_command(m.group(1)),
                         [program, "-x", "a b", "5%", ";", "$$HOME"])
        self.assertRegex(dump, r"(?m)^\s*Description: ttyhub - a serial port server$")
        self.assertRegex(dump, r"(?m)^\s*Type: notify$")

    # ---- telling systemd ------------------------------------------------------------------

    FAKE_SYSTEMCTL = ('#!/bin/sh\n'
                      '# Stands in for systemctl: records its arguments and its stdin and stdout.\n'
                      'printf \'%s|%s|%s\\n\' "$*" "$(readlink /proc/$$/fd/0)" '
                      '"$(readlink /proc/$$/fd/1)" >> "$TTYHUB_FAKE_SYSTEMCTL_LOG"\n')

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount")
                         and os.path.isfile("/usr/bin/systemctl"),
                         "needs root, unshare, mount and /usr/bin/systemctl")
    def test_a_running_systemd_is_told_to_reload(self):
        # In a mount namespace of its own, /run/systemd says that systemd runs the machine
        # (or not) and a fake systemctl records how it is called; nothing leaks out.
        aux = tempfile.mkdtemp(prefix="ttyhub-fake-systemctl-")
        self.addCleanup(shutil.rmtree, aux, True)
        fake = os.path.join(aux, "systemctl")
        with open(fake, "w") as f:
            f.write(self.FAKE_SYSTEMCTL)
        os.chmod(fake, 0o755)
        log = os.path.join(aux, "calls.log")

        def run(args, systemd_runs):
            script = ("set -e; mount -t tmpfs ttyhub-e2e /run/systemd; %s"
                      'mount --bind "$0" /usr/bin/systemctl; exec "$@"'
                      % ("mkdir /run/systemd/system; " if systemd_runs else ""))
            env = harness.target_env({"TTYHUB_UNIT_DIR": self.dir,
                                      "TTYHUB_FAKE_SYSTEMCTL_LOG": log})
            p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script, fake, harness.EXE] + args, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=harness.RUN_TIMEOUT, env=env)
            r = harness.Result(p.returncode, p.stdout, p.stderr)
            if b"unshare failed" in p.stderr or (p.returncode not in (0, 1)
                                                 and b"mount" in p.stderr):
                self.skipTest("no mount namespace here: %r" % p.stderr[-300:])
            self.assertEqual(harness.crash_report(p.returncode, p.stdout, p.stderr), [], r)
            return r

        def calls():
            if not os.path.exists(log):
                return []
            with open(log) as f:
                return f.read().splitlines()

        reload_call = "--no-ask-password daemon-reload|/dev/null|/dev/null"
        # Without systemd: no call at all.
        self.assertEqual(run(["-i", "/opt/x/ttyhub"], False).stdout, created("/opt/x/ttyhub"))
        self.assertEqual(run(["-r"], False).stdout, DELETED)
        self.assertEqual(calls(), [])
        # With systemd: one reload after each change, none after a failure; never a start
        # or a stop.
        self.assertEqual(run(["-i", "/opt/x/ttyhub"], True).stdout, created("/opt/x/ttyhub"))
        self.assertEqual(calls(), [reload_call])
        self.assertEqual(run(["-i", "/opt/x/ttyhub"], True).stdout, CREATE_FAILED)
        self.assertEqual(calls(), [reload_call])
        self.assertEqual(run(["-r"], True).stdout, DELETED)
        self.assertEqual(run(["-r"], True).stdout, OPEN_FAILED)
        self.assertEqual(calls(), [reload_call, reload_call])
        self.assert_no_entry()

    # ---- remove --------------------------------------------------------------------------

    def test_remove_deletes_the_unit_and_its_link(self):
        self.install("/opt/x/ttyhub")
        r = self.run_ttyhub(["-r"])
        self.assertEqual(r.stdout, DELETED, r)
        self.assertEqual(r.returncode, 1, r)
        self.assert_no_entry()

    def test_second_remove_cannot_open_the_service(self):
        self.install("/opt/x/ttyhub")
        self.assertEqual(self.run_ttyhub(["-r"]).stdout, DELETED)
        r = self.run_ttyhub(["-r"])
        self.assertEqual(r.stdout, OPEN_FAILED, r)
        self.assertEqual(r.returncode, 1, r)

    def test_remove_without_an_entry(self):
        r = self.run_ttyhub(["-r"])
        self.assertEqual(r.stdout, OPEN_FAILED, r)
        self.assertEqual(r.returncode, 1, r)

    def test_remove_ignores_further_arguments(self):
        self.install("/opt/x/ttyhub")
        r = self.run_ttyhub(["-r", "extra", "args"])
        self.assertEqual(r.stdout, DELETED, r)
        self.assertEqual(r.returncode, 1, r)
        self.assert_no_entry()
        r = self.run_ttyhub(["-r", "extra", "args"])
        self.assertEqual(r.stdout, OPEN_FAILED, r)

    def test_remove_leaves_other_units_alone(self):
        self.install("/opt/x/ttyhub")
        other = os.path.join(self.dir, "other.service")
        with open(other, "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        os.symlink(other, os.path.join(os.path.dirname(self.link), "other.service"))
        # A link of ours in another target's wants directory goes too, as with
        # `systemctl disable`.
        os.mkdir(os.path.join(self.dir, "serial.target.wants"))
        extra_link = os.path.join(self.dir, "serial.target.wants", "ttyhub.service")
        os.symlink(self.unit, extra_link)
        self.assertEqual(self.run_ttyhub(["-r"]).stdout, DELETED)
        self.assert_no_entry()
        self.assertFalse(os.path.lexists(extra_link))
        self.assertTrue(os.path.isfile(other))
        self.assertTrue(os.path.islink(os.path.join(os.path.dirname(self.link), "other.service")))

    def test_usage_errors_touch_nothing(self):
        for args in (["-i"], ["-i", "/opt/x/ttyhub", "more"]):
            with self.subTest(args=args):
                r = self.run_ttyhub(args)
                self.assertEqual(r.stdout, screens.USAGE, r)
                self.assertEqual(os.listdir(self.dir), [])

    # ---- no administrator rights ---------------------------------------------------------

    def assert_refused(self, unit_dir, runner=None):
        runner = runner or (lambda args: self.run_ttyhub(args, unit_dir))
        r = runner(["-r"])
        self.assertEqual(r.stdout, MANAGER_FAILED, r)
        self.assertEqual(r.returncode, 1, r)
        r = runner(["-i", "/opt/x/ttyhub"])
        self.assertEqual(r.stdout, CREATE_FAILED, r)
        self.assertEqual(r.returncode, 1, r)

    def test_missing_unit_directory(self):
        self.assert_refused(os.path.join(self.dir, "missing"))
        self.assertEqual(os.listdir(self.dir), [])

    def test_unit_directory_that_is_a_file(self):
        path = os.path.join(self.dir, "file")
        open(path, "w").close()
        self.assert_refused(path)

    def run_wrapped(self, wrapper, args):
        """ttyhub behind a wrapper command (dropped rights, a mount namespace), with the unit
        directory of the test; None when the wrapper itself could not do its part."""
        harness.hold_port_lock()
        p = subprocess.run(wrapper + [harness.EXE] + args, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=harness.RUN_TIMEOUT,
                           env=harness.target_env({"TTYHUB_UNIT_DIR": self.dir}))
        if p.returncode not in (0, 1) and not p.stdout:
            return None  # setpriv, unshare or mount failed: their message is on stderr
        r = harness.Result(p.returncode, p.stdout, p.stderr)
        self.assertEqual(harness.crash_report(p.returncode, p.stdout, p.stderr), [], r)
        return r

    def test_unit_directory_not_writable_for_the_user(self):
        # An existing entry must not be removable either.
        self.install("/opt/x/ttyhub")
        os.chmod(self.dir, 0o755)
        if os.geteuid() != 0:
            os.chmod(self.dir, 0o555)
            self.addCleanup(os.chmod, self.dir, 0o755)
            self.assert_refused(self.dir)
        else:
            # Root writes everywhere: run as nobody, without administrator rights.
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                self.skipTest("running as root and no setpriv to drop the rights")
            wrapper = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
            if self.run_wrapped(wrapper, ["-r"]) is None:
                self.skipTest("cannot run as uid 65534 here (a user namespace without it?)")
            self.assert_refused(self.dir, lambda args: self.run_wrapped(wrapper, args))
        self.assert_entry("/opt/x/ttyhub")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount"),
                         "needs root, unshare and mount")
    def test_unit_directory_on_a_read_only_mount(self):
        self.install("/opt/x/ttyhub")
        # In a mount namespace of its own the directory is a read-only bind mount of itself.
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
                   self.dir]
        if self.run_wrapped(wrapper, ["-r"]) is None:
            self.skipTest("no read-only bind mount in a mount namespace here")
        self.assert_refused(self.dir, lambda args: self.run_wrapped(wrapper, args))
        self.assert_entry("/opt/x/ttyhub")


def stall_a_write(test, pty):
    """A client relaying at 300 bits per second on COM1 whose last 1000 bytes the service is
    writing to a device that takes none (a pty whose other side reads nothing); returns the
    client."""
    c = test.client()
    c.command(b"speed 300", screens.Settings(speed=300).status())
    c.open()
    rs.sync_relay(test, c, pty)
    rs.fill_device_output(pty)
    c.send(rs.payload(1000, 50))
    time.sleep(0.3)
    return c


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
        self.assertTrue(wait_until(harness.port_9600_free, 1.0, "port 9600 free"))
        return status

    def assert_from(self, notify, s):
        self.assertEqual({pid for pid, _ in notify.messages}, {s.pid},
                         "every datagram comes from the service's main process")

    def assert_quiet_output(self, s):
        # Standard output holds at most the read errors of clients that left in the console
        # (the readiness probe is one); the debugger channel says nothing.
        self.assertRegex(s.stdout, re.compile(b"^(" + screens.NO_PORT_READ_LINE + b")*$"))
        self.assertEqual(s.stderr, b"")

    def test_without_notify_socket_the_dispatcher_fails(self):
        # As from a Windows command prompt: the debugger line, exit 0, nothing on stdout.
        env = service_env()
        r = harness.run_once([], env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, b"", r)
        self.assertEqual(r.stderr, DISPATCHER_FAILED, r)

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
        # The console, and a relay both ways through COM1.
        pty = self.pty(1)
        c = self.client()
        c.command(b"status", screens.status())
        c.open()
        # Client to device first: once that has arrived the pumps run, and the device's
        # input, purged before they started, can no longer be purged.
        c.send(b"to device \x00\xff")
        self.assertEqual(pty.recv_exact(12), b"to device \x00\xff")
        pty.write(b"from device\r\n")
        c.expect(b"from device\r\n", what="device to client")
        c.leave()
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
        self.assertTrue(wait_until(harness.port_9600_free, 1.0, "port 9600 free"))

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
        self.assertTrue(wait_until(harness.port_9600_free, 1.0, "port 9600 free"))

    def test_lost_notify_socket_fails_the_reports_not_the_stop(self):
        notify = self.notify()
        s = self.start_service(notify)
        notify.close()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(EXIT_BOUND), 0, s.describe())
        self.assertEqual(s.crash_report(), [])
        # The stop-pending report and the handler's last report fail; the stopped report's
        # result is not examined.
        self.assertEqual(s.stderr, STATUS_FAILED % ERROR_FAILED_SERVICE_CONTROLLER_CONNECT * 2)
        self.assertTrue(wait_until(harness.port_9600_free, 1.0, "port 9600 free"))


# =========================================================================================
# Windows: wine's service control manager
# =========================================================================================

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\ttyhub"
COPY_DIRS = ("ttyhub-svc-test", "ttyhub svc test")  # under drive_c, ours alone

SVCCTL_SOURCE = r"""
/* svcctl: what wine's sc cannot do. "svcctl control NAME CODE" sends any control code and
   prints the status that comes back; "svcctl query NAME" prints the current status.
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
                           | SERVICE_USER_DEFINED_CONTROL);
    if (!service) { printf("error=%lu\n", GetLastError()); return 1; }
    if (!strcmp(argv[1], "control") && argc == 4) {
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


def our_processes(session):
    """Unix PIDs of the prefix's processes that run one of this module's copies of ttyhub.exe
    (services.exe starts them for us; nothing else runs those files)."""
    pids = []
    for pid in session.processes():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("latin-1").lower()
        except OSError:
            continue
        if any(("\\%s\\ttyhub.exe" % name) in cmdline for name in COPY_DIRS):
            pids.append(pid)
    return pids


def clean_up_service(session):
    """Stop the service if it runs (by the service manager, then by the PID of our own copy),
    and delete its entry."""
    query = sc_query(session)
    if query is not None and query[0] != "STOPPED" and our_processes(session):
        wine_run(session, ["sc", "stop", "ttyhub"])
    deadline = time.monotonic() + 15
    while our_processes(session) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in our_processes(session):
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

    # ---- steps ---------------------------------------------------------------------------

    def install(self, path):
        r = harness.run_once(["-i", path])
        self.assertEqual(r.stdout, created(path), r)
        self.assertEqual(r.returncode, 1, r)

    def remove(self, expect=DELETED):
        r = harness.run_once(["-r"])
        self.assertEqual(r.stdout, expect, r)
        self.assertEqual(r.returncode, 1, r)

    def net_start(self):
        harness.require_port_free()
        self.session.verify_ports()
        return self.wine(["net", "start", "ttyhub"], 120)

    def wait_state(self, state, timeout=30):
        return wait_until(lambda: (lambda q: q if q and q[0] == state else None)(
            self.query()), timeout, "service state %s" % state, interval=0.2)

    def stop_and_wait(self):
        """`wine sc stop`: the service process ends and port 9600 is free (bounded waits).
        The state the service manager shows then is test_stop_leaves_the_service_stopped's
        business (see there)."""
        rc, out = self.wine(["sc", "stop", "ttyhub"])
        self.assertEqual(rc, 0, out)
        wait_until(lambda: not self.processes(), 15, "the service process to end")
        wait_until(harness.port_9600_free, 5, "port 9600 free")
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
        self.assertTrue(wait_until(lambda: not self.processes(), 15, "the service process to end"))
        took = time.monotonic() - asked
        self.assertLess(took, STOP_BOUND, "a stalled device write held the stop")
        wait_until(harness.port_9600_free, 5, "port 9600 free")
        self.remove()
        print("stop with a stalled write: %.2f s after sc stop returned (%.2f s with it)"
              % (took, time.monotonic() - t0))

    def test_start_serve_control_and_stop(self):
        self.install(self.copies["ttyhub-svc-test"])
        rc, out = self.net_start()
        self.assertEqual(rc, 0, out)
        self.wait_state("RUNNING")
        self.assertTrue(self.processes(), "no service process")
        # The console, and a relay both ways through COM1.
        pty = self.pty(1)
        c = self.client()
        c.command(b"status", screens.status())
        c.open()
        # Client to device first (the device's input is purged before the pumps start).
        c.send(b"to device")
        self.assertEqual(pty.recv_exact(9), b"to device")
        pty.write(b"from device\r\n")
        c.expect(b"from device\r\n", what="device to client")
        c.leave()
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
        wait_until(lambda: not self.processes(), CONSOLE_STOP_BOUND, "the service process to end")
        ended = time.monotonic()
        state, exit_code, query = self.wait_state("STOPPED", timeout=5)
        self.assertEqual(exit_code, 0, query)
        self.assertLess(ended - handed_over, CONSOLE_STOP_BOUND)
        sys.stdout.write("[service] sc stop with a client in the console: sc %.2f s, client's "
                         "end +%.2f s, process ended +%.2f s\n"
                         % (handed_over - t0, closed - handed_over, ended - handed_over))
        wait_until(harness.port_9600_free, 5, "port 9600 free")
        self.remove()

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
            wait_until(lambda: not self.processes(), 10, "the service process to end")
        self.remove()

    def test_removing_a_running_service_marks_it_for_deletion(self):
        self.install(self.copies["ttyhub-svc-test"])
        self.assertEqual(self.net_start()[0], 0)
        self.wait_state("RUNNING")
        self.remove()
        # Not stopped: it still serves.
        self.client().leave()
        self.stop_and_wait()
        wait_until(lambda: self.entry() is None, 10, "the entry to go")
        self.remove(OPEN_FAILED)


if __name__ == "__main__":
    harness.main()
