"""The servers under test, each started as a fresh process per trial on a fresh pty.

- ttyhub natively: `ttyhub -d` with TTYHUB_PORTS pointing at a private directory whose com1
  leads to the pty slave; it listens on TCP port 9600 and a client passes its console first.
- ttyhub under wine (optional): the same program built for Windows, in a private wine prefix
  whose COM ports all lead to the private links (tests/wine/wineprefix.py).
- socat: one TCP connection relayed to the pty, raw.
- ser2net 4: a raw TCP accepter on 127.0.0.1 with nodelay (as ttyhub and socat set
  TCP_NODELAY) and a serialdev connector on the pty, with kickolduser; once with its shipped
  buffer and chardelay settings and once with 1024-byte buffers and chardelay off; and that
  second one once more with Nagle's algorithm on (ser2net's default), as a row of its own.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import probes

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "wine"))

try:
    import screens  # the console's texts, byte for byte
    FIRST_SCREEN = screens.FIRST_SCREEN
    TITLE = screens.TITLE
    OPENED = screens.OPENED
except ImportError:  # the bench still runs from a copy of this folder alone
    screens = None
    TITLE = b"\fttyhub 0.1" + b" " * 50 + b"a serial port server\r\n\n\n"
    FIRST_SCREEN = None
    OPENED = b"\r\n\f"

PROMPT = b"> "
TTYHUB_PORT = 9600


def port_free(port, address="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Server:
    """One server process for one trial."""
    name = "?"
    has_console = False
    has_takeover = False
    port = 0
    start_timeout = 10.0

    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None
        self.log_path = None
        self.pty = None
        self.start_s = None

    # -- subclass hooks
    def command(self):
        raise NotImplementedError

    def env(self):
        return dict(os.environ)

    def prepare(self):
        pass

    def cpu_pids(self):
        return [self.proc.pid]

    def rss_pid(self):
        return self.proc.pid

    # -- life cycle
    def start(self, pty):
        self.pty = pty
        deadline = time.monotonic() + 3.0
        while not port_free(self.port, "0.0.0.0" if self.port == TTYHUB_PORT else "127.0.0.1"):
            if time.monotonic() > deadline:
                raise probes.BenchError("TCP port %d is taken (a stale server?)" % self.port)
            time.sleep(0.05)
        self.prepare()
        self.log_path = os.path.join(self.workdir, "%s.log" % self.name)
        log = open(self.log_path, "ab")
        t0 = time.monotonic()
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, env=self.env(), cwd=self.workdir,
                                     start_new_session=True)
        log.close()
        self._t0 = t0

    def connect_first(self):
        """The first client: retried until the server accepts (which is its readiness)."""
        deadline = self._t0 + self.start_timeout
        while True:
            if self.proc.poll() is not None:
                raise probes.BenchError("%s ended with status %s before serving; log: %s"
                                        % (self.name, self.proc.returncode, self.log_tail()))
            try:
                s = probes.connect(self.port, timeout=1.0)
                self.start_s = time.monotonic() - self._t0
                return s
            except OSError:
                if time.monotonic() > deadline:
                    raise probes.BenchError("%s did not accept within %s s; log: %s"
                                            % (self.name, self.start_timeout, self.log_tail()))
                time.sleep(0.02)

    def check_served(self, sock, timeout=5.0):
        """The server end of our first connection must belong to this trial's process: never
        measure a server someone else left running. Until the server accepts, the connection
        has no socket inode: wait for that."""
        deadline = time.monotonic() + timeout
        while True:
            why = self._served_by_us(sock.getsockname()[1])
            if why is None:
                return
            if time.monotonic() > deadline:
                raise probes.BenchError(why)
            time.sleep(0.01)

    def _served_by_us(self, client_port):
        inodes = {inode for local, remote, _, inode in probes.tcp_sockets()
                  if local == self.port and remote == client_port and inode != "0"}
        mine = probes.socket_inodes(self.listener_pids())
        if not inodes or not inodes <= mine:
            return "our connection to TCP port %d is not served by this trial's %s" % (
                self.port, self.name)
        return None

    def listener_pids(self):
        return [self.proc.pid]

    def enter_relay(self, sock, timeout=5.0):
        """Whatever a connected client does before bytes flow; then both ways are proven."""
        probes.probe_relay(sock, self.pty, timeout)

    def newcomer_served(self, sock, timeout=10.0):
        """During a takeover: returns when the newcomer is served (its first screen complete,
        or the first device byte for a server without a console)."""
        probes.read_some(sock.fileno(), time.monotonic() + timeout)

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        rc = self.proc.returncode
        self.proc = None
        return rc

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-600:].decode("latin-1")
        except (OSError, TypeError):
            return ""


class Socat(Server):
    name = "socat"
    port = 19601

    def command(self):
        return ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,nodelay" % self.port,
                "FILE:%s,rawer" % self.pty.path]


class Ser2net(Server):
    """ser2net in the foreground with its own configuration file."""
    has_takeover = True
    name = "ser2net"
    port = 19602
    options = {}
    nagle = False  # the accepter sets nodelay unless this is true

    def accepter(self):
        return "tcp%s,127.0.0.1,%d" % ("" if self.nagle else "(nodelay)", self.port)

    def prepare(self):
        lines = ["%YAML 1.1", "---", "connection: &bench",
                 "  accepter: " + self.accepter(),
                 "  connector: serialdev,%s,115200n81,local" % self.pty.path,
                 "  options:", "    kickolduser: true"]
        lines += ["    %s: %s" % kv for kv in self.options.items()]
        self.config = os.path.join(self.workdir, "%s.yaml" % self.name)
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def command(self):
        # -u: no UUCP lock files in /run/lock for the bench's ptys.
        exe = shutil.which("ser2net") or "/usr/sbin/ser2net"
        return [exe, "-n", "-d", "-u", "-c", self.config]


class Ser2net1k(Ser2net):
    name = "ser2net-1k"
    port = 19603
    options = {"dev-to-net-bufsize": 1024, "net-to-dev-bufsize": 1024, "chardelay": "false"}


class Ser2net1kNagle(Ser2net1k):
    """ser2net-1k as ser2net leaves its sockets: Nagle's algorithm on."""
    name = "ser2net-1k-nagle"
    port = 19605
    nagle = True


PEER_CLASSES = {"socat": Socat, "ser2net": Ser2net, "ser2net-1k": Ser2net1k,
                "ser2net-1k-nagle": Ser2net1kNagle}


class Floor(Server):
    """The bench's own bare relay (floor_relay.c) moving at most 1024 bytes per call, with a
    50 ms read on a silent line: the floor a relay of ttyhub's shape can reach here."""
    name = "floor-1k"
    port = 19604

    def __init__(self, workdir, exe):
        super().__init__(workdir)
        self.exe = exe

    def command(self):
        return [self.exe, str(self.port), self.pty.path, "1024", "50"]


class Ttyhub(Server):
    """The native ttyhub; its COM1 is the pty, through a private link directory."""
    name = "ttyhub"
    has_console = True
    has_takeover = True
    port = TTYHUB_PORT

    def __init__(self, workdir, exe, name=None):
        super().__init__(workdir)
        self.exe = exe
        self.ports_dir = os.path.join(workdir, "ports")
        if name is not None:
            self.name = name  # an earlier build beside this one

    def link_port(self):
        os.makedirs(self.ports_dir, exist_ok=True)
        link = os.path.join(self.ports_dir, "com1")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.pty.path, link)

    def prepare(self):
        self.link_port()

    def command(self):
        return [self.exe, "-d"]

    def env(self):
        env = dict(os.environ)
        env["TTYHUB_PORTS"] = self.ports_dir  # never any COM port but our link
        return env

    def read_first_screen(self, sock, timeout=5.0):
        screen, rest, t = probes.read_until(sock.fileno(), PROMPT, timeout)
        if rest or (FIRST_SCREEN is not None and screen != FIRST_SCREEN) or \
                not screen.startswith(TITLE):
            raise probes.BenchError("unexpected first screen %r + %r" % (screen[-120:], rest))
        return t

    def open_relay(self, sock, timeout=5.0):
        probes.write_all(sock.fileno(), b"open\r", timeout)
        probes.read_until(sock.fileno(), b"open" + TITLE + OPENED, timeout)

    def enter_relay(self, sock, timeout=5.0):
        self.read_first_screen(sock, timeout)
        self.open_relay(sock, timeout)
        probes.probe_relay(sock, self.pty, timeout)

    def newcomer_served(self, sock, timeout=10.0):
        self.read_first_screen(sock, timeout)


class TtyhubWine(Ttyhub):
    """ttyhub.exe under wine, in a private prefix whose COM1..COM255 all lead to our links."""
    name = "ttyhub-wine"
    start_timeout = 30.0

    def __init__(self, workdir, exe, prefix, name=None):
        super().__init__(workdir, exe, name)
        self.prefix = prefix
        self.ports_dir = prefix.ports_dir

    def prepare(self):
        self.link_port()
        self.prefix.verify_ports()

    def command(self):
        import wineprefix
        return [wineprefix.WINE, self.exe, "-d"]

    def env(self):
        return self.prefix.env()

    def listener_pids(self):
        return self.prefix.processes()

    def cpu_pids(self):
        # Socket and device calls are partly carried out by the wine server and its drivers.
        return self.prefix.processes()


def ensure_peers(names, log=print):
    """Installs socat and ser2net with apt-get when they are missing."""
    wanted = []
    if "socat" in names and shutil.which("socat") is None:
        wanted.append("socat")
    if any(n.startswith("ser2net") for n in names) and shutil.which("ser2net") is None \
            and not os.path.exists("/usr/sbin/ser2net"):
        wanted.append("ser2net")
    if not wanted:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log("installing %s with apt-get" % " ".join(wanted))
    cmd = ["apt-get", "install", "-y", "--no-install-recommends"] + wanted
    r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if r.returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=600)
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=600)
    if r.returncode != 0:
        raise probes.BenchError("apt-get install %s failed: %s"
                                % (" ".join(wanted), r.stderr.decode()[-500:]))
