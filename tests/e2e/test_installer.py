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
- The package sets the service's recovery actions itself (restart 2 s after each unexpected
  end), in its own tables, read here with msiinfo: wine stores no failure actions, so what
  Windows would set is checked in the package.
- A silent install whose service cannot start (port 9600 taken) fails and rolls back whole:
  no product, no service entry, no file.
- After an upgrade the first package no longer uninstalls; the product code does.
- A service entry made by hand with -i is not taken over: the install is refused and the entry
  stays as it was; once -r has removed it, the package installs and runs its own program.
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
SETUP_ACTIONS = os.path.join(WIN_BUILD, "setup_actions.dll")
FILES = ["LICENSE.txt", "README.txt", "ttyhub.exe"]
INSTALLED_EXE = "C:\\Program Files\\ttyhub\\ttyhub.exe"
INSTALLED_DIRS = ("program files\\ttyhub",)
MSIEXEC_TIMEOUT = 120
WXS = os.path.join(harness.REPO, "packaging", "windows", "ttyhub.wxs")
RECOVERY = os.path.join(harness.REPO, "packaging", "windows", "recovery.cmake")
HAND_DIR = "ttyhub-by-hand"  # under drive C:, for an entry made with -i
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
    return rc, "\n".join(read_log(log).splitlines()[-40:])


def read_log(log):
    """The text of msiexec's verbose log."""
    try:
        with open(log, "rb") as f:
            data = f.read()
    except OSError:
        data = b"(no log)"
    return data.decode("utf-16", "replace") if data[:2] == b"\xff\xfe" else data.decode("latin-1")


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
    # The installer's custom actions, which the build leaves beside the package.
    shutil.copy(SETUP_ACTIONS, os.path.join(directory, "setup_actions.dll"))
    out = os.path.join(directory, "ttyhub.msi")
    r = subprocess.run([wixl, "-a", "x64", "-D", "Version=" + version, "-D",
                        "UpgradeBelow=" + upgrade_below, "-o", out, WXS], cwd=directory,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise harness.HarnessError("wixl failed: %s" % r.stderr.decode(errors="replace")[-2000:])
    # The recovery actions, as the build adds them.
    msibuild = shutil.which("msibuild")
    if msibuild is None:
        return None
    r = subprocess.run(["cmake", "-DMSIBUILD=" + msibuild, "-DMSI=" + out, "-P", RECOVERY],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise harness.HarnessError("recovery.cmake failed: %s"
                                   % (r.stdout + r.stderr).decode(errors="replace")[-2000:])
    return out


def msi_table(package, table):
    """The rows of one table of the package, as dicts by column name (msiinfo export)."""
    r = subprocess.run(["msiinfo", "export", package, table], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        raise harness.HarnessError("msiinfo export %s failed: %s"
                                   % (table, r.stderr.decode(errors="replace")))
    lines = r.stdout.decode("utf-8").replace("\r\n", "\n").split("\n")
    columns = lines[0].split("\t")
    # Line 2 holds the column types, line 3 the table name and its keys.
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def clean_up(session):
    """Uninstall whatever the installer left, then make sure no service, process or file stays
    (a leftover service process is ended by its PID, and only one that runs the installed program)."""
    for product in installed_products(session):
        wine_run(session, ["msiexec", "/x", product, "/qn"], MSIEXEC_TIMEOUT)
    clean_up_service(session, INSTALLED_DIRS + (HAND_DIR,))
    # The prefix is the run's own: files a failed uninstall left go with it.
    shutil.rmtree(install_dir(session), ignore_errors=True)
    shutil.rmtree(os.path.join(session.prefix, "drive_c", HAND_DIR), ignore_errors=True)


def assert_cr_lf(test, text, what):
    test.assertTrue(text, "%s is empty" % what)
    test.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "%s has a bare LF" % what)
    test.assertEqual(text.count(b"\r"), text.count(b"\r\n"), "%s has a bare CR" % what)
    test.assertTrue(text.endswith(b"\r\n"), "%s does not end its last line" % what)


class InstallerCase(harness.ServerTestCase):
    """The steps of the installer tests (their cases in Installer, and in
    test_installer_maintenance.py)."""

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


@unittest.skipUnless(IS_WINE, "the installer is a Windows program: wine target only")
class Installer(InstallerCase):
    def test_readme_in_the_zip_is_the_windows_users_with_cr_lf(self):
        text = self.zipped["README.txt"]
        assert_cr_lf(self, text, "README.txt of the zip")
        self.assertTrue(text.startswith(b"ttyhub %s - a serial port server\r\n" % VERSION.encode()),
                        text[:200])
        for needed in (b"msiexec /i ttyhub-%s-x64.msi /qn" % VERSION.encode(),
                       b"msiexec /x ttyhub-%s-x64.msi /qn" % VERSION.encode(),
                       b' -i "C:\\Program Files\\ttyhub\\ttyhub.exe"', b"localport=9600 remoteip=",
                       b"debugger channel", b"Capture Global Win32", b"Run as administrator",
                       b"msiexec /x {", b"autoclose no", b"    close ", b'ttyhub.exe" -r'):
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

    def test_the_package_sets_the_services_recovery_actions(self):
        if shutil.which("msiinfo") is None:
            self.skipTest("no msiinfo to read the package's tables (scripts/deps.sh msitools)")
        rows = msi_table(MSI, "MsiServiceConfigFailureActions")
        self.assertEqual(len(rows), 1, rows)
        row = rows[0]
        self.assertEqual(row["Name"], "ttyhub")
        self.assertEqual(row["Component_"], "Program")  # the component that installs the service
        event = int(row["Event"])
        self.assertTrue(event & 1 and event & 4, "not set at install and reinstall: %r" % row)
        actions = row["Actions"].split("[~]")
        delays = row["DelayActions"].split("[~]")
        self.assertEqual(set(actions), {"1"}, "SC_ACTION_RESTART (1) after every end: %r" % row)
        self.assertEqual(delays, ["2000"] * len(actions), row)
        self.assertEqual(row["ResetPeriod"], "60", row)
        self.assertEqual(row["Command"], "", row)
        self.assertEqual(row["RebootMessage"], "", row)
        # Applied by MsiConfigureServices, after the entry is made and before the service starts.
        order = {r["Action"]: int(r["Sequence"]) for r in msi_table(MSI, "InstallExecuteSequence")}
        self.assertIn("MsiConfigureServices", order)
        self.assertLess(order["InstallServices"], order["MsiConfigureServices"])
        self.assertLess(order["MsiConfigureServices"], order["StartServices"])
        with open(WXS) as f:
            self.assertGreaterEqual(int(re.search(r"InstallerVersion=\"(\d+)\"", f.read()).group(1)), 500)

    def test_a_silent_install_whose_service_cannot_start_leaves_nothing(self):
        self.session.verify_ports()
        with harness.PortHolder():
            rc, log = msiexec(self.session, "/i", self.log("install"))
            self.assertNotEqual(rc, 0, "msiexec /i succeeded with port 9600 taken:\n" + log)
            self.assertEqual(installed_products(self.session), [], "a product stayed registered")
        self.assert_nothing_left()
        sys.stdout.write("[installer] a silent install with port 9600 taken: status %d, "
                         "nothing left\n" % rc)

    def test_after_an_upgrade_the_product_code_uninstalls(self):
        newer = build_package(self.zipped, os.path.join(harness.run_root(), "msi-next"),
                              msi_version(1), msi_version(2))
        if newer is None:
            self.skipTest("no wixl or msibuild to build another package with "
                          "(scripts/deps.sh wixl msitools)")
        self.install()
        self.install(newer, "upgrade")
        products = installed_products(self.session)
        rc, log = msiexec(self.session, "/x", self.log("uninstall-first"), MSI)
        self.assertNotEqual(rc, 0, "the first package uninstalled the upgrade:\n" + log)
        self.assertEqual(installed_products(self.session), products)
        self.assertEqual(self.query()[0], "RUNNING")
        rc, out = wine_run(self.session, ["msiexec", "/x", products[0], "/qn"], MSIEXEC_TIMEOUT)
        self.assertEqual(rc, 0, "msiexec /x %s: %s" % (products[0], out))
        self.assertEqual(installed_products(self.session), [])
        self.assert_nothing_left()
        sys.stdout.write("[installer] after an upgrade: /x with the first package status %d; "
                         "/x %s status 0\n" % (rc, products[0]))

    def test_an_entry_made_by_hand_is_refused_until_it_is_removed(self):
        hand = os.path.join(self.session.prefix, "drive_c", HAND_DIR)
        os.makedirs(hand, exist_ok=True)
        shutil.copy(harness.EXE, os.path.join(hand, "ttyhub.exe"))
        hand_exe = "C:\\%s\\ttyhub.exe" % HAND_DIR
        rc, out = wine_run(self.session, [hand_exe, "-i", hand_exe])
        self.assertEqual(rc, 0, out)
        before = registry_entry(self.session)
        self.assertEqual(before["ImagePath"][1].strip('"'), hand_exe)
        rc, log = msiexec(self.session, "/i", self.log("over-hand"))
        self.assertEqual(rc, ERROR_INSTALL_FAILURE & 0xFF, log)
        # Refused by its launch condition, on the entry it found (wine logs no message text).
        self.assertIn("SERVICE_ENTRY = " + hand_exe, read_log(self.log("over-hand")))
        self.assertEqual(installed_products(self.session), [])
        self.assertEqual(registry_entry(self.session), before, "the entry made by hand changed")
        self.assertFalse(os.path.exists(os.path.join(install_dir(self.session), "ttyhub.exe")))
        rc, out = wine_run(self.session, [hand_exe, "-r"])
        self.assertEqual(rc, 0, out)
        self.install()
        self.assertEqual(registry_entry(self.session)["ImagePath"][1].strip('"').lower(),
                         INSTALLED_EXE.lower())
        self.uninstall()
        self.assert_nothing_left()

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
                    self.skipTest("no wixl or msibuild to build another package with "
                                  "(scripts/deps.sh wixl msitools)")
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
