"""Several RFC 2217 listeners side by side ("--rfc2217 COMn[:PORT][,WORD]..." once for each
COM port), each with a link of its own: transfers on many ports at once while one port's
client is taken over, another's device goes away, a third's client stops reading and a fourth
floods line commands; a takeover that waits for a stalled device write, and a client whose host
vanishes, beside other ports; the takeover and refuse rules against an RFC 2217 newcomer, a
console "open" and a console client's commands; the line a listener's links start from; the
audit trail of the listeners; a device that cannot be opened beside a link that runs.

Ptys stand for the devices (COM3 and up; the console's default port is COM1). Every wait is
bounded.
"""

import fcntl
import os
import re
import select
import subprocess
import socket
import termios
import threading
import time
import unittest

import harness
import relay_support as rs
import rfc2217_support as r2
import screens
from screens import Settings

CMSPAR = rs.CMSPAR
# Natively eight ports at once, under wine (whose every device and socket call goes through
# the wine server) five.
PORT_COUNT = 5 if harness.IS_WINE else 8
COMS = [3 + i for i in range(PORT_COUNT)]
TCP = {com: r2.RFC2217_PORT + i for i, com in enumerate(COMS)}
MIB = 1 << 20


def option(com, *words):
    """The value of one --rfc2217 option: COMn:PORT and its words."""
    return ",".join(["COM%d:%d" % (com, TCP.get(com, 2217 + com - 3))] + list(words))


def arguments(*options):
    args = ["-d"]
    for value in options:
        args += ["--rfc2217", value]
    return args


class PortsCase(harness.ServerTestCase):
    listeners = ()

    def setUp(self):
        self.server = self.start_server(arguments(*self.listeners))

    def trail(self):
        return self.server.stderr.decode("latin-1")

    def wait_trail(self, pattern, timeout=harness.IO_TIMEOUT):
        return harness.wait_until(lambda: re.search(pattern, self.trail()), timeout,
                                  "audit line %r in %r" % (pattern, self.trail()[-1500:]))

    def wire(self, com, opening=True):
        w = r2.connect_wire(port=TCP[com], opening=opening)
        self.addCleanup(w.close)
        return w

    def agreed(self, com):
        return r2.agree(self.wire(com))

    def assert_line(self, dev, speed, stopbits, parity, what=""):
        """The pty's speed, CSTOPB and parity flags (all a pty keeps of a framing)."""
        a = dev.tcgetattr()
        self.assertEqual(dev.speed(), speed, "speed %s" % what)
        self.assertEqual(bool(a[2] & termios.CSTOPB), stopbits != 1, "CSTOPB %s" % what)
        want = {"N": 0, "O": termios.PARODD, "E": 0, "M": termios.PARODD | CMSPAR, "S": CMSPAR}
        self.assertEqual(a[2] & (termios.PARODD | CMSPAR), want[parity], "parity flags %s" % what)


# ---- transfers ---------------------------------------------------------------------------------

class Transfer:
    """Data both ways on one link, four threads: the client sends `up` (escaped) and the device
    reads it; the device writes `down` and the client reads it, escaped, off the wire. Each
    reader keeps what came and the longest time it waited for the next piece. stop() ends the
    threads (every wait in them is short), so that a test can close their descriptors."""

    def __init__(self, wire, dev, up, down, deadline, client_stops_at=None, piece=1 << 16,
                 pause=0.0):
        self.wire, self.dev = wire, dev
        self.piece, self.pause = piece, pause
        self.up, self.down = up, down
        self.wire_down = r2.escaped(down)
        self.client_wants = len(self.wire_down) if client_stops_at is None else client_stops_at
        self.deadline = deadline
        self.halt = threading.Event()
        self.to_device = bytearray()
        self.to_client = bytearray()
        self.client_eof = False
        self.errors = {}
        self.gaps = {"device": 0.0, "client": 0.0}
        self.done_at = {}  # when each thread returned (its work done, or stopped)
        self.device_wrote = 0
        self.started = time.monotonic()
        # A write the device or the client cannot take whole must not block the writer
        # past its stop (a pty's write waits for room for all of it): the master does not
        # block while the transfer runs.
        self.master_flags = fcntl.fcntl(dev.master, fcntl.F_GETFL)
        fcntl.fcntl(dev.master, fcntl.F_SETFL, self.master_flags | os.O_NONBLOCK)
        self.threads = [threading.Thread(target=self._run, args=(name, work), daemon=True)
                        for name, work in (("client writer", self._client_writer),
                                           ("device reader", self._device_reader),
                                           ("device writer", self._device_writer),
                                           ("client reader", self._client_reader))]
        for t in self.threads:
            t.start()

    def _run(self, name, work):
        try:
            work()
            self.done_at[name] = time.monotonic()
        except BaseException as e:  # the test looks at it where it matters
            self.errors[name] = e

    def _going(self):
        return not self.halt.is_set() and time.monotonic() < self.deadline

    def _client_writer(self):
        view = memoryview(r2.escaped(self.up))
        sock = self.wire.sock
        while view and self._going():
            _, w, _ = select.select([], [sock], [], 0.1)
            if w:
                try:
                    view = view[sock.send(view[:self.piece], socket.MSG_DONTWAIT):]
                except BlockingIOError:
                    continue
                if self.pause:
                    self.halt.wait(self.pause)

    def _device_writer(self):
        view = memoryview(self.down)
        fd = self.dev.master
        while view and self._going():
            self.device_wrote = len(self.down) - len(view)
            _, w, _ = select.select([], [fd], [], 0.1)
            if w:
                try:
                    view = view[os.write(fd, view[:self.piece]):]
                except BlockingIOError:
                    continue
                if self.pause:
                    self.halt.wait(self.pause)
        self.device_wrote = len(self.down) - len(view)

    def _read(self, fd_or_sock, into, want, which, receive):
        last = time.monotonic()
        while len(into) < want and self._going():
            r, _, _ = select.select([fd_or_sock], [], [], 0.1)
            if not r:
                continue
            try:
                chunk = receive()
            except BlockingIOError:
                continue
            now = time.monotonic()
            if not chunk:
                return True
            self.gaps[which] = max(self.gaps[which], now - last)
            last = now
            into += chunk
        return False

    def _device_reader(self):
        self._read(self.dev.master, self.to_device, len(self.up), "device",
                   lambda: os.read(self.dev.master, 1 << 16))

    def _client_reader(self):
        sock = self.wire.sock
        self.client_eof = self._read(sock, self.to_client, self.client_wants, "client",
                                     lambda: sock.recv(1 << 16))

    def finished(self):
        return len(self.to_device) >= len(self.up) and len(self.to_client) >= len(self.wire_down)

    def wait(self, timeout=None):
        end = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()) + 1.0)

    def stop(self):
        self.halt.set()
        for t in self.threads:
            t.join(5.0)
            if t.is_alive():
                raise AssertionError("a transfer thread still runs after its stop")
        if self.dev.master is not None:
            fcntl.fcntl(self.dev.master, fcntl.F_SETFL, self.master_flags)

    def took(self):
        """Seconds from the start until both directions were complete."""
        return max(self.done_at["device reader"], self.done_at["client reader"]) - self.started


def assert_complete(test, t, what):
    """Every byte both ways, once and in order, and the threads without a fault."""
    test.assertEqual(t.errors, {}, what)
    rs.assert_stream(test, bytes(t.to_device), t.up, "%s: to the device" % what)
    rs.assert_stream(test, bytes(t.to_client), t.wire_down, "%s: to the client" % what)


class Flood:
    """A client that sends line commands without end (its own speed changed back and forth,
    its purges) in batches, each batch's answers read and checked, until stop()."""

    BATCH = 100

    def __init__(self, wire, speeds):
        self.wire = wire
        self.halt = threading.Event()
        self.batches = 0
        self.error = None
        commands, answers = b"", b""
        for n in range(self.BATCH):
            speed = speeds[n % len(speeds)]
            commands += r2.set_baudrate(speed) + r2.sb(12, b"\x03")
            answers += r2.baudrate_reply(speed) + r2.sb(112, b"\x03")
        self.commands, self.answers = commands, answers
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self.halt.is_set():
                self.wire.send(self.commands)
                self.wire.expect(self.answers, what="a batch of answers")
                self.batches += 1
        except BaseException as e:
            self.error = e

    def stop(self):
        self.halt.set()
        self.thread.join(harness.IO_TIMEOUT + 5.0)
        if self.thread.is_alive():
            raise AssertionError("the flood still runs after its stop")


def speed_of(i):
    return (19200, 38400, 57600, 115200, 9600, 4800, 230400, 2400)[i]


@harness.measures_time
class Side(PortsCase):
    # Even ports take their speed from the listener's word, odd ones from SET-BAUDRATE.
    listeners = tuple(option(com, str(speed_of(i))) if i % 2 == 0 else option(com)
                      for i, com in enumerate(COMS))
    TAKEN_OVER, PULLED, STOPPED, FLOODING = COMS[1:5]
    HEALTHY = [com for com in COMS if com not in COMS[1:5]]
    # A healthy port's longest wait for its next bytes (its whole transfer may take three
    # times its share of the ports' time, the same transfer alone times the ports, and 3 s),
    # and the deadline of every thread.
    GAP_LIMIT = 5.0 if harness.IS_WINE else 1.5
    BUDGET = 300.0 if harness.IS_WINE else 120.0

    def link(self, com, i):
        if com == self.STOPPED:
            w = r2.connect_small_wire(port=TCP[com])
            self.addCleanup(w.close)
            r2.agree(w)
        else:
            w = self.agreed(com)
        if i % 2:
            w.send(r2.set_baudrate(speed_of(i)))
            w.expect(r2.baudrate_reply(speed_of(i)), what="COM%d's SET-BAUDRATE" % com)
        return w

    def test_many_ports_at_once_while_others_fail_or_flood(self):
        devs = {com: self.pty(com) for com in COMS}
        wires = {com: self.link(com, i) for i, com in enumerate(COMS)}
        for i, com in enumerate(COMS):
            self.assert_line(devs[com], speed_of(i), 1, "N", "of COM%d" % com)
        data = {com: (r2.heavy_payload(MIB, 2 * com), r2.heavy_payload(MIB, 2 * com + 1))
                for com in COMS}
        # More toward the client that stops reading than the system's send buffers hold
        # (natively up to 4 MiB), so that its device feels it.
        data[self.STOPPED] = (data[self.STOPPED][0], r2.heavy_payload(8 * MIB, 99))
        # The same transfer alone, on the first healthy port.
        first = self.HEALTHY[0]
        alone = Transfer(wires[first], devs[first], *data[first],
                         time.monotonic() + self.BUDGET / 2)
        alone.wait()
        alone.stop()
        assert_complete(self, alone, "COM%d alone" % first)
        alone_took = alone.took()
        data[first] = (r2.heavy_payload(MIB, 1000), r2.heavy_payload(MIB, 1001))

        deadline = time.monotonic() + self.BUDGET
        flood = Flood(wires[self.FLOODING], (4800, 2400))
        transfers = {com: Transfer(wires[com], devs[com], *data[com], deadline,
                                   client_stops_at=64 * 1024 if com == self.STOPPED else None)
                     for com in COMS if com != self.FLOODING}
        names = {com: screens.peer_name(wires[com].sock) for com in COMS}
        try:
            # Each failure once its port has moved a little of its data; the third's client
            # has read all it ever will.
            for com in (self.TAKEN_OVER, self.PULLED, self.STOPPED):
                harness.wait_until(lambda: len(transfers[com].to_device) > 64 * 1024,
                                   self.BUDGET / 4, "COM%d moving data" % com)
            harness.wait_until(lambda: "client reader" in transfers[self.STOPPED].done_at,
                               self.BUDGET / 4, "COM%d's client reading its share" % self.STOPPED)
            unfinished = [com for com in self.HEALTHY if not transfers[com].finished()]
            # The takeover: the taken over client's stream ends.
            taken = transfers[self.TAKEN_OVER]
            taken.stop()
            newcomer = self.agreed(self.TAKEN_OVER)
            # The pulled device: its client's stream ends too.
            pulled = transfers[self.PULLED]
            pulled.stop()
            devs[self.PULLED].close_master()
            for t, com in ((taken, self.TAKEN_OVER), (pulled, self.PULLED)):
                try:
                    rest = wires[com].expect_closed(harness.IO_TIMEOUT, allow_reset=True)
                except AssertionError as e:
                    self.fail("COM%d's first client: %s" % (com, e))
                got = bytes(t.to_client) + rest
                self.assertEqual(got, t.wire_down[:len(got)],
                                 "COM%d's first client got a prefix of the device's bytes" % com)
            # Every other port goes on.
            for com in self.HEALTHY:
                transfers[com].wait()
        finally:
            flood.halt.set()
            for t in transfers.values():
                t.halt.set()
            for t in transfers.values():
                t.stop()
            flood.stop()
        self.assertIsNone(flood.error)
        self.assertGreater(flood.batches, 0, "the flood's first batch was not answered")
        # The client that stopped reading held its device back: the server stopped reading it.
        stopped = transfers[self.STOPPED]
        self.assertLess(stopped.device_wrote, len(stopped.down),
                        "COM%d's device wrote all it had toward a client that reads nothing"
                        % self.STOPPED)
        # Some healthy port was still busy when the others failed, or this proves nothing.
        self.assertTrue(unfinished, "every healthy port was done before the failures "
                        "(alone: %.2f s)" % alone_took)
        ports = len(COMS)
        for com in self.HEALTHY:
            with self.subTest(com=com):
                t = transfers[com]
                assert_complete(self, t, "COM%d" % com)
                self.assertLess(t.took(), 3.0 * ports * alone_took + 3.0,
                                "COM%d took %.2f s; alone %.2f s" % (com, t.took(), alone_took))
                for which, gap in t.gaps.items():
                    self.assertLess(gap, self.GAP_LIMIT, "COM%d's %s waited %.2f s for its next "
                                    "bytes" % (com, which, gap))
                i = COMS.index(com)
                self.assert_line(devs[com], speed_of(i), 1, "N", "of COM%d afterwards" % com)
        # The newcomer has the taken over port, at its listener's line.
        i = COMS.index(self.TAKEN_OVER)
        self.assert_line(devs[self.TAKEN_OVER], 9600, 1, "N", "of the taken over COM%d" % self.TAKEN_OVER)
        newcomer.send(b"<new>")
        devs[self.TAKEN_OVER].read_until(b"<new>")
        devs[self.TAKEN_OVER].write(b"<back>")
        newcomer.read_until(b"<back>")
        self.wait_trail(r"client %s link ended: takeover" % re.escape(names[self.TAKEN_OVER]))
        self.wait_trail(r"client %s link ended: device failed" % re.escape(names[self.PULLED]))


@harness.measures_time
class SlowTakeover(PortsCase):
    """A takeover that waits for a stalled device write (about a second, the stalled-write
    rule) keeps no other port waiting: neither a newcomer on another listener or the console,
    nor the end of another port's link, nor another port's data."""

    listeners = (option(3, "115200"), option(4), option(5), option(6))
    # (COM7 has no listener: the console relays it in the console's own takeover.)
    # What a newcomer or a link's end on another port may take at most: without the stall
    # about 5 ms natively, 0.12 s under wine; a port kept waiting for the stalled write (given
    # up after a second) shows.
    LIMIT = 0.5

    def test_a_slow_takeover_keeps_no_other_port_waiting(self):
        self.pty(3)  # its device reads nothing
        other = self.pty(4)
        self.pty(5)
        self.pty(6)
        holder = self.agreed(3)
        flood, t, leaving = self._slow_holder_beside(holder, other, 4)
        # The takeover, and at once another link's end and another port's newcomer.
        newcomer = r2.Wire(port=TCP[3])
        self.addCleanup(newcomer.close)
        t0 = time.monotonic()
        took = {}

        def console_newcomer():
            c = harness.Client(timeout=harness.IO_TIMEOUT)
            self.addCleanup(c.close)
            c.expect_first_screen()
            took["the console's newcomer served"] = time.monotonic() - t0
        serving = [threading.Thread(target=f, daemon=True)
                   for f in (lambda: self._com6_newcomer(took, t0), console_newcomer)]
        for thread in serving:
            thread.start()
        self._end_link(leaving, took, t0)
        newcomer.expect(r2.OPENING, timeout=harness.IO_TIMEOUT, what="the newcomer's opening")
        took["COM3's takeover"] = time.monotonic() - t0
        for thread in serving:
            thread.join(harness.IO_TIMEOUT)
        self._judge(holder, flood, t, "COM4 beside the takeover", took, 4, "COM3's takeover")

    def test_a_slow_console_takeover_keeps_no_rfc2217_port_waiting(self):
        # The console relays COM7, whose device reads nothing, and floods it.
        self.pty(7)
        other = self.pty(4)
        self.pty(5)
        self.pty(6)
        holder = self.client()
        holder.command(b"port 7", screens.status(port=7))
        holder.open()
        flood, t, leaving = self._slow_holder_beside(holder, other, 14)
        # A console newcomer takes the console over; at once another port's newcomer and
        # another link's end.
        newcomer = harness.Client(timeout=harness.IO_TIMEOUT)
        self.addCleanup(newcomer.close)
        t0 = time.monotonic()
        took = {}
        serving = threading.Thread(target=self._com6_newcomer, args=(took, t0), daemon=True)
        serving.start()
        self._end_link(leaving, took, t0)
        newcomer.expect_first_screen()
        took["the console's takeover"] = time.monotonic() - t0
        serving.join(harness.IO_TIMEOUT)
        self._judge(holder, flood, t, "COM4 beside the console's takeover", took, 3,
                    "the console's takeover")

    def _slow_holder_beside(self, holder, dev4, seed):
        """The holder floods a device that reads nothing; beside it COM4 carries 1 MiB each way
        (payloads of `seed` and seed + 1); 1.5 s later a link on COM5 that is about to end.
        Returns the flood's thread, the transfer and COM5's link."""
        flood = threading.Thread(target=lambda: self._send_all(holder.sock), daemon=True)
        flood.start()
        w4 = self.agreed(4)
        t = Transfer(w4, dev4, r2.heavy_payload(MIB, seed), r2.heavy_payload(MIB, seed + 1),
                     time.monotonic() + 120)
        time.sleep(1.5)
        return flood, t, self.agreed(5)

    def _com6_newcomer(self, took, t0):
        fresh = r2.connect_wire(port=TCP[6])
        self.addCleanup(fresh.close)
        r2.agree(fresh)
        took["COM6's newcomer served"] = time.monotonic() - t0

    def _end_link(self, leaving, took, t0):
        leaving.sock.shutdown(socket.SHUT_WR)
        leaving.expect_closed(harness.IO_TIMEOUT)
        took["COM5's link ended after its client left"] = time.monotonic() - t0

    def _judge(self, holder, flood, t, what, took, steps, takeover):
        """After a slow takeover: the holder's link ended, COM4's transfer beside it came through
        whole and never waited past the limit, and each of the `steps` timed in `took` but the
        `takeover` itself came within it."""
        holder.expect_closed(harness.IO_TIMEOUT, allow_reset=True)
        flood.join(10)
        try:
            t.wait()
        finally:
            t.stop()
        assert_complete(self, t, what)
        self.assertLess(max(t.gaps.values()), self.LIMIT, "COM4's longest wait %r" % t.gaps)
        told = ", ".join("%s: %.2f s" % kv for kv in sorted(took.items()))
        self.assertEqual(len(took), steps, told)
        for step, seconds in took.items():
            if step != takeover:
                self.assertLess(seconds, self.LIMIT, told)

    @staticmethod
    def _send_all(sock):
        try:
            sock.settimeout(30)
            sock.sendall(r2.escaped(r2.heavy_payload(MIB, 6)))
        except OSError:
            pass  # the takeover closed it


NFT = "/usr/sbin/nft"
VANISH_TABLE = "ttyhub_ports_vanish"


def nft(*commands):
    script = "\n".join(commands) + "\n"
    p = subprocess.run([NFT, "-f", "-"], input=script.encode(), capture_output=True, timeout=10)
    if p.returncode != 0:
        raise harness.HarnessError("nft failed: %s" % p.stderr.decode(errors="replace"))


@unittest.skipUnless(os.environ.get("TTYHUB_E2E_PRIVATE_NET") == "1",
                     "drops packets with nftables: only in a network namespace of the test's own "
                     "(tests/private-net.sh)")
@unittest.skipUnless(os.path.exists(NFT), "no nft (Debian package nftables)")
class Vanish(PortsCase):
    """A client whose host vanishes while its device streams toward it: its link ends (about
    30 s later) and its port serves a newcomer, while another port's link goes on, paced, both
    ways, without a lost byte or a wait."""

    listeners = (option(3), option(4))
    GAP_LIMIT = 5.0 if harness.IS_WINE else 1.5

    def setUp(self):
        # Only this namespace's own rules: a table of our own, removed again.
        nft("add table inet %s" % VANISH_TABLE,
            "add chain inet %s input { type filter hook input priority 0 ; policy accept ; }"
            % VANISH_TABLE)
        self.addCleanup(nft, "delete table inet %s" % VANISH_TABLE)
        super().setUp()

    def test_a_vanished_client_on_one_port(self):
        gone_dev, dev = self.pty(3), self.pty(4)
        gone = self.agreed(3)
        w = self.agreed(4)
        # 16 KiB each way every 0.2 s, for longer than the vanished link takes to end.
        size = 16 * 1024 * 250
        t = Transfer(w, dev, r2.heavy_payload(size, 11), r2.heavy_payload(size, 12),
                     time.monotonic() + 120, piece=16 * 1024, pause=0.2)
        streaming = threading.Event()
        stream = threading.Thread(target=lambda: self._stream(gone_dev, streaming), daemon=True)
        stream.start()
        port = gone.port()
        established = lambda: r2.server_side_state(port, TCP[3]) == "01"  # noqa: E731
        harness.wait_until(established, 5.0, "the server's side of port %d" % port)
        gone.expect(b"<", what="the device's first bytes")
        nft("add rule inet %s input tcp sport %d drop" % (VANISH_TABLE, port),
            "add rule inet %s input tcp dport %d drop" % (VANISH_TABLE, port))
        self.addCleanup(gone.reset_close)
        try:
            harness.wait_until(lambda: not established(), 60.0,
                               "the vanished client's link ending", interval=0.1)
            # Its port serves a newcomer at once.
            streaming.set()
            stream.join(5)
            fresh = self.agreed(3)
            fresh.send(b"fresh")
            gone_dev.read_until(b"fresh")
            ended_at = time.monotonic()
            # The other port's link has gone on meanwhile, and still does.
            harness.wait_until(lambda: time.monotonic() > ended_at + 2.0 or t.finished(), 5.0,
                               "two more seconds")
            self.assertFalse(t.finished(), "the paced stream ended before the vanished link did")
        finally:
            streaming.set()
            t.halt.set()
            t.stop()
            stream.join(5)
        self.assertEqual(t.errors, {})
        rs.assert_stream(self, bytes(t.to_device), t.up[:len(t.to_device)], "COM4: to the device")
        rs.assert_stream(self, bytes(t.to_client), t.wire_down[:len(t.to_client)],
                         "COM4: to the client")
        self.assertGreater(len(t.to_device), 16 * 1024 * 100, "COM4 moved too little")
        for which, gap in t.gaps.items():
            self.assertLess(gap, self.GAP_LIMIT, "COM4's %s waited %.2f s" % (which, gap))
        self.wait_trail(r"client 127\.0\.0\.1:%d link ended: client (vanished|left)" % port)

    @staticmethod
    def _stream(dev, halt):
        """The vanished client's device sends on until the end (its reads may fail once the
        link has closed it)."""
        while not halt.is_set():
            try:
                _, w, _ = select.select([], [dev.master], [], 0.1)
                if w:
                    os.write(dev.master, b"<" + b"x" * 4095)
            except OSError:
                halt.wait(0.1)


# ---- the rules: takeover and refuse ----------------------------------------------------------

TAKES, REFUSES = 3, 4


class Rules(harness.ServerTestCase):
    """COM3's listener takes over, COM4's refuses; each case a server of its own."""

    # (holder, newcomer): what holds the device first, and who comes for it.
    CASES = [(rule, holder, newcomer) for rule in ("takeover", "refuse")
             for holder, newcomer in (("rfc2217", "rfc2217"), ("rfc2217", "console open"),
                                      ("console relay", "rfc2217"),
                                      ("console kept open", "rfc2217"),
                                      ("rfc2217", "console commands"))]

    def test_each_rule_against_each_newcomer(self):
        for rule, holder, newcomer in self.CASES:
            with self.subTest(rule=rule, holder=holder, newcomer=newcomer):
                self.play(rule, holder, newcomer)

    def play(self, rule, holder, newcomer):
        com = TAKES if rule == "takeover" else REFUSES
        server = self.start_server(arguments("COM%d:2217" % TAKES, "COM%d:2218,refuse" % REFUSES))
        trail = lambda: server.stderr.decode("latin-1")  # noqa: E731
        tcp = 2217 if com == TAKES else 2218
        dev = self.pty(com)
        console = self.client()
        # The holder, at a speed of its own, with bytes both ways.
        if holder == "rfc2217":
            held = r2.agree(r2.connect_wire(port=tcp))
            self.addCleanup(held.close)
            held.send(r2.set_baudrate(57600))
            held.expect(r2.baudrate_reply(57600))
            wire = True
        else:
            console.command(b"speed 57600", Settings(speed=57600).status())
            if holder == "console kept open":
                console.command(b"autoclose no", Settings(speed=57600, autoclose=0).status())
            console.open(b"open %d" % com)
            held = console
            wire = False
        held.send(b"<before\xff\xff>" if wire else b"<before\xff>")
        self.assertEqual(dev.read_until(b">"), b"<before\xff>")
        dev.write(b"{before\xff}")
        held.expect(b"{before\xff\xff}" if wire else b"{before\xff}")
        if holder == "console kept open":
            console.leave()
            self.assertTrue(rs.device_held(dev), "the port kept open")
            console = self.client()
        self.assertEqual(dev.speed(), 57600)

        # The newcomer.
        if newcomer == "rfc2217":
            w = r2.connect_wire(port=tcp, opening=False)
            self.addCleanup(w.close)
            if rule == "refuse":
                name = screens.peer_name(w.sock)
                self.assertEqual(w.expect_closed(2.0), b"ttyhub: COM%d is in use\r\n" % com)
                harness.wait_until(lambda: re.search(
                    r"ttyhub: client %s refused on RFC 2217 port %d: COM%d is in use\r?\n"
                    % (re.escape(name), tcp, com), trail()), harness.IO_TIMEOUT,
                    "the refused line in %r" % trail()[-1500:])
            else:
                w.expect(r2.OPENING)
                r2.agree(w)
        elif newcomer == "console commands":
            # A console newcomer takes over the console's client, and its commands and its
            # open of another port leave the link alone.
            newest = self.client()
            self.assertEqual(console.expect_closed(), b"")
            console = newest
            settings = Settings(port=com)
            console.command(b"port %d" % com, settings.status())
            console.command(b"speed 19200", settings.update(speed=19200).status())
            console.command(b"status", settings.status())
            other = self.pty(1)
            console.open(b"open 1")
            rs.sync_relay(self, console, other)
        else:
            console.send(b"open %d\r" % com)
            if rule == "refuse":
                console.expect(b"open %d" % com + screens.screen(screens.ERROR),
                               what="the error screen")
            else:
                console.expect(b"open %d" % com + screens.TITLE + screens.OPENED)

        if rule == "refuse" or newcomer == "console commands":
            # The holder goes on as it was: its speed, its stream, nothing else.
            self.assertEqual(dev.speed(), 57600)
            if holder == "console kept open":
                self.assertTrue(rs.device_held(dev), "the port kept open")
            else:
                held.send(b"<after\xff\xff>" if wire else b"<after\xff>")
                self.assertEqual(dev.read_until(b">"), b"<after\xff>")
                dev.write(b"{after\xff}")
                held.expect(b"{after\xff\xff}" if wire else b"{after\xff}")
                held.expect_nothing(0.2, what="nothing more for the holder")
            self.assertEqual(dev.read_quiet(0.2), b"")
        else:
            # The holder's stream ends; the newcomer has the device.
            if holder != "console kept open":
                self.assertEqual(held.expect_closed(), b"")
            if newcomer == "rfc2217":
                w.send(b"<new\xff\xff>")
                self.assertEqual(dev.read_until(b">"), b"<new\xff>")
                dev.write(b"{new\xff}")
                w.expect(b"{new\xff\xff}")
            else:
                rs.sync_relay(self, console, dev)
        server.stop()


# ---- the line a listener's links start from ----------------------------------------------------

class Defaults(PortsCase):
    listeners = (option(3, "115200", "8N2"), option(4), option(5, "57600"), option(6, "8O1"))

    def check_link(self, com, speed, stopbits, parity):
        """A link on COMn: the pty's line, and the session's answers to the asks."""
        w = self.agreed(com)
        self.assert_line(self.devs[com], speed, stopbits, parity, "of a link on COM%d" % com)
        w.send(r2.set_baudrate(0) + r2.sb(3, b"\x00") + r2.sb(4, b"\x00"))
        w.expect(r2.baudrate_reply(speed)
                 + r2.sb(103, bytes(["NOEMS".index(parity) + 1]))
                 + r2.sb(104, bytes([{1: 1, 2: 2, 1.5: 3}[stopbits]])),
                 what="the answers of a link on COM%d" % com)
        return w

    def setUp(self):
        super().setUp()
        self.devs = {com: self.pty(com) for com in (3, 4, 5, 6)}

    def test_every_link_starts_from_its_listeners_line(self):
        # A link changes its line; the next starts from the listener's again, and so does a
        # newcomer that takes over a link whose line was changed.
        for how in ("after the link left", "by a takeover"):
            with self.subTest(how):
                w = self.check_link(3, 115200, 2, "N")
                w.send(r2.set_baudrate(9600) + r2.sb(4, b"\x01"))
                w.expect(r2.baudrate_reply(9600) + r2.sb(104, b"\x01"))
                self.assert_line(self.devs[3], 9600, 1, "N", "as the link set it")
                if how == "after the link left":
                    w.leave()
                    w2 = self.check_link(3, 115200, 2, "N")
                else:
                    w2 = self.check_link(3, 115200, 2, "N")
                    self.assertEqual(w.expect_closed(), b"")
                w2.leave()

    def test_without_words_the_consoles_settings(self):
        c = self.client()
        settings = Settings()
        for line, change in ((b"speed 19200", dict(speed=19200)), (b"stop 2", dict(stop=2)),
                             (b"parity mark", dict(parity=3))):
            c.command(line, settings.update(**change).status())
        for com, speed, stopbits, parity in ((4, 19200, 2, "M"), (5, 57600, 2, "M"),
                                             (6, 19200, 1, "O"), (3, 115200, 2, "N")):
            with self.subTest(com=com):
                self.check_link(com, speed, stopbits, parity).leave()
        # The console's own settings are as its client chose.
        c.command(b"status", settings.status())


# ---- the audit trail --------------------------------------------------------------------------

class Trail(PortsCase):
    listeners = (option(3), option(4, "115200", "8N1"), option(5, "115200"),
                 option(6, "8O2", "refuse"))
    STARTS = ["ttyhub: RFC 2217 port 2217 for COM3: console's line, takeover",
              "ttyhub: RFC 2217 port 2218 for COM4: 115200 8N1, takeover",
              "ttyhub: RFC 2217 port 2219 for COM5: 115200 console's framing, takeover",
              "ttyhub: RFC 2217 port 2220 for COM6: console's speed 8O2, refuse"]

    def test_start_lines_refusals_and_data_counts(self):
        # The listeners' lines come first, in their order. The trail's own thread writes them,
        # so they may reach standard error after the listeners are up.
        self.wait_trail(re.escape(self.STARTS[-1]))
        self.assertEqual(screens.audit_lines(self.server.stderr)[:4], self.STARTS)
        # A line for every refused newcomer, one after another.
        dev6 = self.pty(6)
        holder = self.agreed(6)
        for n in range(20):
            w = self.wire(6, opening=False)
            name = screens.peer_name(w.sock)
            self.assertEqual(w.expect_closed(2.0), b"ttyhub: COM6 is in use\r\n")
            self.wait_trail(r"ttyhub: client %s refused on RFC 2217 port 2220: COM6 is in use\r?\n"
                            % re.escape(name))
            w.close()
        self.assertEqual(len(re.findall(r"refused on RFC 2217 port", self.trail())), 20)
        holder.send(b"still")
        self.assertEqual(dev6.recv_exact(5), b"still")
        # The counts of a link's end are its data bytes, without the wire's doubled 0xFF and
        # its commands.
        dev = self.pty(3)
        w = self.agreed(3)
        name = screens.peer_name(w.sock)
        up, down = r2.heavy_payload(40000, 7), r2.heavy_payload(30000, 8)
        half = len(up) // 2
        w.send(r2.escaped(up[:half]) + r2.set_baudrate(0) + r2.escaped(up[half:]))
        w.expect(r2.baudrate_reply(9600))
        self.assertEqual(dev.recv_exact(len(up), timeout=30), up)
        dev.write(down)
        w.expect(r2.escaped(down), timeout=30)
        w.leave()
        self.wait_trail(re.escape(screens.audit_link_ended(name, "client left", len(up),
                                                           len(down))) + r"\r?\n")


# ---- a device that cannot be opened ------------------------------------------------------------

class Unopenable(PortsCase):
    listeners = (option(3), option(4))

    def test_a_failed_open_beside_a_running_link(self):
        dev = self.pty(3)
        w = self.agreed(3)
        size = (256 if harness.IS_WINE else 1024) * 1024
        t = Transfer(w, dev, r2.heavy_payload(size, 1), r2.heavy_payload(size, 2),
                     time.monotonic() + (120 if harness.IS_WINE else 60))
        try:
            for attempt in range(5):
                with self.subTest(attempt=attempt):
                    t0 = time.monotonic()
                    failed = self.wire(4, opening=False)
                    told = failed.expect_closed(2.0)
                    self.assertLess(time.monotonic() - t0, 2.0)
                    self.assertRegex(told, rb"\Attyhub: can't open COM4: error \d+\r\n\Z")
            t.wait()
        finally:
            t.stop()
        assert_complete(self, t, "COM3 beside the failed opens")
        self.assertLess(max(t.gaps.values()), 5.0 if harness.IS_WINE else 1.5, t.gaps)
        self.wait_trail(r"COM4 open failed: error \d+")
        # The listener goes on serving.
        dev4 = self.pty(4)
        w4 = self.agreed(4)
        w4.send(b"four")
        self.assertEqual(dev4.recv_exact(4), b"four")


if __name__ == "__main__":
    harness.main()
