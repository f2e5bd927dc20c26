"""The installer's RFC2217 property and the service's command line, under wine's msiexec.

It applies to the wine target only (the package is the build's, beside TTYHUB_EXE). The
command line is read back as the other installer tests read it: the ImagePath of the service
key in wine's registry.
- The program's path is quoted in the entry (it has a blank), with RFC2217 and without.
- A maintenance install (the package installed, `msiexec /i` of it again) given a new RFC2217
  value, with or without REINSTALL=ALL REINSTALLMODE=vomus, writes the new command line and
  starts the service again with it: a new process, listening on the new port and no longer
  on the old one. One without RFC2217 leaves the line and the process as they were.
- A maintenance install whose new line does not start (its port taken) fails, puts the old
  line back and runs the service with it again.
- Without RFC2217, an upgrade (a newer package) keeps the value the installed service runs
  with; with it, the new value. (The newer packages are built with wixl, as test_installer.py
  builds them.)
- A bad value is refused before anything is written, and the log names it: at a first
  install (no product, no service entry, no file) and at a maintenance install (the line and
  the service as they were).
"""

import os
import socket
import sys
import unittest

import harness
import test_installer as ti
from harness import wait_until

IS_WINE = harness.IS_WINE
QUOTED_EXE = '"%s"' % ti.INSTALLED_EXE
BAD_VALUES = ("COM99", "COM0", "com3", "COM3:9600", "COM3:70000", "COM3:", "COM17:2300")


def port_listens(port):
    """True if something accepts a connection on 127.0.0.1:PORT (the test's namespace)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(harness.IO_TIMEOUT)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


@unittest.skipUnless(IS_WINE, "the installer is a Windows program: wine target only")
class Rfc2217Property(ti.InstallerCase):
    msi = ti.MSI  # the package msiexec_with installs

    def msiexec_with(self, name, *properties):
        """msiexec /i the package silently with PROPERTIES: (status, whole log)."""
        log = self.log(name)
        args = ["msiexec", "/i", ti.windows_path(self.msi), "/qn", "/l*v", ti.windows_path(log)]
        rc, _ = ti.wine_run(self.session, args + list(properties), ti.MSIEXEC_TIMEOUT)
        return rc, ti.read_log(log)

    def install_with(self, name, *properties):
        if not ti.service_processes(self.session):
            harness.require_port_free()
        self.session.verify_ports()
        rc, log = self.msiexec_with(name, *properties)
        self.assertEqual(rc, 0, "msiexec /i %s failed; its log ends:\n%s"
                         % (" ".join(properties), "\n".join(log.splitlines()[-40:])))
        self.wait_state("RUNNING")
        self.assertEqual(len(ti.installed_products(self.session)), 1, "one product registered")

    def image_path(self):
        entry = ti.registry_entry(self.session)
        self.assertIsNotNone(entry, "no service entry")
        return entry["ImagePath"][1]

    def service_options(self):
        """What follows the installed program's path, quoted or not, in the service's line."""
        line = self.image_path()
        for path in (QUOTED_EXE, ti.INSTALLED_EXE):
            if line.lower().startswith(path.lower()):
                return line[len(path):]
        self.fail("the service runs another program: " + line)

    def wait_listening(self, port, listening=True):
        wait_until(lambda: port_listens(port) == listening, harness.START_TIMEOUT,
                   "port %d %s" % (port, "listening" if listening else "closed"), interval=0.1)

    # ---- tests ---------------------------------------------------------------------------

    def test_the_entry_quotes_the_program_path(self):
        for properties, line in (((), QUOTED_EXE), (("RFC2217=COM3",), QUOTED_EXE + " --rfc2217 COM3")):
            with self.subTest(properties=properties):
                ti.clean_up(self.session)
                self.pty(3)
                self.install_with("install-%d" % len(properties), *properties)
                self.assertEqual(self.image_path(), line)
                self.uninstall()
                self.assert_nothing_left()

    def test_a_maintenance_install_changes_rfc2217_and_restarts_the_service(self):
        for case, extra in (("plain", ()), ("reinstall", ("REINSTALL=ALL", "REINSTALLMODE=vomus"))):
            with self.subTest(case):
                ti.clean_up(self.session)
                self.pty(3)
                self.pty(4)
                self.install_with("install-" + case, "RFC2217=COM3")
                self.assertEqual(self.service_options(), " --rfc2217 COM3")
                self.wait_listening(2217)
                before = ti.service_processes(self.session)
                product = ti.installed_products(self.session)
                self.install_with("change-" + case, "RFC2217=COM4:2300", *extra)
                self.assertEqual(self.service_options(), " --rfc2217 COM4:2300")
                self.assertEqual(ti.installed_products(self.session), product, "the same product")
                # Started again with the new line: another process, on the new port only.
                self.wait_listening(2300)
                self.wait_listening(2217, listening=False)
                after = ti.service_processes(self.session)
                self.assertTrue(after, "no service process")
                self.assertFalse(set(before) & set(after), "the service was not started again")
                # A maintenance install without the property changes nothing.
                self.install_with("again-" + case, *extra)
                self.assertEqual(self.service_options(), " --rfc2217 COM4:2300")
                # (Wine's msiexec reinstalls every component at any maintenance install, and so
                # stops and starts the service itself: its process is not compared.)
                self.wait_listening(2300)
                self.uninstall()
                self.assert_nothing_left()
                sys.stdout.write("[installer] maintenance (%s) RFC2217=COM3 -> COM4:2300: %s\n"
                                 % (case, QUOTED_EXE + " --rfc2217 COM4:2300"))

    def test_an_upgrade_keeps_the_value_unless_given_another(self):
        newer = ti.build_package(self.zipped, os.path.join(harness.run_root(), "msi-next"),
                                 ti.msi_version(1), ti.msi_version(2))
        if newer is None:
            self.skipTest("no wixl or msibuild to build another package with "
                          "(scripts/deps.sh wixl msitools)")
        newest = ti.build_package(self.zipped, os.path.join(harness.run_root(), "msi-after"),
                                  ti.msi_version(2), ti.msi_version(3))
        self.pty(3)
        self.pty(4)
        self.install_with("install", "RFC2217=COM3")
        first = ti.installed_products(self.session)
        self.msi = newer
        self.install_with("upgrade")
        self.assertNotEqual(ti.installed_products(self.session), first, "not upgraded")
        self.assertEqual(self.image_path(), QUOTED_EXE + " --rfc2217 COM3")
        self.wait_listening(2217)
        self.msi = newest
        self.install_with("upgrade-again", "RFC2217=COM4:2300")
        self.assertEqual(self.image_path(), QUOTED_EXE + " --rfc2217 COM4:2300")
        self.wait_listening(2300)
        self.uninstall(newest)
        self.assert_nothing_left()

    def test_a_maintenance_install_whose_line_cannot_start_keeps_the_old_one(self):
        self.pty(3)
        self.install_with("install", "RFC2217=COM3")
        self.wait_listening(2217)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 2300))
        holder.listen(1)
        rc, log = self.msiexec_with("change", "RFC2217=COM3:2300")
        self.assertEqual(rc, ti.ERROR_INSTALL_FAILURE & 0xFF, log[-3000:])
        self.assertIn("the service did not start with " + QUOTED_EXE + " --rfc2217 COM3:2300", log)
        self.assertIn("; it runs with %s --rfc2217 COM3 again" % QUOTED_EXE, log)
        self.assertEqual(self.service_options(), " --rfc2217 COM3")
        self.wait_state("RUNNING")
        self.wait_listening(2217)
        # Whether the product stays registered is the installer's rollback: wine's, of a
        # maintenance install, unregisters it (Windows Installer's keeps it). Not checked.

    def test_two_ports_then_three_by_a_maintenance_install(self):
        for n in (3, 4, 5):
            self.pty(n)
        self.install_with("two", 'RFC2217=COM3 COM4:2218,refuse')
        self.assertEqual(self.service_options(), " --rfc2217 COM3 --rfc2217 COM4:2218,refuse")
        self.wait_listening(2217)
        self.wait_listening(2218)
        self.install_with("three", 'RFC2217=COM3 COM4:2218,refuse COM5:2219,115200,7E1')
        self.assertEqual(self.service_options(),
                         " --rfc2217 COM3 --rfc2217 COM4:2218,refuse --rfc2217 COM5:2219,115200,7E1")
        for port in (2217, 2218, 2219):
            self.wait_listening(port)
        # A value whose ENTRIES clash is named, with the ENTRY and why, and changes nothing.
        rc, log = self.msiexec_with("clash", "RFC2217=COM3 COM3:2220")
        self.assertIn("RFC2217=COM3 COM3:2220 refused: COM3:2220: COM3 has a listener already", log)
        self.assertEqual(rc, ti.ERROR_INSTALL_FAILURE & 0xFF, log[-3000:])
        self.assertEqual(self.service_options(),
                         " --rfc2217 COM3 --rfc2217 COM4:2218,refuse --rfc2217 COM5:2219,115200,7E1")
        self.uninstall()
        self.assert_nothing_left()

    def test_a_bad_value_is_named_in_the_log_and_nothing_is_written(self):
        for value in BAD_VALUES:
            with self.subTest(value=value):
                rc, log = self.msiexec_with("bad-" + value.replace(":", "-"), "RFC2217=" + value)
                self.assertIn("RFC2217=%s refused: give COMn or COMn:PORT" % value, log)
                self.assertEqual(rc, ti.ERROR_INSTALL_FAILURE & 0xFF, log[-3000:])
                # Refused before the service entry is written, or any file.
                self.assertNotIn("InstallServices", log)
                self.assertEqual(ti.installed_products(self.session), [])
                self.assert_nothing_left()

    def test_a_bad_value_at_a_maintenance_install_changes_nothing(self):
        self.pty(3)
        self.install_with("install", "RFC2217=COM3")
        before = ti.service_processes(self.session)
        rc, log = self.msiexec_with("bad", "RFC2217=COM99")
        self.assertIn("RFC2217=COM99 refused", log)
        self.assertEqual(rc, ti.ERROR_INSTALL_FAILURE & 0xFF, log[-3000:])
        self.assertEqual(self.service_options(), " --rfc2217 COM3")
        self.assertEqual(self.query()[0], "RUNNING")
        self.assertEqual(ti.service_processes(self.session), before)
        self.assertEqual(len(ti.installed_products(self.session)), 1)


if __name__ == "__main__":
    harness.main()
