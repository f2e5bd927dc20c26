"""The manual page and the README against the program and its scripts.

- Every environment variable that the program reads (getenv and GetEnvironmentVariable in its
  C++ sources, the test suites left out) and every TTYHUB_* variable that scripts/*.sh read is
  an entry of the manual page's ENVIRONMENT section.
- The nftables example of the manual page and the README is one and the same, and it runs as
  written in a fresh network namespace (ctest runs this module in one of its own,
  tests/private-net.sh), where it lets 127.0.0.1 reach TCP port 9600 and keeps 127.0.0.2 out.
"""

import os
import re
import shutil
import socket
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TTYHUB_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
MANUAL = os.path.join(SOURCE, "doc", "ttyhub.8")
README = os.path.join(SOURCE, "README.md")
# Where the program's own code lives; tests/ holds harness variables no user sets.
PROGRAM_DIRS = ["host", "serial", "relay", "console", "platform"]
READ_CALL = re.compile(r'\b(?:secure_getenv|getenv|GetEnvironmentVariable[AW]?)\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)"')
SCRIPT_READ = re.compile(r"\$\{?(TTYHUB_[A-Z0-9_]+)")
DENIED_WAIT = 2.0


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def program_variables():
    names = set()
    for top in PROGRAM_DIRS:
        for directory, _, files in os.walk(os.path.join(SOURCE, top)):
            for name in files:
                if name.endswith((".cpp", ".h", ".c")):
                    names.update(READ_CALL.findall(read(os.path.join(directory, name))))
    return names


def script_variables():
    names = set()
    scripts = os.path.join(SOURCE, "scripts")
    for name in os.listdir(scripts):
        if name.endswith(".sh"):
            names.update(SCRIPT_READ.findall(read(os.path.join(scripts, name))))
    return names


def section(page, title):
    """The roff source of one .SH section of the manual page."""
    m = re.search(r"(?ms)^\.SH %s\n(.*?)(?=^\.SH )" % re.escape(title), page)
    if m is None:
        raise AssertionError("no section %s in the manual page" % title)
    return m.group(1)


def manual_environment():
    """The variables the ENVIRONMENT section has an entry for (.TP then .B NAME)."""
    return set(re.findall(r"(?m)^\.TP\n\.B ([A-Z_][A-Z0-9_]*)$", section(read(MANUAL), "ENVIRONMENT")))


def nft_commands(text, roff):
    lines = [l for l in text.splitlines() if l.strip().startswith("nft ")]
    if roff:
        lines = [l.replace("\\-", "-") for l in lines]
    return [l.strip() for l in lines]


class EnvironmentVariables(unittest.TestCase):
    def test_manual_page_names_every_variable_read(self):
        program = program_variables()
        scripts = script_variables()
        # The scan finds what is known to be read, or it finds nothing at all.
        self.assertLessEqual({"TTYHUB_PORTS", "TTYHUB_UNIT_DIR", "NOTIFY_SOCKET"}, program)
        self.assertIn("TTYHUB_EXE", scripts)
        missing = sorted((program | scripts) - manual_environment())
        self.assertEqual(missing, [], "read but not in the manual page's ENVIRONMENT")


class NftablesExample(unittest.TestCase):
    def setUp(self):
        self.commands = nft_commands(section(read(MANUAL), "SECURITY"), roff=True)

    def test_manual_page_and_readme_give_the_same_commands(self):
        self.assertEqual(len(self.commands), 3, self.commands)
        self.assertEqual(nft_commands(read(README), roff=False), self.commands)

    def test_example_runs_as_written_and_filters(self):
        if os.environ.get("TTYHUB_E2E_PRIVATE_NET") != "1" or shutil.which("nft") is None:
            if os.environ.get("CI") == "true":
                self.fail("needs nft and a network namespace of its own (tests/private-net.sh)")
            self.skipTest("needs nft and a network namespace of its own (tests/private-net.sh)")
        for command in self.commands:
            r = subprocess.run(["sh", "-c", command], capture_output=True, timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, b""), command)
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("0.0.0.0", 9600))
        listener.listen(4)
        # 127.0.0.1 stands for the allowed host; 127.0.0.2 for any other.
        with socket.create_connection(("127.0.0.1", 9600), 5.0, ("127.0.0.1", 0)):
            pass
        with self.assertRaises(socket.timeout):
            socket.create_connection(("127.0.0.1", 9600), DENIED_WAIT, ("127.0.0.2", 0)).close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
