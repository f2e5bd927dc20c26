"""The release packages and the demo.

- The Debian package that `cmake --build BUILD --target package` makes (built here first):
  its metadata and contents as dpkg-deb shows them, a clean lintian run, and, in a throw-away
  copy of a Debian root with systemd (tests/system/rootfs.sh), an install, a foreground run of
  /usr/sbin/ttyhub -d that relays through a loopback device, the service installed with -i and
  started, and removals: the one that takes the program away stops and deletes the unit that
  runs it (by hand when its "-r" fails); an upgrade, and a unit that runs another copy of the
  program, keep theirs.
- ttyhub-VERSION-win64.zip of the Windows build: exactly the stripped ttyhub.exe, README.txt (the
  Windows user's, packaging/windows/README.txt) and LICENSE.txt with CR LF line ends; the
  unpacked ttyhub.exe passes the console's first-screen and open cases and the relay's byte
  cases under wine. (The installer beside it: tests/e2e/test_installer.py.)
- scripts/run.sh --demo in a network namespace of its own (demo_session.py).

The machine's own root is never installed into: every dpkg call runs inside the container.
"""

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TTYHUB_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("TTYHUB_BUILD_DIR") or os.path.join(SOURCE, "build")
WIN_EXE = os.environ.get("TTYHUB_WIN_EXE", "")
CACHE = os.environ.get("TTYHUB_CACHE") or os.path.expanduser("~/.cache/ttyhub")
E2E = os.path.join(SOURCE, "tests", "e2e")
PRIVATE_NET = os.path.join(SOURCE, "tests", "private-net.sh")
sys.path.insert(0, E2E)
sys.path.insert(0, HERE)

import container  # noqa: E402
import screens  # noqa: E402

BUILD_TIMEOUT = 600
BOOT_TIMEOUT = 240
TOOL_TIMEOUT = 120
SUITE_TIMEOUT = 600


def run(args, timeout=TOOL_TIMEOUT, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)


def version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(ttyhub VERSION ([0-9.]+)", f.read()).group(1)


VERSION = version()


def architecture():
    return run(["dpkg", "--print-architecture"]).stdout.decode().strip()


def build_target(build_dir, target):
    r = run(["cmake", "--build", build_dir, "--target", target], timeout=BUILD_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError("cmake --build %s --target %s failed:\n%s%s"
                             % (build_dir, target, r.stdout.decode()[-3000:], r.stderr.decode()[-3000:]))


_deb = None


def deb():
    """The package, built from the current build directory once per run of this module."""
    global _deb
    if _deb is None:
        build_target(BUILD, "package")
        _deb = os.path.join(BUILD, "ttyhub_%s_%s.deb" % (VERSION, architecture()))
        if not os.path.isfile(_deb):
            raise AssertionError("the package target made no %s" % _deb)
    return _deb


def read_source(name):
    with open(os.path.join(SOURCE, name), "rb") as f:
        return f.read()


# ---- the Debian package as files ---------------------------------------------------------

# Every path in the package, with its mode; everything is owned by root.
EXPECTED_CONTENTS = {
    "./usr/": "drwxr-xr-x",
    "./usr/sbin/": "drwxr-xr-x",
    "./usr/sbin/ttyhub": "-rwxr-xr-x",
    "./usr/share/": "drwxr-xr-x",
    "./usr/share/doc/": "drwxr-xr-x",
    "./usr/share/doc/ttyhub/": "drwxr-xr-x",
    "./usr/share/doc/ttyhub/README.md": "-rw-r--r--",
    "./usr/share/doc/ttyhub/changelog.gz": "-rw-r--r--",
    "./usr/share/doc/ttyhub/copyright": "-rw-r--r--",
    "./usr/share/doc/ttyhub/examples/": "drwxr-xr-x",
    "./usr/share/doc/ttyhub/examples/99-ttyhub.rules": "-rw-r--r--",
    "./usr/share/doc/ttyhub/examples/ttyhub-allow.conf": "-rw-r--r--",
    "./usr/share/lintian/": "drwxr-xr-x",
    "./usr/share/lintian/overrides/": "drwxr-xr-x",
    "./usr/share/lintian/overrides/ttyhub": "-rw-r--r--",
    "./usr/share/man/": "drwxr-xr-x",
    "./usr/share/man/man8/": "drwxr-xr-x",
    "./usr/share/man/man8/ttyhub.8.gz": "-rw-r--r--",
}

MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "MODES", "CONSOLE", "COM PORTS ON LINUX",
                "EXIT STATUS", "FILES", "DIAGNOSTICS", "SECURITY", "EXAMPLES"]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = deb()
        cls.tree = tempfile.mkdtemp(prefix="ttyhub-deb-")
        r = run(["dpkg-deb", "-R", cls.deb, cls.tree])
        if r.returncode != 0:
            raise AssertionError("dpkg-deb -R failed: %r" % r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def test_metadata(self):
        r = run(["dpkg-deb", "-f", self.deb])
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", r.stdout.decode(), re.M))
        for name, want in (("Package", "ttyhub"), ("Version", VERSION), ("Architecture", architecture()),
                           ("Section", "net"), ("Priority", "optional")):
            self.assertEqual(fields.get(name), want, name)
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        # Computed from the binary, which is linked statically: it needs no other package.
        self.assertNotIn("Depends", fields)
        self.assertTrue(fields.get("Description", "").startswith("serial port server"), fields)
        self.assertIn(" .\n", r.stdout.decode(), "the long description has no paragraphs")
        # No script installs or starts anything; prerm only takes a unit of the program away.
        self.assertEqual(sorted(os.listdir(self.path("DEBIAN"))), ["control", "md5sums", "prerm"])
        self.assertEqual(os.stat(self.path("DEBIAN", "prerm")).st_mode & 0o777, 0o755)

    def test_contents(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode().splitlines()
        got = {}
        for line in listing:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            got[name] = mode
        self.assertEqual(got, EXPECTED_CONTENTS)

    def test_program_is_stripped(self):
        sections = run(["readelf", "-S", "-W", self.path("usr", "sbin", "ttyhub")]).stdout.decode()
        self.assertIn(".text", sections)
        for name in (".symtab", ".debug_info", ".debug_line"):
            self.assertNotIn(name, sections)

    def test_documents(self):
        doc = self.path("usr", "share", "doc", "ttyhub")
        with open(os.path.join(doc, "README.md"), "rb") as f:
            self.assertEqual(f.read(), read_source("README.md"))
        with open(os.path.join(doc, "copyright")) as f:
            copyright_file = f.read()
        # The machine-readable format, with the license text of LICENSE.
        self.assertTrue(copyright_file.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertRegex(copyright_file, r"(?m)^Files: \*\nCopyright: 2026 the ttyhub developers\nLicense: Expat$")
        license_words = read_source("LICENSE").decode().split("Permission", 1)[1].split()
        self.assertIn(" ".join(license_words), " ".join(copyright_file.replace("\n .\n", "\n").split()))
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), r"^ttyhub \(%s\) " % re.escape(VERSION))
        with open(os.path.join(doc, "examples", "99-ttyhub.rules")) as f:
            self.assertRegex(f.read(), r'(?m)^SUBSYSTEM=="tty", .*SYMLINK\+="ttyhub/com1"$')
        with open(os.path.join(doc, "examples", "ttyhub-allow.conf"), "rb") as f:
            self.assertEqual(f.read(), read_source("packaging/ttyhub-allow.conf"))

    def test_manual_page_renders_without_warnings(self):
        page = os.path.join(self.tree, "ttyhub.8")
        with gzip.open(self.path("usr", "share", "man", "man8", "ttyhub.8.gz"), "rb") as f, open(page, "wb") as out:
            out.write(f.read())
        r = run(["groff", "-ww", "-z", "-man", page])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = run(["man", "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        text = r.stdout.decode()
        self.assertTrue(text.startswith("TTYHUB(8)"), text[:200])
        for heading in MAN_SECTIONS:
            self.assertRegex(text, r"(?m)^%s$" % heading)
        for name in ("/etc/systemd/system/ttyhub.service", "/dev/ttyhub/com", "/run/lock", "TTYHUB_PORTS",
                     "journalctl", "9600"):
            self.assertIn(name, text)

    def test_lintian_is_clean(self):
        r = run(["lintian", "--fail-on", "error,warning", "--display-info", self.deb], timeout=300)
        out = r.stdout.decode()
        tags = [line for line in out.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual((r.returncode, tags), (0, []), out + r.stderr.decode())


# ---- the package in a container with systemd ------------------------------------------------

# Runs as a oneshot unit in the booted container: each check appends "name=value" to the results;
# the log keeps every command's output for a failure message.
CHECK_SCRIPT = r"""#!/bin/sh
exec >/root/check.log 2>&1
set -x
r() { echo "$1=$2" >>/root/results; }
exists() { if [ -e "$1" ] || [ -L "$1" ]; then echo yes; else echo no; fi; }
unit=/etc/systemd/system/ttyhub.service
link=/etc/systemd/system/multi-user.target.wants/ttyhub.service

dpkg -i /root/ttyhub.deb; r install "$?"
r program "$(stat -c %a:%U /usr/sbin/ttyhub)"
r unit_after_install "$(exists $unit)"
r active_after_install "$(systemctl is-active ttyhub.service)"
r man_page "$(exists /usr/share/man/man8/ttyhub.8.gz)"

# The foreground mode, with COM1 a loopback device.
mkdir -p /tmp/ports
socat PTY,link=/tmp/ports/com1,rawer PIPE & device=$!
TTYHUB_PORTS=/tmp/ports /usr/sbin/ttyhub -d >/root/foreground.out 2>&1 & server=$!
r foreground_client "$(python3 /root/client.py relay 2>&1)"
kill "$server"; wait "$server"
kill "$device"; wait "$device"
r foreground_out "$(head -n 1 /root/foreground.out)"

# The service, installed the way the README says, then the package removed under it.
out=$(/usr/sbin/ttyhub -i /usr/sbin/ttyhub); r install_service_status "$?"
r install_service "$(echo "$out" | head -n 1)"
systemctl start ttyhub.service
r active_service "$(systemctl is-active ttyhub.service)"
r service_client "$(python3 /root/client.py first-screen 2>&1)"
dpkg -r ttyhub 2>/root/remove.err; r remove "$?"
cat /root/remove.err
r remove_by_hand "$(grep -c 'by hand' /root/remove.err)"
r active_after_remove "$(systemctl is-active ttyhub.service)"
r load_after_remove "$(systemctl show -p LoadState --value ttyhub.service)"
r unit_after_remove "$(exists $unit)"
r link_after_remove "$(exists $link)"
r processes_after_remove "$(pgrep -x ttyhub || echo none)"
r program_after_remove "$(exists /usr/sbin/ttyhub)"
r doc_after_remove "$(exists /usr/share/doc/ttyhub)"
r man_after_remove "$(exists /usr/share/man/man8/ttyhub.8.gz)"
r listed_after_remove "$(dpkg-query -W -f='${Status}' ttyhub 2>/dev/null || echo forgotten)"

# An upgrade (the same package again) keeps the program and so the unit.
dpkg -i /root/ttyhub.deb
/usr/sbin/ttyhub -i /usr/sbin/ttyhub
dpkg -i /root/ttyhub.deb; r reinstall "$?"
r unit_after_reinstall "$(exists $unit)"
dpkg -r ttyhub
r unit_after_second_remove "$(exists $unit)"

# A unit that runs another copy of the program is not the package's to take.
dpkg -i /root/ttyhub.deb
cp /usr/sbin/ttyhub /usr/local/sbin/ttyhub
/usr/local/sbin/ttyhub -i /usr/local/sbin/ttyhub
dpkg -r ttyhub
r other_unit_after_remove "$(exists $unit)"
/usr/local/sbin/ttyhub -r; r other_remove_status "$?"

# A "-r" that fails (by its exit status): the removal takes the unit away by hand and says so.
dpkg -i /root/ttyhub.deb
/usr/sbin/ttyhub -i /usr/sbin/ttyhub
cp /root/failing_ttyhub /usr/sbin/ttyhub
dpkg -r ttyhub 2>/root/remove.err; r failed_remove "$?"
cat /root/remove.err
said="failed: Couldn.t delete ttyhub service; removing $unit by hand"
r failed_remove_said "$(grep -c "$said" /root/remove.err)"
r unit_after_failed_remove "$(exists $unit)"
r link_after_failed_remove "$(exists $link)"
r program_after_failed_remove "$(exists /usr/sbin/ttyhub)"

r done yes
systemctl poweroff
"""

# Stands in for the package's program when its "-r" must fail.
FAILING_PROGRAM = """#!/bin/sh
echo "Couldn't delete ttyhub service"
exit 1
"""

CHECK_UNIT = """[Unit]
Description=checks of the ttyhub package
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh /root/check.sh
"""

# The client inside the container: the first screen byte for byte, and with "relay" an open and
# every byte value back from the loopback device.
CLIENT = r"""import socket, sys, time
first = open("/root/first_screen", "rb").read()
opened = open("/root/opened", "rb").read()
deadline = time.monotonic() + 10
while True:
    try:
        s = socket.create_connection(("127.0.0.1", 9600), timeout=5)
        break
    except OSError:
        if time.monotonic() > deadline:
            print("no server on port 9600"); sys.exit(1)
        time.sleep(0.05)
def expect(want, what):
    got = b""
    while len(got) < len(want):
        chunk = s.recv(len(want) - len(got))
        if not chunk:
            break
        got += chunk
    if got != want:
        print("%s: got %r, want %r" % (what, got[-200:], want[-200:])); sys.exit(1)
expect(first, "first screen")
if sys.argv[1] == "relay":
    s.sendall(b"open\r")
    expect(b"open" + opened, "reply to open")
    data = bytes(range(256)) * 4
    s.sendall(data)
    expect(data, "loopback answer")
print("ok")
"""


def nspawn_usable():
    if os.geteuid() != 0:
        return "needs root (systemd-nspawn)"
    if shutil.which("systemd-nspawn") is None:
        return "no systemd-nspawn (package systemd-container)"
    return None


class PackageInContainer(unittest.TestCase):
    """One boot of a fresh copy of the cached root runs CHECK_SCRIPT; the cases read its results."""

    results = None
    log = ""

    @classmethod
    def setUpClass(cls):
        reason = nspawn_usable()
        if reason:
            raise unittest.SkipTest(reason)
        package = deb()
        r = run([os.path.join(HERE, "rootfs.sh")], timeout=900)
        if r.returncode != 0:
            raise AssertionError("rootfs.sh failed: %s" % r.stderr.decode()[-3000:])
        cached = r.stdout.decode().strip().splitlines()[-1]
        os.makedirs(CACHE, exist_ok=True)
        cls.copy_dir = tempfile.mkdtemp(prefix="package-test-", dir=CACHE)
        root = os.path.join(cls.copy_dir, "root")
        try:
            subprocess.run(["cp", "-a", "--reflink=auto", cached, root], check=True, timeout=BUILD_TIMEOUT)
            cls._prepare(root, package)
            cls._boot(root)
        except BaseException:
            shutil.rmtree(cls.copy_dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.copy_dir, ignore_errors=True)

    @classmethod
    def _prepare(cls, root, package):
        home = os.path.join(root, "root")
        shutil.copy(package, os.path.join(home, "ttyhub.deb"))
        files = {"check.sh": CHECK_SCRIPT, "client.py": CLIENT, "failing_ttyhub": FAILING_PROGRAM}
        for name, text in files.items():
            with open(os.path.join(home, name), "w") as f:
                f.write(text)
        for name, data in (("first_screen", screens.FIRST_SCREEN), ("opened", screens.TITLE + screens.OPENED)):
            with open(os.path.join(home, name), "wb") as f:
                f.write(data)
        units = os.path.join(root, "etc", "systemd", "system")
        with open(os.path.join(units, "package-check.service"), "w") as f:
            f.write(CHECK_UNIT)
        wants = os.path.join(units, "multi-user.target.wants")
        os.makedirs(wants, exist_ok=True)
        os.symlink("/etc/systemd/system/package-check.service", os.path.join(wants, "package-check.service"))

    @classmethod
    def _boot(cls, root):
        console = os.path.join(cls.copy_dir, "console.log")
        # A cgroup of its own, as every container of these tests: none shares a unit's cgroup.
        cgroup = container.OwnCgroup(os.path.basename(cls.copy_dir))
        with open(console, "wb") as out:
            p = subprocess.Popen(cgroup.command(["systemd-nspawn", "-q", "-D", root, "--register=no",
                                                 "--keep-unit", "--private-network", "--boot"]),
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                p.wait(BOOT_TIMEOUT)
            except subprocess.TimeoutExpired:
                # Ask the container to shut down (nspawn passes it on to its init), then end it.
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(30)
            finally:
                cgroup.remove()
        home = os.path.join(root, "root")
        try:
            with open(os.path.join(home, "check.log"), errors="replace") as f:
                cls.log = f.read()
        except OSError:
            with open(console, errors="replace") as f:
                cls.log = "no check.log; the container's console said:\n" + f.read()[-4000:]
        cls.results = {}
        try:
            with open(os.path.join(home, "results")) as f:
                for line in f:
                    name, _, value = line.rstrip("\n").partition("=")
                    cls.results[name] = value
        except OSError:
            pass

    def check(self, table):
        for name, want in table:
            with self.subTest(name):
                self.assertIn(name, self.results, "the check script never got there; its log:\n" + self.log[-4000:])
                self.assertEqual(self.results[name], want, "%s; the check script's log:\n%s" % (name, self.log[-4000:]))

    def test_the_checks_ran_to_the_end(self):
        self.check([("done", "yes")])

    def test_install_and_a_foreground_run(self):
        self.check([
            ("install", "0"),
            ("program", "755:root"),
            ("man_page", "yes"),
            # The package neither writes nor starts a service.
            ("unit_after_install", "no"),
            ("active_after_install", "inactive"),
            ("foreground_client", "ok"),
            ("foreground_out", screens.RUNNING.decode().rstrip("\n")),
        ])

    def test_removal_under_a_running_service(self):
        self.check([
            ("install_service", "Created service 'ttyhub', binary path /usr/sbin/ttyhub"),
            ("install_service_status", "0"),
            ("active_service", "active"),
            ("service_client", "ok"),
            ("remove", "0"),
            # "-r" exited with 0: nothing was left to remove by hand.
            ("remove_by_hand", "0"),
            ("active_after_remove", "inactive"),
            ("load_after_remove", "not-found"),
            ("unit_after_remove", "no"),
            ("link_after_remove", "no"),
            ("processes_after_remove", "none"),
            ("program_after_remove", "no"),
            ("doc_after_remove", "no"),
            ("man_after_remove", "no"),
            ("listed_after_remove", "forgotten"),
        ])

    def test_upgrade_and_other_programs_keep_their_unit(self):
        self.check([
            ("reinstall", "0"),
            ("unit_after_reinstall", "yes"),
            ("unit_after_second_remove", "no"),
            ("other_unit_after_remove", "yes"),
            ("other_remove_status", "0"),
        ])

    def test_removal_when_the_programs_remove_fails(self):
        self.check([
            ("failed_remove", "0"),
            ("failed_remove_said", "1"),
            ("unit_after_failed_remove", "no"),
            ("link_after_failed_remove", "no"),
            ("program_after_failed_remove", "no"),
        ])


# ---- the Windows zip ---------------------------------------------------------------------------

def pe_symbols(path):
    """(PointerToSymbolTable, NumberOfSymbols) of a PE file's COFF header: both 0 when stripped."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise AssertionError("%s is not a PE file" % path)
    return struct.unpack_from("<II", data, pe + 4 + 8)


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WIN_EXE:
            raise unittest.SkipTest("no Windows build given (TTYHUB_WIN_EXE)")
        win_build = os.path.dirname(WIN_EXE)
        if os.path.isfile(os.path.join(win_build, "CMakeCache.txt")):
            build_target(win_build, "win64_zip")
        cls.zip = os.path.join(win_build, "ttyhub-%s-win64.zip" % VERSION)
        cls.dir = tempfile.mkdtemp(prefix="ttyhub-zip-")
        with zipfile.ZipFile(cls.zip) as z:
            cls.names = z.namelist()
            z.extractall(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_contents(self):
        self.assertEqual(sorted(self.names), ["LICENSE.txt", "README.txt", "ttyhub.exe"])

    def test_texts_have_cr_lf_line_ends(self):
        # README.txt is the Windows user's text, with the version filled in.
        readme = read_source(os.path.join("packaging", "windows", "README.txt"))
        for name, source in (("README.txt", readme.replace(b"@VERSION@", VERSION.encode())),
                             ("LICENSE.txt", read_source("LICENSE"))):
            with self.subTest(name):
                with open(os.path.join(self.dir, name), "rb") as f:
                    text = f.read()
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a bare LF")
                self.assertEqual(text.count(b"\r"), text.count(b"\r\n"), "a bare CR")
                self.assertEqual(text.replace(b"\r\n", b"\n"), source)

    def test_program_is_stripped(self):
        exe = os.path.join(self.dir, "ttyhub.exe")
        self.assertEqual(pe_symbols(exe), (0, 0))
        self.assertLess(os.path.getsize(exe), os.path.getsize(WIN_EXE))

    def test_program_serves_under_wine(self):
        env = dict(os.environ, TTYHUB_TARGET="wine", TTYHUB_EXE=os.path.join(self.dir, "ttyhub.exe"),
                   PYTHONDONTWRITEBYTECODE="1")
        cases = ["test_console.FirstScreen", "test_console.Open", "test_relay.Bytes"]
        r = run([PRIVATE_NET, sys.executable, "-m", "unittest", "-v"] + cases, cwd=E2E, env=env,
                timeout=SUITE_TIMEOUT)
        report = r.stderr.decode()
        self.assertEqual(r.returncode, 0, report[-6000:])
        self.assertRegex(report, r"\nOK\n")
        self.assertNotIn("skipped", report)


# ---- the demo ----------------------------------------------------------------------------------

class Demo(unittest.TestCase):
    def test_demo_relays_and_leaves_nothing_behind(self):
        env = dict(os.environ, TTYHUB_EXE=os.environ.get("TTYHUB_EXE") or os.path.join(BUILD, "ttyhub"),
                   PYTHONDONTWRITEBYTECODE="1")
        for how in ("group", "script"):
            with self.subTest(sigint_to=how):
                r = run([PRIVATE_NET, sys.executable, os.path.join(HERE, "demo_session.py"), how],
                        env=env, timeout=60)
                self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode()[-4000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
