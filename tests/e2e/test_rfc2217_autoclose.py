"""Autoclose off meets the RFC 2217 listeners: the console's port kept open between its clients
holds its device, so an RFC 2217 newcomer for that port meets its listener's rule. With
"takeover" the port closes (the console's status then shows it closed, its settings as they
were); with "refuse" the newcomer hears that the port is in use and the console's port stays
open. Every wait is bounded."""


import harness
import relay_support as rs
import rfc2217_support as r2
import screens

COM = 3


class KeptOpen(r2.Rfc2217TestCase):
    args = None  # each test starts its own

    def kept_open(self, entry):
        self.server = self.start_server(("-d", "--rfc2217", entry))
        self.dev = self.pty(COM)
        c = self.client()
        c.command(b"port %d" % COM, screens.status(port=COM))
        c.command(b"autoclose 0", screens.status(port=COM, autoclose=0))
        c.open()
        rs.sync_relay(self, c, self.dev)
        c.close()
        self.wait_trail(r"link ended: client left")
        self.assertTrue(rs.device_held(self.dev), "the console's port is kept open")

    def test_a_takeover_listener_closes_the_kept_port(self):
        self.kept_open("COM%d" % COM)
        w = self.wire()
        self.wait_trail(r"COM3 closed: RFC 2217 client")
        self.dev.write(b"x")
        w.send(bytes([255, 251, 44]))
        w.expect(r2.sb(107, b"\x00") + b"x", what="the link on the port")
        c = self.client()
        c.command(b"status", screens.status(port=COM, autoclose=0, is_open=False))

    def test_a_refusing_listener_leaves_the_kept_port_open(self):
        self.kept_open("COM%d,refuse" % COM)
        w = self.wire(opening=False)
        self.assertEqual(w.expect_closed(2.0), b"ttyhub: COM3 is in use\r\n")
        self.wait_trail(r"refused on RFC 2217 port 2217: COM3 is in use")
        c = self.client()
        c.command(b"status", screens.status(port=COM, autoclose=0, is_open=True))
        c.open()
        rs.sync_relay(self, c, self.dev)


if __name__ == "__main__":
    harness.main()
