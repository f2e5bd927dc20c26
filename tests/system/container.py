"""A Debian container booted with systemd as PID 1, driven from outside.

The root file system is the cached one of rootfs.sh, copied for each container into a run
directory under the cache (removed afterwards): the cached tree itself is never booted.
systemd-nspawn boots the copy with a private network and without registering the machine (there
is no systemd on the host). Commands run inside through nsenter into every namespace of the
container's PID 1; sockets and the pseudo-terminal are made by this process in the container's
network namespace and devpts instance, so a test holds them itself and nothing of its own keeps
running inside. Every wait is bounded; a container that does not come up fails with its console
log; powering off ends with SIGKILL of the container's PID 1 and of nspawn (each by its PID) when
an orderly shutdown does not finish in time.

Each boot runs nspawn in a cgroup of its own (OwnCgroup), removed after it: nspawn puts the
container's systemd in a "payload" cgroup below its own, so containers started from one cgroup
(two test runs side by side, or a container killed before its systemd cleaned up) would share
every unit's cgroup, and with it their processes and the IP filters (cgroup BPF programs) each
systemd attaches there: a packet must then pass the filters of every container.
"""

import ctypes
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("TTYHUB_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "ttyhub")

BOOT_TIMEOUT = 90.0
POWEROFF_TIMEOUT = 30.0
COMMAND_TIMEOUT = 30.0
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

CLONE_NEWNET = 0x40000000
TIOCGPTN = 0x80045430
TIOCSPTLCK = 0x40045431


class CannotBoot(Exception):
    """This machine cannot boot such a container at all (the reason is the message)."""


def _install(packages):
    deps = os.path.join(HERE, "..", "..", "scripts", "deps.sh")
    subprocess.run([deps] + packages, stdout=subprocess.DEVNULL, timeout=600)


def machine_can_boot():
    """None when containers can be booted here, else the reason why not."""
    if os.geteuid() != 0:
        return "systemd-nspawn needs root"
    if shutil.which("systemd-nspawn") is None or shutil.which("debootstrap") is None:
        _install(["systemd-container", "debootstrap"])
    for tool in ("systemd-nspawn", "nsenter"):
        if shutil.which(tool) is None:
            return "no %s on this machine" % tool
    if not os.path.isdir("/sys/fs/cgroup") or not os.listdir("/sys/fs/cgroup"):
        return "no cgroup file system"
    return None


def cached_root():
    """The cached root file system (made on first use): its path, or CannotBoot."""
    r = subprocess.run([os.path.join(HERE, "rootfs.sh")], capture_output=True, timeout=900)
    if r.returncode != 0:
        raise CannotBoot("no root file system: %s" % r.stderr.decode(errors="replace")[-800:])
    return r.stdout.decode().strip()


def _cgroup_hierarchies():
    """This process's cgroup (its directory) in each hierarchy systemd-nspawn places a container
    in: the unified one and systemd's named v1 one, whichever are mounted."""
    mounts = {}
    with open("/proc/self/mounts") as f:
        for line in f:
            _, point, kind, options = line.split()[:4]
            if kind == "cgroup2":
                mounts.setdefault("", point)
            elif kind == "cgroup" and "name=systemd" in options.split(","):
                mounts.setdefault("name=systemd", point)
    dirs = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers in mounts:
                dirs.append(os.path.join(mounts[controllers], path.lstrip("/")))
    return dirs


# Moves the shell into every cgroup named before "--", then runs the command after it.
_ENTER_CGROUPS = ('while [ "$1" != -- ]; do echo $$ >"$1/cgroup.procs" || exit 125; shift; done; '
                  'shift; exec "$@"')
CGROUP_REMOVE_TIMEOUT = 5.0


class OwnCgroup:
    """A cgroup of one name below this process's own, in each hierarchy nspawn uses."""

    def __init__(self, name):
        self.dirs = [os.path.join(d, name) for d in _cgroup_hierarchies()]

    def command(self, argv):
        """argv, run from inside the cgroup (made here, empty); nspawn then places the
        container below it."""
        for d in self.dirs:
            os.makedirs(d, exist_ok=True)
        return ["sh", "-c", _ENTER_CGROUPS, "sh"] + self.dirs + ["--"] + list(argv)

    def remove(self):
        """Removes the cgroup with whatever the container's systemd left below it (and the
        BPF programs attached there). A cgroup whose last process has just exited can refuse
        the removal for a moment: bounded retries."""
        deadline = time.monotonic() + CGROUP_REMOVE_TIMEOUT
        for top in self.dirs:
            while os.path.isdir(top):
                for d, _, _ in os.walk(top, topdown=False):
                    try:
                        os.rmdir(d)
                    except OSError:
                        pass
                if not os.path.isdir(top) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)


def _wait(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Container:
    def __init__(self, root, nspawn_options=()):
        """nspawn_options: more systemd-nspawn options for this container's boots."""
        self.nspawn_options = list(nspawn_options)
        os.makedirs(os.path.join(CACHE, "runs"), exist_ok=True)
        self.run_dir = tempfile.mkdtemp(prefix="system-", dir=os.path.join(CACHE, "runs"))
        self.root = os.path.join(self.run_dir, "root")
        subprocess.run(["cp", "-a", "--reflink=auto", root + "/.", self.root], check=True,
                       timeout=300)
        self.console_path = os.path.join(self.run_dir, "console.log")
        self.nspawn = None
        self.pid1 = None
        self.boot_seconds = None
        self.cgroup = None
        self.boots = 0

    # ---- life ----------------------------------------------------------------------------

    def boot(self):
        """Boots the tree; returns once systemd reports the system up (running or degraded)."""
        t0 = time.monotonic()
        with open(self.console_path, "ab") as console:
            console.write(b"\n==== boot ====\n")
            console.flush()
            self.boots += 1
            self.cgroup = OwnCgroup("%s-%d" % (os.path.basename(self.run_dir), self.boots))
            self.nspawn = subprocess.Popen(
                self.cgroup.command(
                    ["systemd-nspawn", "-q", "-D", self.root, "--register=no", "--keep-unit",
                     "--private-network"] + self.nspawn_options + ["--boot"]),
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.pid1 = _wait(self._find_pid1, 20.0)
        if self.pid1 is None:
            early = self.nspawn.poll()
            self._end_nspawn()
            if early is not None:
                # nspawn refused before any container existed: this machine cannot do it.
                raise CannotBoot("systemd-nspawn exited with %d: %s" % (early, self.console()[-800:]))
            raise AssertionError("no container init within 20 s\n" + self.console())
        state = _wait(self._system_up, BOOT_TIMEOUT, interval=0.2)
        if not state:
            log = self.console()
            self.poweroff()
            raise AssertionError("the container did not come up within %s s\n%s"
                                 % (BOOT_TIMEOUT, log[-6000:]))
        self.boot_seconds = time.monotonic() - t0
        return self.boot_seconds

    def _find_pid1(self):
        if self.nspawn.poll() is not None:
            return None
        try:
            with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                children = [int(p) for p in f.read().split()]
        except OSError:
            return None
        mine = os.readlink("/proc/self/ns/pid")
        for child in children:
            try:
                if os.readlink("/proc/%d/ns/pid" % child) != mine:
                    return child
            except OSError:
                pass
        return None

    def _system_up(self):
        if self.nspawn.poll() is not None:
            raise AssertionError("the container ended while booting\n" + self.console())
        r = self.run(["systemctl", "is-system-running"], check=False, timeout=10)
        return r.stdout.strip() in ("running", "degraded")

    def running(self):
        return self.nspawn is not None and self.nspawn.poll() is None

    def poweroff(self, timeout=POWEROFF_TIMEOUT):
        """An orderly poweroff (SIGRTMIN+4 to systemd); SIGKILL when it takes too long.
        Returns True when it went down in order."""
        if self.nspawn is None:
            return True
        orderly = False
        if self.nspawn.poll() is None and self.pid1 is not None:
            try:
                os.kill(self.pid1, signal.SIGRTMIN + 4)
            except ProcessLookupError:
                pass
            try:
                self.nspawn.wait(timeout)
                orderly = True
            except subprocess.TimeoutExpired:
                pass
        self._end_nspawn()
        return orderly

    def _end_nspawn(self):
        if self.nspawn.poll() is None:
            # Killing the namespace's init ends every process in the container.
            for pid in (self.pid1, self.nspawn.pid):
                if pid is not None:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            self.nspawn.wait(10)
        self.nspawn = None
        self.pid1 = None
        self.cgroup.remove()

    def remove(self):
        self.poweroff()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def console(self):
        try:
            with open(self.console_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    # ---- inside --------------------------------------------------------------------------

    def path(self, inside):
        """A path of the container's tree as this process reaches it."""
        return "/proc/%d/root%s" % (self.pid1, inside)

    def run(self, argv, check=True, timeout=COMMAND_TIMEOUT, env=None):
        """Runs argv inside the container (every namespace of its PID 1, a clean environment);
        returns the CompletedProcess with text output."""
        environment = ["PATH=" + PATH, "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]
        environment += ["%s=%s" % kv for kv in (env or {}).items()]
        cmd = ["nsenter", "-t", str(self.pid1), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w",
               "--", "env", "-i"] + environment + list(argv)
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        r.stdout = r.stdout.decode(errors="replace")
        r.stderr = r.stderr.decode(errors="replace")
        if check and r.returncode != 0:
            raise AssertionError("%s exited with %d\nstdout: %s\nstderr: %s"
                                 % (" ".join(argv), r.returncode, r.stdout, r.stderr))
        return r

    def show(self, unit, *properties):
        r = self.run(["systemctl", "show", unit, "-p", ",".join(properties)])
        values = {}
        for line in r.stdout.splitlines():
            key, _, value = line.partition("=")
            values[key] = value
        return values

    def in_network(self, fn):
        """Calls fn() on a thread that has entered the container's network namespace, so that
        the sockets it makes belong there; returns its result or raises its exception."""
        result = {}

        def body():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                fd = os.open("/proc/%d/ns/net" % self.pid1, os.O_RDONLY)
                try:
                    if libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                result["value"] = fn()
            except BaseException as e:  # handed to the caller
                result["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join(COMMAND_TIMEOUT)
        if t.is_alive():
            raise AssertionError("a socket call in the container hung")
        if "error" in result:
            raise result["error"]
        return result["value"]

    def connect(self, port=9600, timeout=5.0, source=None):
        """A connection to 127.0.0.1:port, from the address `source` when given."""
        address = (source, 0) if source else None
        return self.in_network(lambda: socket.create_connection(("127.0.0.1", port), timeout,
                                                                address))

    def listen(self, port=9600):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # The server's last connections may sit in TIME_WAIT.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen(1)
            return s
        return self.in_network(make)

    def port_free(self, port=9600):
        def probe():
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.settimeout(2.0)
                return s.connect_ex(("127.0.0.1", port)) != 0
        return self.in_network(probe)

    def pty(self):
        """A pty pair of the container's devpts: (master fd, slave fd, slave path inside).
        Both sides raw, as a serial line."""
        master = os.open(self.path("/dev/pts/ptmx"), os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
        number = struct.unpack("I", fcntl.ioctl(master, TIOCGPTN, struct.pack("I", 0)))[0]
        inside = "/dev/pts/%d" % number
        slave = os.open(self.path(inside), os.O_RDWR | os.O_NOCTTY)
        for fd in (master, slave):
            tty.setraw(fd)
        return master, slave, inside
