"""A private wine prefix whose COM ports all lead to pseudo-terminal links of the tests.

Principles of operation:
- Wine maps the machine's own serial devices to COM numbers by itself (its mount manager looks
  for /dev/ttyS<n>, /dev/ttyUSB<n> and /dev/ttyACM<n> at every session start and gives each the
  first COM number that HKLM\\Software\\Wine\\Ports leaves free). A test must never reach one.
- So every COM number the Ports key accepts (1 to 255) is mapped to the stable path
  PORTS_DIR/comN, which a test points at the slave side of a pty when it needs that port.
  A machine device can then only land on COM256, a number the key cannot take; that link is
  removed after every session start, and every link is checked before a server starts.
- The mount manager reads the Ports key only when it starts, which is at the start of a wine
  session, so the key is written once per prefix and the session is restarted after it.
- A session is kept alive with `wineserver -p` so that each program start is fast, and it is
  ended with `wineserver -k` for the same prefix.
- Every wine process starts without address-space randomization (personality
  ADDR_NO_RANDOMIZE, set on this process and so inherited by everything it starts). Debian's
  wine64 runs without wine's preloader (the wine64-preloader package is only suggested), so
  nothing keeps the fixed Windows addresses free before the Linux loader and libc are placed:
  wine64 sits at 0x7d000000 and the kernel puts its heap anywhere in the 1 GiB after it. Now
  and then (about one start in several thousand) the heap covers 0x7ffe0000, where wine must
  map the shared user data page, and the program ends at once with status 1 and, with
  WINEDEBUG=-all, without a word ("failed to map the shared user data: c0000018" otherwise).
  Without randomization the heap always starts right after wine64, far below that page.

Measured on wine 8.0 here: `wineboot -i` of a fresh prefix takes about 4 s, importing the key
with regedit 0.6 s, a session restart 0.8 s, and a session start with its first program 0.7 s;
the mount manager has written every link before that first program returns.

Usable as a module (WinePrefix) and from the command line:
    python3 tests/wine/wineprefix.py setup PREFIX PORTS_DIR   # create, map, check, stop
    python3 tests/wine/wineprefix.py check PREFIX PORTS_DIR   # start a session, check, stop
    python3 tests/wine/wineprefix.py stop PREFIX
"""

import ctypes
import os
import re
import signal
import subprocess
import sys
import time

# HKLM\Software\Wine\Ports accepts COM1 to COM255; every one is mapped.
COM_COUNT = 255

WINE = os.environ.get("TTYHUB_WINE", "wine")
WINESERVER = os.environ.get("TTYHUB_WINESERVER", "wineserver")
WINEBOOT = os.environ.get("TTYHUB_WINEBOOT", "wineboot")

# The machine's serial devices: a link to one of these must never be reachable.
_MACHINE_SERIAL = re.compile(r"^/dev/(tty(S|USB|ACM|AMA|XRUSB)|cu|rfcomm)")

_MARKER = ".ttyhub-ports"
_REG_FILE = "ttyhub-ports.reg"


class WinePrefixError(RuntimeError):
    pass


_ADDR_NO_RANDOMIZE = 0x0040000
_PERSONALITY_QUERY = 0xFFFFFFFF


def no_address_randomization():
    """Processes this one starts from now on get a fixed address-space layout (see above)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.personality.restype = ctypes.c_int
    libc.personality.argtypes = [ctypes.c_ulong]
    current = libc.personality(_PERSONALITY_QUERY)
    if current != -1 and current & _ADDR_NO_RANDOMIZE:
        return
    if current == -1 or libc.personality(current | _ADDR_NO_RANDOMIZE) == -1:
        e = ctypes.get_errno()
        raise WinePrefixError("cannot start wine without address randomization (personality: "
                              "%s); its programs would fail to start now and then"
                              % os.strerror(e))


def _windows_path(unix_path):
    # Wine's drive Z: is the Unix root in every prefix.
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class WinePrefix:
    def __init__(self, prefix, ports_dir, log_path=None):
        self.prefix = os.path.abspath(prefix)
        self.ports_dir = os.path.abspath(ports_dir)
        self.log_path = log_path or os.path.join(os.path.dirname(self.prefix), "wine.log")
        self.timings = {}
        self.running = False
        self.removed_links = []
        no_address_randomization()

    # ---- environment and commands -------------------------------------------------------

    def env(self, extra=None):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env["WINEPREFIX"] = self.prefix
        # TTYHUB_WINEDEBUG (e.g. "-all,err+all") lets wine's own messages through when a start
        # fails without a word; "-all" first keeps Debian's wrapper quiet.
        env["WINEDEBUG"] = os.environ.get("TTYHUB_WINEDEBUG") or "-all"
        # No mono or gecko installer dialogs.
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        if extra:
            env.update(extra)
        return env

    def _run(self, argv, timeout, what):
        t0 = time.monotonic()
        with open(self.log_path, "ab") as log:
            log.write(("\n$ %s\n" % " ".join(argv)).encode())
            log.flush()
            start = log.tell()
            try:
                r = subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, timeout=timeout)
            except subprocess.TimeoutExpired:
                raise WinePrefixError("%s did not finish within %s s (log: %s)"
                                      % (what, timeout, self.log_path))
        self.timings[what] = round(time.monotonic() - t0, 3)
        if r.returncode != 0:
            # The log goes with the run directory: say here what the command printed.
            raise WinePrefixError("%s failed with status %d; it printed: %s"
                                  % (what, r.returncode, self._log_since(start)))

    def _log_since(self, offset, limit=4000):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                text = f.read().decode("latin-1")
        except OSError:
            return "(no log)"
        return repr(text[-limit:]) if text else "nothing"

    def _capture(self, argv, timeout):
        r = subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode("latin-1")

    # ---- prefix creation and the COM map ------------------------------------------------

    def _marker_text(self):
        return "%s\n%d\n" % (self.ports_dir, COM_COUNT)

    def is_ready(self):
        try:
            with open(os.path.join(self.prefix, _MARKER)) as f:
                return f.read() == self._marker_text()
        except OSError:
            return False

    def write_reg_file(self):
        lines = ["Windows Registry Editor Version 5.00", "",
                 "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]"]
        for n in range(1, COM_COUNT + 1):
            lines.append('"COM%d"="%s"' % (n, self.com_path(n)))
        path = os.path.join(self.prefix, _REG_FILE)
        with open(path, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        return path

    def com_path(self, n):
        return os.path.join(self.ports_dir, "com%d" % n)

    def ensure(self):
        """Create the prefix and write the COM map once; later calls only check the marker."""
        if self.is_ready():
            return
        os.makedirs(self.ports_dir, exist_ok=True)
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            self._run([WINEBOOT, "-i"], 180, "wineboot -i")
        reg = self.write_reg_file()
        self._run([WINE, "regedit", "/s", _windows_path(reg)], 60, "regedit import")
        self._check_registry()
        # The mount manager applies the key only when a session starts.
        self.stop()
        with open(os.path.join(self.prefix, _MARKER), "w") as f:
            f.write(self._marker_text())

    def _check_registry(self):
        rc, out = self._capture([WINE, "reg", "query", "HKLM\\Software\\Wine\\Ports"], 60)
        if rc != 0:
            raise WinePrefixError("reg query of the Ports key failed with status %d" % rc)
        found = dict(re.findall(r"^\s+(COM\d+)\s+REG_SZ\s+(.*?)\s*$", out, re.M))
        for n in range(1, COM_COUNT + 1):
            if found.get("COM%d" % n) != self.com_path(n):
                raise WinePrefixError("registry value COM%d is %r, not %r"
                                      % (n, found.get("COM%d" % n), self.com_path(n)))

    # ---- sessions -----------------------------------------------------------------------

    def start(self):
        """Start a persistent session, let the mount manager run, then check every link."""
        t0 = time.monotonic()
        self._run([WINESERVER, "-p"], 30, "wineserver -p")
        self.running = True
        # The first program of a session starts the device drivers, the mount manager among
        # them; its links are all written before that program returns.
        self._run([WINE, "cmd", "/c", "exit"], 120, "first program")
        self.verify_ports()
        self.timings["session start"] = round(time.monotonic() - t0, 3)

    def stop(self):
        """End the session of this prefix and wait for its processes to go."""
        if not os.path.isdir(self.prefix):
            return
        t0 = time.monotonic()
        subprocess.run([WINESERVER, "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        deadline = time.monotonic() + 15
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        # Whatever still runs with this private prefix was started by this session.
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.running = False
        self.timings["session stop"] = round(time.monotonic() - t0, 3)

    def processes(self):
        """PIDs of the live processes that run with this prefix (server, drivers, programs)."""
        want = b"WINEPREFIX=" + self.prefix.encode()
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/stat" % name, "rb") as f:
                    state = f.read().rsplit(b")", 1)[1].split()[0]
            except OSError:
                continue
            if want in env and state != b"Z":
                pids.append(int(name))
        return pids

    # ---- the check before every server start --------------------------------------------

    def verify_ports(self):
        """Make sure COM1..COM255 lead to PORTS_DIR/comN and nothing reaches a machine device.

        A link the mount manager made for a machine device (only COM256 can be left for one)
        is removed; any other wrong link is an error."""
        dosdevices = os.path.join(self.prefix, "dosdevices")
        problems = []
        for entry in sorted(os.listdir(dosdevices)):
            m = re.fullmatch(r"(com|lpt)(\d+)", entry)
            if not m:
                continue
            path = os.path.join(dosdevices, entry)
            target = os.readlink(path) if os.path.islink(path) else None
            n = int(m.group(2))
            if m.group(1) == "com" and 1 <= n <= COM_COUNT:
                if target != self.com_path(n):
                    problems.append("%s -> %r (wanted %s)" % (entry, target, self.com_path(n)))
                continue
            # Anything else (COM256, LPT ports) is the mount manager's: take it away.
            os.unlink(path)
            self.removed_links.append("%s -> %s" % (entry, target))
        for n in range(1, COM_COUNT + 1):
            path = os.path.join(dosdevices, "com%d" % n)
            if not os.path.islink(path):
                problems.append("com%d is missing" % n)
                continue
            real = os.path.realpath(path)
            if _MACHINE_SERIAL.match(real):
                problems.append("com%d reaches the machine device %s" % (n, real))
            elif os.path.lexists(self.com_path(n)) and not real.startswith("/dev/pts/"):
                problems.append("com%d reaches %s, not a pseudo-terminal" % (n, real))
        if problems:
            raise WinePrefixError("wine COM map of %s is not safe: %s"
                                  % (self.prefix, "; ".join(problems[:8])))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("setup", "check", "stop"):
        print(__doc__)
        return 2
    wp = WinePrefix(argv[2], argv[3] if len(argv) > 3 else os.path.join(argv[2], "..", "ports"))
    if argv[1] == "stop":
        wp.stop()
        return 0
    try:
        if argv[1] == "setup":
            wp.ensure()
        wp.start()
        print("ok: COM1..COM%d -> %s/comN; removed: %s" % (COM_COUNT, wp.ports_dir,
                                                         ", ".join(wp.removed_links) or "none"))
    finally:
        wp.stop()
        print("timings (s): %s" % wp.timings)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
