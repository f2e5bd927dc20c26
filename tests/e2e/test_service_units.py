"""The systemd unit files that "-i" and "-r" write and delete, natively (TTYHUB_TARGET=native).

"-i" and "-r" work on unit files in a private directory (TTYHUB_UNIT_DIR, a temporary directory
of each test); nothing outside it is touched. Every wait is bounded.
"""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness
import screens
from service_support import (
    IS_WINE,
    CREATE_FAILED,
    MANAGER_FAILED,
    OPEN_FAILED,
    DELETED,
    DISPLAY_NAME,
    created,
)

# Where the sandbox leaves the service exposed, as `systemd-analyze security` names the
# items, and why it must: root with no capability opens any driver's device node whatever
# its owner and group (no user of its own, no private /dev, no device list); it serves TCP/IP
# on every address (host network, no address list) and talks to the journal and the notify
# socket (AF_UNIX). Every other item must be in force; how much these weigh together is
# tests/unit/service_unit_test.cpp's rating, what the sandbox refuses under a real systemd
# is tests/system/test_systemd.py's.
EXPOSED_BY_NEED = {
    "User=/DynamicUser=", "PrivateUsers=", "PrivateDevices=", "DeviceAllow=",
    "RootDirectory=/RootImage=", "PrivateNetwork=", "IPAddressDeny=",
    "RestrictAddressFamilies=~AF_(INET|INET6)", "RestrictAddressFamilies=~AF_UNIX",
}


# A server that dies comes back after a pause, up to five starts a minute; a clean stop is final.
# tests/system/test_systemd.py shows both under a real systemd.
START_LIMIT = [("StartLimitIntervalSec", "60"), ("StartLimitBurst", "5")]
RESTART = [("Restart", "on-failure"), ("RestartSec", "2")]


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
        self.assertEqual(r.returncode, 0, r)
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
        unit = self.read_unit()
        self.assertEqual(sorted(unit), ["Install", "Service", "Unit"])
        self.assertEqual(unit["Unit"], [("Description", DISPLAY_NAME),
                                        ("Documentation", "man:ttyhub(8)"),
                                        ("After", "network.target")] + START_LIMIT)
        self.assertEqual(unit["Install"], [("WantedBy", "multi-user.target")])
        # The service's own lines; its sandbox is judged by what systemd makes of it
        # (test_systemd_rates_the_sandbox).
        service = unit["Service"]
        self.assertEqual([v for k, v in service if k == "Type"], ["notify"])
        self.assertEqual([v for k, v in service if k == "ExecStart"], [exec_start])
        self.assertEqual([(k, v) for k, v in service if k.startswith("Restart")], RESTART)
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

    def test_program_that_is_not_an_absolute_path_is_refused(self):
        # systemd runs only an absolute path; a relative one would make a unit it cannot
        # load. A name starting with one of its prefix characters ("-", "@", ":", "+", "!")
        # is relative too.
        for path in ("./ttyhub", "ttyhub", "bin/ttyhub", "../x/ttyhub", "-opt/ttyhub",
                     '"./my dir/ttyhub" -x', "~/ttyhub", "C:ttyhub.exe"):
            with self.subTest(path=path):
                r = self.run_ttyhub(["-i", path])
                self.assertEqual(r.stdout, CREATE_FAILED, r)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(os.listdir(self.dir), [])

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
                self.assertEqual(r.returncode, 1, r)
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

    @unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
    def test_systemd_rates_the_sandbox(self):
        self.install("/usr/local/bin/ttyhub")
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                            "--json=short", self.unit], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-2000:])
        items = json.loads(r.stdout)
        names = {item["name"] for item in items}
        # The items themselves are systemd's: a version that renames one says so here.
        self.assertLessEqual(EXPOSED_BY_NEED, names, "items this systemd does not rate")
        # Rated "does not matter" (set is None) where the service runs as root.
        exposed = {item["name"] for item in items if item["set"] is False}
        self.assertEqual(exposed - EXPOSED_BY_NEED, set(), "restrictions not in force")
        self.assertEqual(EXPOSED_BY_NEED - exposed, set(), "restricted beyond what the server "
                         "may lose: it needs those to work")

    # ---- telling systemd ------------------------------------------------------------------

    FAKE_SYSTEMCTL = ('#!/bin/sh\n'
                      '# Stands in for systemctl: records its arguments and its stdin and stdout.\n'
                      'printf \'%s|%s|%s\\n\' "$*" "$(readlink /proc/$$/fd/0)" '
                      '"$(readlink /proc/$$/fd/1)" >> "$TTYHUB_FAKE_SYSTEMCTL_LOG"\n')

    # Who may tell the machine's systemd: only a run on its own directory. A directory of
    # its own (TTYHUB_UNIT_DIR set, to whatever path) never calls systemctl at all.
    RELOAD_CALL = "--no-ask-password daemon-reload|/dev/null|/dev/null"

    def fake_systemctl(self):
        """A mount namespace runner in which /run/systemd says that systemd runs the machine
        (or not), a fake systemctl stands in for /usr/bin/systemctl and comes first on PATH,
        and /etc/systemd/system is this test's directory; nothing leaks out. Returns
        run(args, systemd_runs, unit_dir) and calls(), the fake's calls so far; unit_dir None
        runs without TTYHUB_UNIT_DIR."""
        aux = tempfile.mkdtemp(prefix="ttyhub-fake-systemctl-")
        self.addCleanup(shutil.rmtree, aux, True)
        fake = os.path.join(aux, "systemctl")
        with open(fake, "w") as f:
            f.write(self.FAKE_SYSTEMCTL)
        os.chmod(fake, 0o755)
        log = os.path.join(aux, "calls.log")

        def run(args, systemd_runs, unit_dir):
            script = ("set -e; mount -t tmpfs ttyhub-e2e /run/systemd; %s"
                      'mount --bind "$0" /usr/bin/systemctl; '
                      'mount --bind "$1" /etc/systemd/system; shift; exec "$@"'
                      % ("mkdir /run/systemd/system; " if systemd_runs else ""))
            env = harness.target_env({"TTYHUB_FAKE_SYSTEMCTL_LOG": log,
                                      "PATH": aux + os.pathsep + os.environ.get("PATH", "")})
            env.pop("TTYHUB_UNIT_DIR", None)
            if unit_dir is not None:
                env["TTYHUB_UNIT_DIR"] = unit_dir
            p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script, fake, self.dir, harness.EXE] + args,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=harness.RUN_TIMEOUT, env=env)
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

        return run, calls

    NEEDS_NAMESPACE = unittest.skipUnless(
        os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount")
        and os.path.isfile("/usr/bin/systemctl") and os.path.isdir("/etc/systemd/system"),
        "needs root, unshare, mount, /usr/bin/systemctl and /etc/systemd/system")

    @NEEDS_NAMESPACE
    def test_a_running_systemd_is_told_to_reload(self):
        # Its own directory, /etc/systemd/system (here this test's directory in its place).
        run, calls = self.fake_systemctl()
        # Without systemd: no call at all.
        self.assertEqual(run(["-i", "/opt/x/ttyhub"], False, None).stdout,
                         created("/opt/x/ttyhub"))
        self.assertTrue(os.path.isfile(self.unit), "the unit went elsewhere")
        self.assertEqual(run(["-r"], False, None).stdout, DELETED)
        self.assertEqual(calls(), [])
        # With systemd: one reload after each change, none after a failure; never a start
        # or a stop.
        self.assertEqual(run(["-i", "/opt/x/ttyhub"], True, None).stdout,
                         created("/opt/x/ttyhub"))
        self.assertEqual(calls(), [self.RELOAD_CALL])
        self.assertEqual(run(["-i", "/opt/x/ttyhub"], True, None).stdout, CREATE_FAILED)
        self.assertEqual(calls(), [self.RELOAD_CALL])
        self.assertEqual(run(["-r"], True, None).stdout, DELETED)
        self.assertEqual(run(["-r"], True, None).stdout, OPEN_FAILED)
        self.assertEqual(calls(), [self.RELOAD_CALL, self.RELOAD_CALL])
        self.assert_no_entry()

    @NEEDS_NAMESPACE
    def test_a_unit_directory_of_its_own_never_calls_systemctl(self):
        # With systemd running the machine, and whatever the directory's path: this test's
        # directory, and /etc/systemd/system itself when TTYHUB_UNIT_DIR names it.
        run, calls = self.fake_systemctl()
        for unit_dir in (self.dir, "/etc/systemd/system"):
            with self.subTest(unit_dir=unit_dir):
                before = len(calls())
                for systemd_runs in (True, False):
                    self.assertEqual(run(["-i", "/opt/x/ttyhub"], systemd_runs, unit_dir).stdout,
                                     created("/opt/x/ttyhub"))
                    if unit_dir == self.dir:
                        self.assert_entry("/opt/x/ttyhub")
                    self.assertTrue(os.path.isfile(self.unit), "the unit went elsewhere")
                    self.assertEqual(run(["-i", "/opt/x/ttyhub"], systemd_runs, unit_dir).stdout,
                                     CREATE_FAILED)
                    self.assertEqual(run(["-r"], systemd_runs, unit_dir).stdout, DELETED)
                    self.assert_no_entry()
                    self.assertEqual(run(["-r"], systemd_runs, unit_dir).stdout, OPEN_FAILED)
                self.assertEqual(calls()[before:], [])

    # ---- remove --------------------------------------------------------------------------

    def test_remove_deletes_the_unit_and_its_link(self):
        self.install("/opt/x/ttyhub")
        r = self.run_ttyhub(["-r"])
        self.assertEqual(r.stdout, DELETED, r)
        self.assertEqual(r.returncode, 0, r)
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
        self.assertEqual(r.returncode, 0, r)
        self.assert_no_entry()
        r = self.run_ttyhub(["-r", "extra", "args"])
        self.assertEqual(r.stdout, OPEN_FAILED, r)
        self.assertEqual(r.returncode, 1, r)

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
                self.assertEqual(r.returncode, 1, r)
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


if __name__ == "__main__":
    harness.main()
