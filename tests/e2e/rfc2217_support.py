"""Clients of the RFC 2217 listener for the tests: pyserial's rfc2217:// client
through a driver under the system's Python, gensiot, and a raw Telnet wire client.

Every wait is bounded."""

import json
import os
import re
import random
import select
import shutil
import socket
import struct
import subprocess
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's python3-serial is importable only by the system's own Python.
SYSTEM_PYTHON = "/usr/bin/python3"
DRIVER = os.path.join(HERE, "rfc2217_driver.py")
RFC2217_PORT = 2217

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
BINARY, SGA, COM_PORT = 0, 3, 44
OPENING = bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, COM_PORT])


def pyserial_missing():
    """Why pyserial's client cannot run here, or None."""
    if not os.path.exists(SYSTEM_PYTHON):
        return "no %s" % SYSTEM_PYTHON
    r = subprocess.run([SYSTEM_PYTHON, "-c", "import serial.rfc2217"], capture_output=True, timeout=30)
    return None if r.returncode == 0 else "python3-serial is not installed for %s" % SYSTEM_PYTHON


def sb(command, payload=b""):
    """A COM-PORT-OPTION subnegotiation as the client sends it (its payload's 0xFF doubled)."""
    return (bytes([IAC, SB, COM_PORT, command]) + payload.replace(b"\xff", b"\xff\xff")
            + bytes([IAC, SE]))


class PySerial:
    """pyserial's client in a child process, one step at a time (rfc2217_driver.py)."""

    def __init__(self, test):
        self.test = test
        self.proc = subprocess.Popen([SYSTEM_PYTHON, DRIVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.close)

    def step(self, name, arg=None, timeout=10.0):
        """Runs a step; returns the driver's reply (a dict) within `timeout` seconds."""
        self.proc.stdin.write((json.dumps([name, arg]) + "\n").encode())
        self.proc.stdin.flush()
        seen = b""
        deadline = time.monotonic() + timeout
        while not seen.endswith(b"\n"):
            r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.proc.stdout.fileno(), 4096) if r else b""
            if not chunk:
                self.test.fail("pyserial's %s gave no answer within %s s (%r)" % (name, timeout, seen))
            seen += chunk
        return json.loads(seen)

    def ok(self, name, arg=None, timeout=10.0):
        """A step that must succeed; returns its value."""
        reply = self.step(name, arg, timeout)
        self.test.assertTrue(reply["ok"], "pyserial %s %r: %s" % (name, arg, reply.get("error")))
        return reply["value"]

    def open(self, port=RFC2217_PORT, **settings):
        settings["url"] = "rfc2217://%s:%d" % (harness.HOST, port)
        return self.ok("open", settings)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


def gensiot_missing():
    return None if shutil.which("gensiot") else "gensiot is not installed (gensio-bin)"


def gensio_addresses():
    """gensio resolves with AI_ADDRCONFIG, which finds nothing where the only addresses are
    loopback ones: one more address on lo (this test's own network namespace) lets it."""
    r = subprocess.run(["ip", "-o", "addr", "show", "dev", "lo"], capture_output=True, text=True,
                       timeout=10)
    if "127.0.0.2/32" not in r.stdout:
        subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], check=True, timeout=10)


class Wire(harness.Client):
    """A raw Telnet client of the RFC 2217 listener."""

    def __init__(self, port=RFC2217_PORT, timeout=harness.IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                sock = socket.create_connection((harness.HOST, port), timeout=timeout)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        super().__init__(sock=sock)


def connect_wire(port=RFC2217_PORT, opening=True, timeout=harness.IO_TIMEOUT):
    """A wire client that has read the server's opening."""
    w = Wire(port, timeout)
    if opening:
        w.expect(OPENING, what="the server's opening")
    return w


def resident_kib(pid):
    """The process's resident memory, from /proc (the wine target's ttyhub.exe is one)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def server_side_state(client_port, server_port=RFC2217_PORT):
    """The kernel's state ("01": established) of the server's side of the connection from
    `client_port` to `server_port`, from /proc/net/tcp; None while there is none."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (int(fields[1].rsplit(":", 1)[1], 16) == server_port
                    and int(fields[2].rsplit(":", 1)[1], 16) == client_port):
                return fields[3]
    return None


# ---- what the RFC 2217 suites share: the agreement, the trail, the wine service -----------

def agree_com_port(w):
    """The client's WILL COM-PORT-OPTION on wire client `w` and the first NOTIFY-MODEMSTATE
    that answers it (a pty's modem lines read low); returns `w`."""
    w.send(bytes([IAC, WILL, COM_PORT]))
    w.expect(sb(107, b"\x00"), what="the first NOTIFY-MODEMSTATE")
    return w


class Rfc2217TestCase(harness.ServerTestCase):
    """A server started with `args` (an RFC 2217 listener for COM3 on its default port) and the
    pty of COM`com` as `dev`, both in setUp; a suite whose tests start their own sets `args` to
    None. The audit trail is the server's standard error; wire clients close at the test's
    end."""

    com = 3
    args = ("-d", "--rfc2217", "COM3")

    def setUp(self):
        if self.args is not None:
            self.server = self.start_server(self.args)
            self.dev = self.pty(self.com)

    def trail(self):
        return self.server.stderr.decode("latin-1")

    def wait_trail(self, pattern, timeout=harness.IO_TIMEOUT):
        return harness.wait_until(lambda: re.search(pattern, self.trail()), timeout,
                                  "audit line %r in %r" % (pattern, self.trail()[-1500:]))

    def wire(self, opening=True, port=RFC2217_PORT, timeout=harness.IO_TIMEOUT):
        w = connect_wire(port, opening, timeout)
        self.addCleanup(w.close)
        return w

    def agreed_wire(self, port=RFC2217_PORT, timeout=harness.IO_TIMEOUT):
        """A wire client that has agreed to COM-PORT-OPTION and heard the modem lines."""
        return agree_com_port(self.wire(port=port, timeout=timeout))


# The service suite's own copy of ttyhub.exe in the wine prefix (test_wine_service.COPY_DIRS).
WINE_SERVICE_EXE = "C:\\ttyhub-svc-test\\ttyhub.exe"


def serve_as_wine_service(test, words, port=RFC2217_PORT, agreed=False):
    """ttyhub.exe installed under wine with "-i PATH" and `words`, which its ImagePath then
    holds, and started by wine's service manager: the listener on `port` relays the pty of
    COM3 (0xFF doubled) to a wire client, `agreed` to COM-PORT-OPTION or not, and "sc stop"
    ends the link and the service's process."""
    import test_wine_service as ws
    harness.require_exe()
    session = harness.wine_session()
    d = os.path.join(session.prefix, "drive_c", "ttyhub-svc-test")
    os.makedirs(d, exist_ok=True)
    shutil.copy(harness.EXE, os.path.join(d, "ttyhub.exe"))
    ws.clean_up_service(session)
    test.addCleanup(ws.clean_up_service, session)
    r = harness.run_once(["-i", WINE_SERVICE_EXE] + list(words))
    test.assertEqual(r.returncode, 0, r)
    test.assertEqual(ws.registry_entry(session)["ImagePath"][1], " ".join([WINE_SERVICE_EXE] + list(words)))
    dev = test.pty(3)
    harness.require_port_free()
    session.verify_ports()
    rc, out = ws.wine_run(session, ["net", "start", "ttyhub"], 120)
    test.assertEqual(rc, 0, out)
    w = connect_wire(port=port, timeout=harness.START_TIMEOUT)
    test.addCleanup(w.close)
    if agreed:
        agree_com_port(w)
    dev.write(b"\xffq")
    w.expect(b"\xff\xffq")
    # A stop ends the link as it ends a relay.
    rc, out = ws.wine_run(session, ["sc", "stop", "ttyhub"])
    test.assertEqual(rc, 0, out)
    w.expect_closed(harness.START_TIMEOUT)
    harness.wait_until(lambda: not ws.our_processes(session), 15, "the service process to end")
# ---- several listeners side by side ----------------------------------------------------------

WILL_COM_PORT = bytes([IAC, WILL, COM_PORT])
# Half the byte values become 0xFF: about half the data doubles on the wire.
_HEAVY = bytes(0xFF if i < 0x80 else i for i in range(256))


def escaped(data):
    """Data bytes as the wire carries them, either way: every 0xFF doubled."""
    return data.replace(b"\xff", b"\xff\xff")


def heavy_payload(n, seed):
    """n reproducible bytes, about half of them 0xFF, every other value among the rest."""
    return random.Random(seed).randbytes(n).translate(_HEAVY)


def set_baudrate(speed):
    """SET-BAUDRATE (0 asks the speed), and the server's reply to it."""
    return sb(1, struct.pack(">I", speed))


def baudrate_reply(speed):
    return sb(101, struct.pack(">I", speed))


def modem_state(lines=0):
    """The server's NOTIFY-MODEMSTATE."""
    return sb(107, bytes([lines]))


def agree(w):
    """The client agrees to COM-PORT-OPTION; the first NOTIFY-MODEMSTATE (a pty's lines read
    low) comes back."""
    w.send(WILL_COM_PORT)
    w.expect(modem_state(0), what="the first NOTIFY-MODEMSTATE")
    return w


def connect_small_wire(port=RFC2217_PORT, receive_buffer=4096, timeout=harness.IO_TIMEOUT):
    """A wire client with a small receive buffer (set before it connects, so that the window it
    offers stays small), that has read the server's opening: once it stops reading, the
    server's sends toward it stop soon."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect((harness.HOST, port))
    w = harness.Client(sock=sock)
    w.expect(OPENING, what="the server's opening")
    return w
