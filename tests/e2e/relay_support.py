"""Helpers of the serial-device and relay suites: line settings read back from a pty, exclusive
use of a device as another program sees it and which processes have it open, and bulk byte
streams checked end to end.

Streams run in threads with bounded waits: a device side reads the pty master with big reads
(it returns at most about 4 KiB at a time), a client side reads the TCP socket; each collects
what it gets and is compared byte for byte with what the other end wrote.
"""

import errno
import fcntl
import hashlib
import os
import random
import select
import socket
import struct
import termios
import threading
import time

import harness
import screens

# ---- line settings on a pty ----------------------------------------------------------------

# The pty driver forces CS8 and clears PARENB on every change: these are the cflag bits a pty
# keeps, and so the only ones a test can read back.
CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)
KEPT_CFLAG = termios.CSTOPB | termios.PARODD | CMSPAR | termios.CRTSCTS

# What a line in binary mode must not do: no canonical input, echo, signals, output processing,
# CR translation or software and hardware flow control.
RAW_LFLAG = termios.ICANON | termios.ECHO | termios.ISIG
RAW_OFLAG = termios.OPOST
RAW_IFLAG = termios.ICRNL | termios.IXON | termios.IXOFF
RAW_CFLAG = termios.CRTSCTS

_TERMIOS2_SIZE = 44
_TCGETS2 = 0x80000000 | (_TERMIOS2_SIZE << 16) | (ord("T") << 8) | 0x2A


def line_speeds(pty):
    """(input speed, output speed) of the device in bits per second, read through termios2."""
    raw = fcntl.ioctl(pty.slave, _TCGETS2, bytes(_TERMIOS2_SIZE))
    return struct.unpack_from("II", raw, 36)


def dirty_line(pty):
    """Put the device in a cooked state far from the one the server sets: 4800 bits per second,
    two stop bits, odd mark parity, hardware and software flow control, canonical input with
    echo and signals, CR translation and output processing. A server that leaves any of it
    alone shows up in the checks that follow its "open"."""
    a = termios.tcgetattr(pty.slave)
    a[0] |= termios.ICRNL | termios.IXON | termios.IXOFF
    a[1] |= termios.OPOST | termios.ONLCR
    a[2] |= termios.CSTOPB | termios.PARODD | CMSPAR | termios.CRTSCTS
    a[3] |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
    # Without CIBAUD the input speed follows the output speed (the old interface cannot set an
    # input rate of its own once a rate was set through termios2).
    a[2] &= ~termios.CIBAUD
    a[4] = a[5] = termios.B4800
    termios.tcsetattr(pty.slave, termios.TCSANOW, a)
    b = termios.tcgetattr(pty.slave)
    assert b[2] & KEPT_CFLAG == KEPT_CFLAG and b[3] & termios.ECHO, "pty refused the dirty line"
    assert line_speeds(pty) == (4800, 4800), line_speeds(pty)


def set_speed(pty, speed):
    """Change the device's speed (a termios B constant) from outside the server."""
    a = termios.tcgetattr(pty.slave)
    a[2] &= ~termios.CIBAUD
    a[4] = a[5] = speed
    termios.tcsetattr(pty.slave, termios.TCSANOW, a)


def line_faults(pty, speed=9600, cflag=0):
    """What differs from a raw line at `speed` whose kept cflag bits are exactly `cflag`."""
    iflag, oflag, cf, lflag = termios.tcgetattr(pty.slave)[:4]
    faults = []
    speeds = line_speeds(pty)
    if speeds != (speed, speed):
        faults.append("speeds (in, out) %r, not %d" % (speeds, speed))
    names = {termios.CSTOPB: "CSTOPB", termios.PARODD: "PARODD", CMSPAR: "CMSPAR",
             termios.CRTSCTS: "CRTSCTS"}
    for bit, name in names.items():
        if (cf & bit) != (cflag & bit):
            faults.append("%s is %s" % (name, "on" if cf & bit else "off"))
    for word, mask, label in ((lflag, RAW_LFLAG, "lflag"), (oflag, RAW_OFLAG, "oflag"),
                              (iflag, RAW_IFLAG, "iflag")):
        if word & mask:
            faults.append("%s keeps %#o" % (label, word & mask))
    return faults


# ---- exclusive use, as another program sees it ---------------------------------------------

def _open_slave(pty):
    return os.open(pty.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)


def device_held(pty):
    """True when another opener holds the device: natively an exclusive flock on it fails;
    under wine, which takes no lock (a second opener gets the port too), another process
    has it open."""
    if harness.IS_WINE:
        return bool(device_openers(pty))
    try:
        fd = _open_slave(pty)
    except OSError as e:
        if e.errno == errno.EBUSY:  # TIOCEXCL, for an opener that is not root
            return True
        raise
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # drops our flock too
    return False


def device_openers(pty):
    """The processes other than this one that have the device open, as [(pid, name)]: the
    server natively; under wine its process and the wine server. A descriptor counts by the
    device it leads to (its device number and the devpts instance it lives in), not by its
    path: a container's /dev/pts/N is another device of the same name."""
    device = harness.device_identity(os.fstat(pty.slave))
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % entry)
        except OSError:  # gone meanwhile, or not ours to look at
            continue
        for fd in fds:
            try:
                st = os.stat("/proc/%s/fd/%s" % (entry, fd))
            except OSError:
                continue
            if harness.device_identity(st) == device:
                try:
                    with open("/proc/%s/comm" % entry) as f:
                        name = f.read().strip()
                except OSError:
                    name = "?"
                found.append((int(entry), name))
                break
    return found


def wait_device_state(pty, held, timeout):
    """Wait until device_held(pty) == held; returns the seconds it took, or None."""
    t0 = time.monotonic()
    while True:
        if device_held(pty) == held:
            return time.monotonic() - t0
        if time.monotonic() - t0 > timeout:
            return None
        time.sleep(0.01)


class DeviceLock:
    """Another program that holds the device with an exclusive flock."""

    def __init__(self, pty):
        self.fd = _open_slave(pty)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def fill_device_output(pty, limit=1 << 22):
    """Fill the device's direction towards the master (which the test is not reading) until
    it takes no more, writing through a descriptor of our own; returns the bytes written. A
    write the server makes to the device after this stays pending until the master is read."""
    fd = _open_slave(pty)
    filler = bytearray()
    pattern = b"\x00filler\xff" * 512
    try:
        while len(filler) < limit:
            try:
                n = os.write(fd, pattern)
            except BlockingIOError:
                # The line discipline may take a little more once it has moved bytes on.
                time.sleep(0.05)
                try:
                    n = os.write(fd, pattern)
                except BlockingIOError:
                    break
            filler += pattern[:n]
    finally:
        os.close(fd)
    if len(filler) >= limit:
        raise harness.HarnessError("the pty took %d bytes without filling" % limit)
    return bytes(filler)


# ---- the server's side of a connection -----------------------------------------------------

def server_side(client_port):
    """(state, bytes not yet received, inode) of the server's side of the connection from
    `client_port` in /proc/net/tcp (state "01": established), or None while there is none. The
    inode stays 0 until the server has accepted the connection."""
    for port, state, unread, inode in harness.server_sockets():
        if port == client_port:
            return state, unread, inode
    return None


def wait_received(client, timeout=harness.IO_TIMEOUT):
    """Wait until the server has read every byte `client` sent: none left unacknowledged on the
    client's side, none unread on the server's."""
    port = client.port()

    def received():
        side = server_side(port)
        return client.unsent() == 0 and side is not None and side[1] == 0
    harness.wait_until(received, timeout, "the server reading what client %d sent" % port)


def wait_accepted(client, timeout=harness.IO_TIMEOUT):
    """Wait until the server has accepted `client`'s connection (it has a socket of its own)."""
    port = client.port()

    def accepted():
        side = server_side(port)
        return side is not None and side[2] != 0
    harness.wait_until(accepted, timeout, "the server accepting client %d" % port)


def wait_link_gone(port, timeout=harness.IO_TIMEOUT):
    """Wait until the server has closed its side of the connection from `port`."""
    harness.wait_until(lambda: server_side(port) is None, timeout,
                       "the server closing the connection from %d" % port)


# ---- payloads --------------------------------------------------------------------------------

def payload(n, seed):
    """n reproducible bytes in which every byte value occurs (IAC, CR, LF, XON and XOFF too)."""
    return random.Random(seed).randbytes(n)


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def assert_stream(test, got, want, what):
    """Byte-exact comparison that reports lengths, digests and the first difference."""
    if got != want:
        test.fail("%s: %s (digest %s, expected %s)" % (what, harness.describe_mismatch(got, want),
                                                       digest(got), digest(want)))


# ---- bulk transfer threads -------------------------------------------------------------------

class _Pump(threading.Thread):
    def __init__(self, deadline):
        super().__init__(daemon=True)
        self.deadline = deadline
        self.error = None
        self.finished_at = None

    def run(self):
        try:
            self.work()
        except BaseException as e:  # reported by the test through result()
            self.error = e
        self.finished_at = time.monotonic()

    def left(self):
        return self.deadline - time.monotonic()

    def result(self):
        self.join(max(0.0, self.left()) + 2.0)
        if self.is_alive():
            raise AssertionError("%s still running after its deadline" % self.name)
        if self.error is not None:
            raise AssertionError("%s failed: %r" % (self.name, self.error))


class DeviceReader(_Pump):
    """Reads the pty master until `count` bytes have come or the deadline passes."""

    def __init__(self, pty, count, deadline):
        super().__init__(deadline)
        self.name = "device reader"
        self.fd = pty.master
        self.count = count
        self.data = bytearray()
        self.start()

    def work(self):
        while len(self.data) < self.count and self.left() > 0:
            r, _, _ = select.select([self.fd], [], [], min(0.5, max(0.0, self.left())))
            if r:
                self.data += os.read(self.fd, 1 << 16)


class DeviceWriter(_Pump):
    """Writes `data` to the pty master, as fast as the device takes it."""

    def __init__(self, pty, data, deadline):
        super().__init__(deadline)
        self.name = "device writer"
        self.fd = pty.master
        self.view = memoryview(data)
        self.sent = 0
        self.start()

    def work(self):
        while self.sent < len(self.view):
            if self.left() <= 0:
                raise TimeoutError("device took %d of %d bytes" % (self.sent, len(self.view)))
            _, w, _ = select.select([], [self.fd], [], min(0.5, max(0.0, self.left())))
            if w:
                self.sent += os.write(self.fd, self.view[self.sent:self.sent + (1 << 16)])


class ClientReader(_Pump):
    """Receives on the client's socket until `count` bytes, the end of stream or the deadline.
    With `chunk` and `pause` it reads slowly: small receives with a sleep after each."""

    def __init__(self, client, count, deadline, chunk=1 << 16, pause=0.0, slow_bytes=None,
                 stall=0.0):
        super().__init__(deadline)
        self.name = "client reader"
        assert not client.buf, "bytes left in the client's buffer: %r" % bytes(client.buf[:100])
        self.sock = client.sock
        self.count = count
        self.chunk = chunk
        self.pause = pause
        self.slow_bytes = count if slow_bytes is None else slow_bytes
        self.stall = stall
        self.data = bytearray()
        self.eof = False
        self.start()

    def work(self):
        if self.stall:
            time.sleep(self.stall)
        while len(self.data) < self.count and self.left() > 0:
            r, _, _ = select.select([self.sock], [], [], min(0.5, max(0.0, self.left())))
            if not r:
                continue
            slow = len(self.data) < self.slow_bytes
            chunk = self.sock.recv(self.chunk if slow else 1 << 16)
            if not chunk:
                self.eof = True
                return
            self.data += chunk
            if slow and self.pause:
                time.sleep(self.pause)


class ClientWriter(_Pump):
    """Sends `data` on the client's socket in pieces of `piece` bytes."""

    def __init__(self, client, data, deadline, piece=1 << 16):
        super().__init__(deadline)
        self.name = "client writer"
        self.sock = client.sock
        self.view = memoryview(data)
        self.piece = piece
        self.sent = 0
        self.start()

    def work(self):
        while self.sent < len(self.view):
            if self.left() <= 0:
                raise TimeoutError("server took %d of %d bytes" % (self.sent, len(self.view)))
            _, w, _ = select.select([], [self.sock], [], min(0.5, max(0.0, self.left())))
            if w:
                self.sent += self.sock.send(self.view[self.sent:self.sent + self.piece])


# ---- console conversations -------------------------------------------------------------------

_WORDS = {
    b"parity": {b"no": 0, b"0": 0, b"odd": 1, b"1": 1, b"even": 2, b"2": 2, b"mark": 3,
                b"space": 4},
    b"stop": {b"one": 0, b"1": 0, b"one5": 1, b"1.5": 1, b"two": 2, b"2": 2},
    b"data": {b"5": 5, b"6": 6, b"7": 7, b"8": 8},
    b"autoclose": {b"true": 1, b"1": 1, b"yes": 1, b"false": 0, b"0": 0, b"no": 0},
}


def change_of(line):
    """The settings a well-formed setting line changes, as screens.Settings.update takes them."""
    command, _, parameter = line.partition(b" ")
    if command in _WORDS:
        return {command.decode(): _WORDS[command][parameter]}
    if command == b"speed":
        return {"speed": int(parameter)}
    if command == b"port":
        return {"port": int(parameter)}
    raise ValueError("not a setting line: %r" % line)


def type_settings(client, settings, lines):
    """Type setting lines; each must answer with the status screen of the settings so far."""
    for line in lines:
        client.command(line, settings.update(**change_of(line)).status())


def enter_relay(test, com=1, lines=(), settings=None):
    """A new client that types the setting `lines` and opens COM `com`; returns (client,
    settings). `settings` is what the server holds before, when not the defaults."""
    s = settings or screens.Settings()
    c = test.client()
    type_settings(c, s, lines)
    c.open(b"open %d" % com)
    s.update(port=com, is_open=True)
    return c, s


def small_window_socket(rcvbuf):
    """A TCP socket with a receive buffer of `rcvbuf` bytes (the kernel doubles it), set before
    the connect so that the window scale and the first window are made for it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    return s


def small_window_relay(test, rcvbuf):
    """A console client with a receive buffer of `rcvbuf` bytes (small_window_socket) that has
    opened the console's port; closed at the clean-up."""
    sock = small_window_socket(rcvbuf)
    sock.settimeout(harness.IO_TIMEOUT)
    sock.connect((harness.HOST, harness.PORT))
    c = harness.Client(sock=sock)
    test.addCleanup(c.close)
    c.expect_first_screen()
    c.open()
    return c


def sync_relay(test, client, device, tag=b"sync"):
    """Bytes pass both ways; afterwards the pumps are known to run (the device side was purged
    before they started, so a device byte written now cannot be purged any more)."""
    to_device = b"<to-device " + tag + b">"
    client.send(to_device)
    test.assertEqual(device.recv_exact(len(to_device)), to_device)
    to_client = b"<to-client " + tag + b">"
    device.write(to_client)
    test.assertEqual(client.recv_exact(len(to_client)), to_client)


def served_within(timeout):
    """Connect and wait for the first screen; returns (client, seconds) or fails."""
    t0 = time.monotonic()
    c = harness.Client(timeout=timeout)
    try:
        c.expect_first_screen(timeout)
    except BaseException:
        c.close()
        raise
    return c, time.monotonic() - t0


def cpu_rate(server, seconds):
    """CPU seconds per second the server used over `seconds` (under wine: every process of the
    private prefix, the wine server among them)."""
    return harness.cpu_rate(server, seconds)
