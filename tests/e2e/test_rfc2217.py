"""The RFC 2217 listener ("--rfc2217 COMn[:PORT]"): real clients (pyserial's
rfc2217:// client, gensiot), the wire's negotiation, replies and escaping, takeovers across the
two listeners, input that is not Telnet, a port that cannot be opened, and the option's values.

A pty stands for the device (COM3 here; the console's default port is COM1). Every wait is
bounded."""

import os
import random
import select
import socket
import struct
import subprocess
import termios
import threading
import time
import unittest

import harness
import relay_support as rs
import rfc2217_support as r2
import screens
from screens import Settings

COM = 3
IAC = b"\xff"
CMSPAR = 0o10000000000
# A pty keeps the speed, CSTOPB, PARODD and CMSPAR of a setting, never the data bits or PARENB.
PARITY_FLAGS = {"N": 0, "O": termios.PARODD, "E": 0, "M": termios.PARODD | CMSPAR, "S": CMSPAR}


def modem_state(lines):
    return r2.sb(107, bytes([lines]))


class Rfc2217Case(r2.Rfc2217TestCase):
    def assert_settings(self, speed, stopbits, parity):
        a = self.dev.tcgetattr()
        self.assertEqual(self.dev.speed(), speed)
        self.assertEqual(bool(a[2] & termios.CSTOPB), stopbits != 1, "CSTOPB")
        self.assertEqual(a[2] & (termios.PARODD | CMSPAR), PARITY_FLAGS[parity], "parity flags")


@unittest.skipIf(r2.pyserial_missing(), r2.pyserial_missing() or "")
class PySerial(Rfc2217Case):
    # Each step changes something a pty keeps, so that it can be read back. Under wine a
    # change a pty cannot show at all (data bits alone, parity even after none) is refused by
    # wine's own tcsetattr on a pty, so wine's table keeps 8 data bits and leaves even out.
    STEPS = [
        dict(baudrate=19200, bytesize=8, parity="O", stopbits=2),
        dict(baudrate=115200, bytesize=8, parity="M", stopbits=1),
        dict(baudrate=57600, bytesize=8, parity="S", stopbits=2),
        dict(baudrate=9600, bytesize=8, parity="N", stopbits=1),
    ] + ([] if harness.IS_WINE else [
        dict(baudrate=38400, bytesize=7, parity="E", stopbits=1),
        dict(baudrate=1200, bytesize=5, parity="O", stopbits=1.5),
        dict(baudrate=230400, bytesize=6, parity="E", stopbits=2),
    ])

    # Under wine a SetCommState whose parity-enable bit a pty drops fails in wine's second
    # tcsetattr (the framing) once the speed is set by the first, whenever the framing stays;
    # so on one link wine's table keeps to no parity (the table above opens a link each).
    ONE_LINK_STEPS = [
        dict(baudrate=19200, bytesize=8, parity="N", stopbits=2),
        dict(baudrate=115200, bytesize=8, parity="N", stopbits=1),
        dict(baudrate=57600, bytesize=8, parity="N", stopbits=2),
    ] if harness.IS_WINE else STEPS

    def test_every_setting_is_taken_and_reaches_the_device(self):
        for step in self.STEPS:
            with self.subTest(**step):
                p = r2.PySerial(self)
                p.open(timeout=2, **step)  # pyserial refuses any answer but its own value
                self.assert_settings(step["baudrate"], step["stopbits"], step["parity"])
                p.ok("close")
                self.wait_trail(r"COM3 closed: RFC 2217 link ended")
        # One open connection, one setting at a time.
        p = r2.PySerial(self)
        p.open()
        for step in self.ONE_LINK_STEPS:
            for name, value in step.items():
                with self.subTest(name=name, value=value):
                    p.ok("set", [name, value])
                    self.assertEqual(p.ok("get", name), value)
            self.assert_settings(step["baudrate"], step["stopbits"], step["parity"])
        self.wait_trail(r"client \S+ set COM3 speed 115200")

    def test_lines_breaks_and_purges_answer_at_once(self):
        p = r2.PySerial(self)
        p.open()
        for step, arg in [("dtr", False), ("rts", False), ("dtr", True), ("rts", True),
                          ("break", True), ("break", False), ("reset_input", None),
                          ("reset_output", None)]:
            with self.subTest(step=step, arg=arg):
                reply = p.step(step, arg)
                self.assertTrue(reply["ok"], reply)
                self.assertLess(reply["took"], 1.0, reply)
        # A pty has no modem lines: they read low, and reading them needs no time-out.
        reply = p.step("modem")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"], [False, False, False, False])
        self.assertLess(reply["took"], 1.0)
        self.wait_trail(r"set COM3 DTR off")
        self.wait_trail(r"set COM3 break on")

    def test_data_both_ways_with_every_byte_value(self):
        p = r2.PySerial(self)
        p.open()
        data = bytes(range(256)) * 4 + b"\xff" * 300
        self.assertEqual(p.ok("write", data.hex()), len(data))
        self.assertEqual(self.dev.recv_exact(len(data)), data)
        self.dev.write(data)
        self.assertEqual(bytes.fromhex(p.ok("read", len(data))), data)

    def test_the_console_settings_stay_as_its_clients_chose(self):
        console_dev = self.pty(1)
        c = self.client()
        settings = Settings(port=1, speed=19200)
        c.command(b"speed 19200", settings.status())
        c.leave()
        p = r2.PySerial(self)
        p.open(baudrate=115200, parity="O")  # the device opens with the console's line first
        self.assertEqual(self.dev.speed(), 115200)
        p.ok("close")
        self.wait_trail(r"COM3 closed: RFC 2217 link ended")
        c = self.client()
        c.command(b"status", settings.status())
        self.assertFalse(rs.device_held(console_dev))


@unittest.skipIf(r2.gensiot_missing(), r2.gensiot_missing() or "")
class Gensio(Rfc2217Case):
    def test_gensiot_exchanges_data_both_ways(self):
        r2.gensio_addresses()
        g = subprocess.Popen(["gensiot", "telnet(rfc2217),tcp,%s,%d" % (harness.HOST, r2.RFC2217_PORT)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: g.poll() is not None or (g.kill(), g.wait(5)))
        self.wait_trail(r"COM3 opened")
        up = random.Random(1).randbytes(3000) + b"\xff" * 100
        g.stdin.write(up)
        g.stdin.flush()
        self.assertEqual(self.dev.recv_exact(len(up)), up)
        down = random.Random(2).randbytes(3000) + b"\xff\xff" * 50
        self.dev.write(down)
        got = b""
        deadline = time.monotonic() + harness.IO_TIMEOUT
        while len(got) < len(down) and time.monotonic() < deadline:
            ready, _, _ = select.select([g.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if ready:
                got += os.read(g.stdout.fileno(), 65536)
        self.assertEqual(got, down)
        g.stdin.close()
        g.wait(5)
        self.wait_trail(r"link ended: client left")


class Wire(Rfc2217Case):
    # What the client sends, after the opening, and all the server answers.
    NEGOTIATION = [
        ("its WILL COM-PORT-OPTION answers the DO: the modem lines follow",
         bytes([255, 251, 44]), modem_state(0)),
        ("a second WILL changes nothing", bytes([255, 251, 44]), b""),
        ("DO BINARY and DO SGA answer the offers", bytes([255, 253, 0, 255, 253, 3]), b""),
        ("WILL BINARY answers the DO", bytes([255, 251, 0]), b""),
        ("DO COM-PORT-OPTION: only the client side has it", bytes([255, 253, 44]),
         bytes([255, 252, 44])),
        ("DO ECHO and WILL TERMINAL-TYPE are refused", bytes([255, 253, 1, 255, 251, 24]),
         bytes([255, 252, 1, 255, 254, 24])),
        ("a refused option asked again is not answered twice", bytes([255, 254, 1]), b""),
    ]
    COMMANDS = [
        ("SIGNATURE", r2.sb(0), r2.sb(100, b"ttyhub 0.1")),
        ("SET-BAUDRATE 0 asks the speed", r2.sb(1, struct.pack(">I", 0)),
         r2.sb(101, struct.pack(">I", 9600))),
        ("SET-BAUDRATE 19200", r2.sb(1, struct.pack(">I", 19200)), r2.sb(101, struct.pack(">I", 19200))),
        # The reply is the speed read back: wine runs a rate it has no constant for at 38400.
        ("a speed with 0xFF in it, doubled both ways", r2.sb(1, struct.pack(">I", 0xFF00)),
         r2.sb(101, struct.pack(">I", 38400 if harness.IS_WINE else 0xFF00))),
        ("SET-DATASIZE 0 asks", r2.sb(2, b"\x00"), r2.sb(102, b"\x08")),
        ("SET-DATASIZE 9 is not taken", r2.sb(2, b"\x09"), r2.sb(102, b"\x08")),
        ("SET-PARITY odd", r2.sb(3, b"\x02"), r2.sb(103, b"\x02")),
        ("SET-STOPSIZE 2", r2.sb(4, b"\x02"), r2.sb(104, b"\x02")),
        ("SET-CONTROL asks the flow control", r2.sb(5, b"\x00"), r2.sb(105, b"\x01")),
        ("SET-CONTROL DTR off", r2.sb(5, b"\x09"), r2.sb(105, b"\x09")),
        ("SET-CONTROL break on", r2.sb(5, b"\x05"), r2.sb(105, b"\x05")),
        ("SET-CONTROL break off", r2.sb(5, b"\x06"), r2.sb(105, b"\x06")),
        ("PURGE-DATA both", r2.sb(12, b"\x03"), r2.sb(112, b"\x03")),
        ("SET-MODEMSTATE-MASK", r2.sb(11, b"\xff"), r2.sb(111, b"\xff")),
        ("SET-LINESTATE-MASK", r2.sb(10, b"\x1e"), r2.sb(110, b"\x1e")),
        ("FLOWCONTROL-SUSPEND and RESUME have no answer", r2.sb(8) + r2.sb(9), b""),
    ]

    def play(self, w, table):
        """Sends each row's bytes and expects its answer (if any), then nothing more."""
        for what, send, answer in table:
            with self.subTest(what):
                w.send(send)
                if answer:
                    w.expect(answer, what=what)
                w.expect_nothing(0.2, what="nothing more after: %s" % what)

    def test_opening_and_negotiation(self):
        self.play(self.wire(), self.NEGOTIATION)

    def test_commands_are_applied_and_answered(self):
        self.play(self.agreed_wire(), self.COMMANDS)
        if not harness.IS_WINE:  # wine sets a rate it has no constant for as 38400 on a pty
            self.assertEqual(self.dev.speed(), 0xFF00)
        self.assertTrue(self.dev.tcgetattr()[2] & termios.CSTOPB)
        self.wait_trail(r"set COM3 stop bits 2")

    def test_escaping_both_ways_and_commands_among_data(self):
        w = self.agreed_wire()
        w.send(b"a\xff\xffb" + r2.sb(1, struct.pack(">I", 0)) + b"c\xff\xff")
        w.expect(r2.sb(101, struct.pack(">I", 9600)))
        self.assertEqual(self.dev.recv_exact(4), b"a\xffbc")
        self.assertEqual(self.dev.read_quiet(0.2), b"\xff")
        self.dev.write(b"\xff\x00\xff\xff\r\n")
        w.expect(b"\xff\xff\x00\xff\xff\xff\xff\r\n", what="device bytes, 0xFF doubled")
        # Telnet commands never reach the device.
        w.send(bytes([255, 241, 255, 246, 255, 243]) + b"z")
        self.assertEqual(self.dev.recv_exact(1), b"z")
        self.assertEqual(self.dev.read_quiet(0.2), b"")

    def test_0xff_heavy_data_with_commands_among_it(self):
        # Many receives' worth, about half the wire doubled 0xFF, a command after every piece
        # of 1 to 3000 bytes: the device gets the data exactly and every command is answered.
        w = self.agreed_wire()
        rng = random.Random(5)
        heavy = bytes(0xFF if i < 0x80 else i for i in range(256))
        data = rng.randbytes(256 * 1024).translate(heavy)
        ask = r2.sb(1, struct.pack(">I", 0))
        pieces, at = [], 0
        while at < len(data):
            n = rng.randrange(1, 3000)
            pieces.append(data[at:at + n].replace(IAC, IAC + IAC) + ask)
            at += n
        sender = threading.Thread(target=w.send, args=(b"".join(pieces),), daemon=True)
        sender.start()
        self.assertEqual(self.dev.recv_exact(len(data), timeout=60), data)
        w.expect(r2.sb(101, struct.pack(">I", 9600)) * len(pieces), timeout=30, what="every answer")
        sender.join(10)
        self.assertEqual(self.dev.read_quiet(0.2), b"")
        w.expect_nothing(0.2, what="nothing more")

    def test_an_unopenable_port_ends_the_connection_and_the_next_client_is_served(self):
        self.dev.unmap()
        t0 = time.monotonic()
        w = self.wire(opening=False)
        told = w.expect_closed(2.0)
        self.assertLess(time.monotonic() - t0, 2.0)
        # One line names the port and the system error, and nothing else comes.
        self.assertRegex(told, rb"\Attyhub: can't open COM3: error \d+\r\n\Z")
        self.wait_trail(r"COM3 open failed: error \d+")
        self.wait_trail(r"link ended: device failed \(error \d+\)")
        self.dev.map(COM)
        self.agreed_wire()


class Takeover(Rfc2217Case):
    def test_the_console_and_rfc2217_take_over_only_the_port_they_open(self):
        # A console client and an RFC 2217 client of another port live side by side.
        c = self.client()
        w = self.agreed_wire()
        c.command(b"status", screens.status())
        self.dev.write(b"x")
        w.expect(b"x")
        # The console relays COM1, in with bytes after the CR of "open": they reach the
        # console's device once, never the RFC 2217 client's, whose link goes on.
        console_dev = self.pty(1)
        c.send(b"open\rfirst")
        c.expect(b"open" + screens.TITLE + screens.OPENED, what="reply to open")
        self.assertEqual(console_dev.recv_exact(5), b"first")
        rs.sync_relay(self, c, console_dev)
        self.dev.write(b"y")
        w.expect(b"y")
        self.assertEqual(self.dev.read_quiet(0.2), b"")
        # A console newcomer takes over the console's client only (COM1 stays open).
        c2 = self.client()
        self.assertEqual(c.expect_closed(), b"")
        c = c2
        self.dev.write(b"z")
        w.expect(b"z")
        # The console opens the RFC 2217 client's port: that link ends, taken over.
        c.command(b"port %d" % COM, screens.status(port=COM, is_open=True))
        c.open()
        self.assertEqual(w.expect_closed(), b"")
        self.wait_trail(r"link ended: takeover")
        rs.sync_relay(self, c, self.dev)
        # An RFC 2217 newcomer for the port the console relays takes it over in turn.
        w = self.agreed_wire()
        self.assertEqual(c.expect_closed(), b"")
        self.wait_trail(r"COM3 closed: RFC 2217 client")
        self.dev.write(b"v")
        w.expect(b"v")
        # An RFC 2217 link taken over by another.
        w2 = self.wire()
        w.expect_closed()
        self.dev.write(b"w")
        w2.expect(b"w")

    def test_a_takeover_in_the_middle_of_a_subnegotiation(self):
        w = self.agreed_wire()
        w.send(bytes([255, 250, 44, 1, 0]))
        w2 = self.wire()
        w.expect_closed()
        # Its first command counts as its agreement: the modem lines come first.
        w2.send(r2.sb(1, struct.pack(">I", 0)))
        w2.expect(modem_state(0) + r2.sb(101, struct.pack(">I", 9600)))

    def test_without_the_option_nothing_listens_there(self):
        self.server.stop()
        self.start_server(("-d",))
        with self.assertRaises(OSError):
            socket.create_connection((harness.HOST, r2.RFC2217_PORT), timeout=1).close()


class BadInput(Rfc2217Case):
    def drain_device(self, done):
        while not done.is_set():
            ready, _, _ = select.select([self.dev.master], [], [], 0.05)
            if ready:
                os.read(self.dev.master, 1 << 16)

    def assert_serving(self):
        w = self.agreed_wire()
        w.send(r2.sb(0))
        w.expect(r2.sb(100, b"ttyhub 0.1"))
        w.leave()

    def test_input_that_is_not_telnet_leaves_the_server_serving_in_bounded_memory(self):
        before = r2.resident_kib(self.server.pid)
        cases = [
            ("a subnegotiation of 1 MiB without its end", bytes([255, 250, 44]) + b"\x01" * (1 << 20)),
            ("IAC as the last byte", b"abc\xff"),
            ("random bytes", random.Random(3).randbytes(1 << 20)),
        ]
        for what, data in cases:
            with self.subTest(what):
                w = self.wire()
                # The data among it goes to the device, which is read meanwhile.
                done = threading.Event()
                drain = threading.Thread(target=self.drain_device, args=(done,), daemon=True)
                drain.start()
                w.send(data)
                w.leave(timeout=30)
                done.set()
                drain.join(5)
                self.assert_serving()
        grown = r2.resident_kib(self.server.pid) - before
        self.assertLess(grown, 8 * 1024, "resident memory grew by %d KiB" % grown)

    def test_an_iac_split_from_its_command_across_sends(self):
        w = self.agreed_wire()
        w.send(b"a\xff")
        time.sleep(0.1)
        w.send(b"\xffb\xff")
        time.sleep(0.1)
        w.send(bytes([250, 44, 0, 255, 240]))
        w.expect(r2.sb(100, b"ttyhub 0.1"))
        self.assertEqual(self.dev.recv_exact(3), b"a\xffb")


class Option(unittest.TestCase):
    BAD = ["COM0", "COM17", "COMx", "COM", "com3", "COM3:0", "COM3:65536", "COM3:9600",
           "COM3:", "COM3:x", "COM-1", "COM3:22 17", " COM3"]

    def test_bad_values_are_refused(self):
        harness.require_exe()
        for value in self.BAD + [None]:
            for head in (["-d"], [], ["-i", "/opt/x/ttyhub"]):
                args = head + ["--rfc2217"] + ([] if value is None else [value])
                with self.subTest(args=args):
                    r = harness.run_once(args, env={"TTYHUB_UNIT_DIR": "/nonexistent/ttyhub-units"})
                    want = (b"ttyhub: --rfc2217 needs a value: COMn or COMn:PORT\n" if value is None else
                            b"ttyhub: --rfc2217 %s refused: give COMn or COMn:PORT, n from 1 to 16, "
                            b"PORT from 1 to 65535 but not 9600\n" % value.encode())
                    self.assertEqual(r.stdout, want, r)
                    self.assertEqual(r.returncode, 1, r)


class OtherPort(Rfc2217Case):
    args = ("-d", "--rfc2217", "COM%d:4000" % COM, "ignored")

    def test_the_port_given_is_the_one_that_listens(self):
        w = r2.connect_wire(port=4000)
        self.addCleanup(w.close)
        with self.assertRaises(OSError):
            socket.create_connection((harness.HOST, r2.RFC2217_PORT), timeout=1).close()
        self.wait_trail(r"connected to RFC 2217 port 4000 for COM3")


@unittest.skipIf(harness.IS_WINE, "a private unit directory: native target only (WineService below "
                 "has the same under wine's service manager)")
class InstallNative(unittest.TestCase):
    def test_the_option_goes_into_exec_start(self):
        import tempfile, shutil
        harness.require_exe()
        unit_dir = tempfile.mkdtemp(prefix="ttyhub-units-")
        self.addCleanup(shutil.rmtree, unit_dir, True)
        env = {"TTYHUB_UNIT_DIR": unit_dir}
        r = harness.run_once(["-i", "/opt/x/ttyhub", "--rfc2217", "COM3:2300"], env=env)
        self.assertEqual(r.stdout, b"Created service 'ttyhub', binary path /opt/x/ttyhub --rfc2217 COM3:2300\n"
                         b"You should now start the service using the service manager.\n", r)
        self.assertEqual(r.returncode, 0)
        with open(os.path.join(unit_dir, "ttyhub.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=/opt/x/ttyhub --rfc2217 COM3:2300\n", unit)
        self.assertEqual(harness.run_once(["-r"], env=env).returncode, 0)


def service_device(test, session):
    """The pty of COM3 for a service to be started on: port 9600 free, the COM map checked."""
    dev = test.pty(COM)
    harness.require_port_free()
    session.verify_ports()
    return dev


def service_wire(test):
    """A wire client of the service just started, agreed to COM-PORT-OPTION, the modem lines
    heard."""
    w = r2.connect_wire(timeout=harness.START_TIMEOUT)
    test.addCleanup(w.close)
    return r2.agree_com_port(w)


@unittest.skipUnless(harness.IS_WINE, "wine's service manager: wine target only (InstallNative "
                     "above has the same for systemd)")
class WineService(harness.ServerTestCase):
    def test_the_service_runs_with_the_option(self):
        r2.serve_as_wine_service(self, ["--rfc2217", "COM%d" % COM], agreed=True)


@unittest.skipUnless(harness.IS_WINE, "the installer is a Windows program: wine target only")
class Installer(harness.ServerTestCase):
    def test_the_msi_property_puts_the_option_into_the_service(self):
        import test_installer as ti
        harness.require_exe()
        session = harness.wine_session()
        ti.clean_up(session)
        self.addCleanup(ti.clean_up, session)
        dev = service_device(self, session)
        log = os.path.join(harness.run_root(), "rfc2217-install.log")
        rc, out = ti.wine_run(session, ["msiexec", "/i", ti.windows_path(ti.MSI), "/qn", "RFC2217=COM%d" % COM,
                                        "/l*v", ti.windows_path(log)], ti.MSIEXEC_TIMEOUT)
        self.assertEqual(rc, 0, out)
        image = ti.registry_entry(session)["ImagePath"][1]
        self.assertTrue(image.lower().endswith(" --rfc2217 com3"), image)
        w = service_wire(self)
        dev.write(b"m")
        w.expect(b"m")


if __name__ == "__main__":
    harness.main()
