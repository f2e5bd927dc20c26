"""The Windows installer, ttyhub-VERSION-x64.msi of the Windows build, under wine's msiexec.

It applies to the wine target only (TTYHUB_EXE is the build's ttyhub.exe, and the installer and
ttyhub-VERSION-win64.zip lie beside it); natively there is no Windows to install it into.
- A silent install (`msiexec /i ... /qn`) into the harness's private prefix puts exactly the
  zip's three files under C:\\Program Files\\ttyhub\\, creates the same service entry as `-i`
  and starts the service: `sc query` shows it running, and a client on TCP port 9600 (the
  test's own network namespace) gets the first screen and relays both ways through COM1, a pty.
- A silent uninstall (`msiexec /x ... /qn`), of a running or of a stopped service, leaves no
  service (no registry key, `sc query` fails), no process and no file under Program Files.
- A package of the same version built again (each build has a product code of its own), and
  one of the next version, replace the installed one: one product stays registered and its
  service serves; the older package is then refused. (These build the other package with wixl
  from packaging/windows/ttyhub.wxs and the zip's files.)
- README.txt, in the zip and as installed, is the Windows user's text with CR LF line ends.

Every run begins and ends with a clean prefix: a product left installed by an earlier run of a
kept prefix is uninstalled first. Every wait is bounded; a leftover service process is ended by
its own PID, and only one that runs the installed program.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

import harness
from harness import wait_until
from service_support import DISPLAY_NAME, serve_a_session
from test_wine_service import clean_up_service, our_processes, registry_entry, sc_query, wine_run

IS_WINE = harness.IS_WINE
WIN_BUILD = os.path.dirname(harness.EXE)


def version():
    with open(os.path.join(harness.REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(ttyhub VERSION ([0-9.]+)", f.read()).group(1)


VERSION = version()
MSI = os.path.join(WIN_BUILD, "ttyhub-%s-x64.msi" % VERSION)
ZIP = os.path.join(WIN_BUILD, "ttyhub-%s-win64.zip" % VERSION)
FILES = ["LICENSE.txt", "README.txt", "ttyhub.exe"]
INSTALLED_EXE = "C:\\Program Files\\ttyhub\\ttyhub.exe"
INSTALLED_DIRS = ("program files\\ttyhub",)
MSIEXEC_TIMEOUT = 120
WXS = os.path.join(harness.REPO, "packaging", "windows", "ttyhub.wxs")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ERROR_INSTALL_FAILURE = 1603


def msi_version(bump=0):
    """The installer's three-part version, the patch number raised by `bump`."""
    parts = [int(p) for p in VERSION.split(".")] + [0, 0]
    return "%d.%d.%d" % (parts[0], parts[1], parts[2] + bump)


def windows_path(unix_path):
    # Drive Z: is the Unix root in every wine prefix.
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def install_dir(session):
    return os.path.join(session.prefix, "drive_c", "Program Files", "ttyhub")


def service_processes(session):
    """Unix PIDs of the prefix's processes that run the installed program."""
    return our_processes(session, INSTALLED_DIRS)


def msiexec(session, action, log, package=MSI):
    """msiexec ACTION the package silently, with its verbose log in `log`: (status, log tail)."""
    args = ["msiexec", action, windows_path(package), "/qn", "/l*v", windows_path(log)]
    try:
        rc, _ = wine_run(session, args, MSIEXEC_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError("msiexec %s did not end within %s s" % (action, MSIEXEC_TIMEOUT))
    try:
        with open(log, "rb") as f:
            data = f.read()
    except OSError:
        data = b"(no log)"
    text = data.decode("utf-16", "replace") if data[:2] == b"\xff\xfe" else data.decode("latin-1")
    return rc, "\n".join(text.splitlines()[-40:])


def installed_products(session):
    """Product codes of the packages registered as installed under the name ttyhub."""
    rc, out = wine_run(session, ["reg", "query", UNINSTALL_KEY, "/s"])
    products = []
    for block in re.split(r"\n(?=HKEY_)", out):
        key = re.match(r"HKEY_\S*\\(\{[0-9A-F-]+\})\s*$", block.split("\n", 1)[0], re.I)
        if key and re.search(r"^\s+DisplayName\s+REG_SZ\s+ttyhub\s*$", block, re.M):
            products.append(key.group(1))
    return products


def build_package(zipped, directory, version, upgrade_below):
    """Another package with wixl, from the zip's files: the path of the .msi."""
    wixl = shutil.which("wixl")
    if wixl is None:
        return None
    os.makedirs(directory, exist_ok=True)
    for name, data in zipped.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    out = os.path.join(directory, "ttyhub.msi")
    r = subprocess.run([wixl, "-a", "x64", "-D", "Version=" + version, "-D",
                        "UpgradeBelow=" + upgrade_below, "-o", out, WXS], cwd=directory,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise harness.HarnessError("wixl failed: %s" % r.stderr.decode(errors="replace")[-2000:])
    return out


def clean_up(session):
    """Uninstall whatever the installer left, then make sure no service, process or file stays
    (a leftover service process is ended by its PID, and only one that runs the installed program)."""
    for product in installed_products(session):
        wine_run(session, ["msiexec", "/x", product, "/qn"], MSIEXEC_TIMEOUT)
    clean_up_service(session, INSTALLED_DIRS)
    # The prefix is the run's own: files a failed uninstall left go with it.
    shutil.rmtree(install_dir(session), ignore_errors=True)


def assert_cr_lf(test, text, what):
    test.assertTrue(text, "%s is empty" % what)
    test.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "%s has a bare LF" % what)
    test.assertEqual(text.count(b"\r"), text.count(b"\r\n"), "%s has a bare CR" % what)
    test.assertTrue(text.endswith(b"\r\n"), "%s does not end its last line" % what)


@unittest.skipUnless(IS_WINE, "the installer is a Windows program: wine target only")
class Installer(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_exe()
        for path in (MSI, ZIP):
            if not os.path.isfile(path):
                raise harness.HarnessError("no %s beside %s (the Windows build makes it)"
                                           % (os.path.basename(path), harness.EXE))
        with zipfile.ZipFile(ZIP) as z:
            cls.zipped = {name: z.read(name) for name in z.namelist()}
        cls.session = harness.wine_session()
        clean_up(cls.session)

    def setUp(self):
        self.session = harness.wine_session()
        self.addCleanup(clean_up, self.session)

    def log(self, name):
        return os.path.join(harness.run_root(), "%s-%s.log" % (self._testMethodName, name))

    def query(self):
        return sc_query(self.session)

    def wait_state(self, state, timeout=30):
        return wait_until(lambda: (lambda q: q if q and q[0] == state else None)(self.query()),
                          timeout, "service state %s" % state, interval=0.2)

    # ---- steps ---------------------------------------------------------------------------

    def install(self, package=MSI, name="install"):
        if not service_processes(self.session):
            harness.require_port_free()
        self.session.verify_ports()
        rc, log = msiexec(self.session, "/i", self.log(name), package)
        self.assertEqual(rc, 0, "msiexec /i failed; its log ends:\n" + log)
        self.wait_state("RUNNING")
        self.assertTrue(service_processes(self.session), "no process runs " + INSTALLED_EXE)
        self.assertEqual(len(installed_products(self.session)), 1, "one product registered")

    def uninstall(self, package=MSI):
        rc, log = msiexec(self.session, "/x", self.log("uninstall"), package)
        self.assertEqual(rc, 0, "msiexec /x failed; its log ends:\n" + log)
        self.assertEqual(installed_products(self.session), [], "a product is still registered")

    def assert_nothing_left(self):
        wait_until(lambda: not service_processes(self.session), 15, "the service process to end")
        self.assertIsNone(registry_entry(self.session), "the service key is still there")
        rc, out = wine_run(self.session, ["sc", "query", "ttyhub"])
        self.assertNotEqual(rc, 0, "sc query still finds the service:\n" + out)
        left = []
        for root, dirs, files in os.walk(install_dir(self.session)):
            left += [os.path.join(root, f) for f in files]
        self.assertEqual(left, [], "files left under Program Files")
        wait_until(harness.port_9600_free, 5, "port 9600 free")

    # ---- tests ---------------------------------------------------------------------------

    def test_readme_in_the_zip_is_the_windows_users_with_cr_lf(self):
        text = self.zipped["README.txt"]
        assert_cr_lf(self, text, "README.txt of the zip")
        self.assertTrue(text.startswith(b"ttyhub %s - a serial port server\r\n" % VERSION.encode()),
                        text[:200])
        for needed in (b"msiexec /i ttyhub-%s-x64.msi /qn" % VERSION.encode(),
                       b"msiexec /x ttyhub-%s-x64.msi /qn" % VERSION.encode(),
                       b' -i "C:\\Program Files\\ttyhub\\ttyhub.exe"', b"localport=9600 remoteip=",
                       b"debugger channel"):
            self.assertIn(needed, text)
        self.assertNotIn(b"scripts/", text)

    def test_silent_install_serves_and_silent_uninstall_removes_it(self):
        t0 = time.monotonic()
        self.install()
        installed_in = time.monotonic() - t0
        # The zip's files, byte for byte, and nothing else.
        installed = {}
        for name in os.listdir(install_dir(self.session)):
            with open(os.path.join(install_dir(self.session), name), "rb") as f:
                installed[name] = f.read()
        self.assertEqual(sorted(installed), FILES)
        self.assertEqual(sorted(self.zipped), FILES)
        for name in FILES:
            self.assertEqual(installed[name], self.zipped[name], name)
        assert_cr_lf(self, installed["README.txt"], "README.txt as installed")
        # The entry -i would write, for the installed program.
        entry = registry_entry(self.session)
        self.assertEqual(entry["DisplayName"], ("REG_SZ", DISPLAY_NAME))
        self.assertEqual(entry["Start"], ("REG_DWORD", "0x2"))  # automatic
        self.assertEqual(entry["Type"], ("REG_DWORD", "0x10"))  # own process
        self.assertEqual(entry["ErrorControl"], ("REG_DWORD", "0x1"))  # normal
        self.assertEqual(entry["ImagePath"][1].strip('"').lower(), INSTALLED_EXE.lower())
        serve_a_session(self)
        self.assertEqual(self.query()[0], "RUNNING")
        t0 = time.monotonic()
        self.uninstall()
        self.assert_nothing_left()
        sys.stdout.write("[installer] msiexec /i to a running service %.2f s; msiexec /x to "
                         "nothing left %.2f s; ImagePath %s\n"
                         % (installed_in, time.monotonic() - t0, entry["ImagePath"][1]))

    def test_uninstall_of_a_stopped_service(self):
        self.install()
        rc, out = wine_run(self.session, ["sc", "stop", "ttyhub"])
        self.assertEqual(rc, 0, out)
        wait_until(lambda: not service_processes(self.session), 15, "the service process to end")
        self.wait_state("STOPPED", timeout=5)
        self.uninstall()
        self.assert_nothing_left()

    def test_a_rebuilt_or_newer_package_replaces_the_installed_one(self):
        for case, bump in (("the same version built again", 0), ("the next version", 1)):
            with self.subTest(case):
                # Each case from a clean prefix, whatever the one before it left.
                clean_up(self.session)
                other = build_package(self.zipped, os.path.join(harness.run_root(), "msi-%d" % bump),
                                      msi_version(bump), msi_version(bump + 1))
                if other is None:
                    if os.environ.get("CI") == "true":
                        self.fail("no wixl to build another package with (scripts/deps.sh wixl)")
                    self.skipTest("no wixl to build another package with (scripts/deps.sh wixl)")
                self.install()
                first = installed_products(self.session)
                self.install(other, "upgrade-%d" % bump)
                self.assertNotEqual(installed_products(self.session), first)
                self.client().leave()
                if bump:
                    # Back to the older package: refused, and the newer one stays and serves.
                    rc, log = msiexec(self.session, "/i", self.log("downgrade"))
                    # Wine hands a Windows exit code on as the low 8 bits of a Unix status.
                    self.assertEqual(rc, ERROR_INSTALL_FAILURE & 0xFF, log)
                    self.assertEqual(self.query()[0], "RUNNING")
                    self.assertEqual(len(installed_products(self.session)), 1)
                self.uninstall(other)
                self.assert_nothing_left()


if __name__ == "__main__":
    harness.main()
