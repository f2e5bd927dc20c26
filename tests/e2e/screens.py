"""The console's screen texts and the program's fixed output lines, byte for byte.

Every screen is the title, a body and the prompt. Each fixed body holds exactly 18 LF bytes, so
that with the title's 3 the prompt lands on row 22 of the client's screen.
"""

TITLE = b"\fttyhub 0.1" + b" " * 50 + b"a serial port server\r\n\n\n"

COMMANDS = (b"available commands:\r\n\n"
            b"  port, speed, data, parity, stop\r\n"
            b"  help, status, copyright\r\n"
            b"  open, close, autoclose\r\n"
            + b"\n" * 13)

PROMPT = b"> "
FIRST_SCREEN = TITLE + COMMANDS + PROMPT

DEL_ECHO = b"\x7f"
BELL = b"\a"

# What a successful "open" sends after the title, instead of a body and the prompt.
OPENED = b"\r\n\f"

INFO = b"info:\r\n\n  actual com port closed.\r\n" + b"\n" * 15
ERROR = b"error:\r\n\n  can't open port.\r\n" + b"\n" * 15
COPYRIGHT = (b"copyright:\r\n\n"
             b"  ttyhub 0.1, a serial port server.\r\n"
             b"  Copyright (c) 2026 the ttyhub developers.\r\n"
             b"  MIT license: it comes with no warranty of any kind.\r\n" + b"\n" * 13)

BODY_LF = 18
PROMPT_ROW = 22
LINE_MAX = 1023

# Decimal numbers the program shows for the settings.
INT_MAX = 2147483647

DEFAULTS = dict(port=1, speed=9600, data=8, parity=0, stop=0, is_open=False, autoclose=1)


def status(port=1, speed=9600, data=8, parity=0, stop=0, is_open=False, autoclose=1):
    """The status screen body: the settings in two sends."""
    head = (b"status:\r\n\n  port=%d\r\n  speed=%d\r\n  data=%d\r\n  parity=%d\r\n  stop=%d\r\n\n"
            % (port, speed, data, parity, stop))
    tail = ((b"  state=open\r\n" if is_open else b"  state=closed\r\n")
            + b"  autoclose=%d\r\n" % autoclose + b"\n" * 8)
    return head + tail


def debug(command, parameter):
    """The debug screen body for an unrecognised command; both texts are echoed in full."""
    return (b"debug:\r\n\n  command: '" + command + b"'        \r\n"
            b"  parameter: '" + parameter + b"'        \r\n"
            + b"\r\n" + b"\n" * 13)


def screen(body):
    """A whole reply screen: title, body, prompt."""
    return TITLE + body + PROMPT


class Settings:
    """The settings the status screen shows, tracked by a test as it types commands."""

    def __init__(self, **kw):
        self.__dict__.update(DEFAULTS)
        self.__dict__.update(kw)

    def update(self, **kw):
        for k in kw:
            if k not in DEFAULTS:
                raise KeyError(k)
        self.__dict__.update(kw)
        return self

    def status(self):
        return status(**{k: getattr(self, k) for k in DEFAULTS})


# ---- command line -----------------------------------------------------------------------

USAGE = (b"Usage: ttyhub [-i pathname | -r | -d]\n"
         b"   -i pathname     install service 'ttyhub'; pathname\n"
         b"                   must be the full path to the binary\n"
         b"   -r              remove service 'ttyhub'\n"
         b"   -d              run ttyhub in debug mode (in the foreground)\n")

RUNNING = b"ttyhub: running in debug mode\n"

# Start-up result code of a failed bind, and the system error for an address in use.
BIND_FAILED = 10
WSAEADDRINUSE = 10048


# The line the serial-to-network pump may print when a client has left in the console: the
# pumps still start, and with no port open the first serial read fails at once (unless the
# pump sees the stop first and prints nothing).
NO_PORT_READ_LINE = rb"Error -?\d+ reading from COM port\n"


def init_failed(code, error):
    return b"ttyhub: debug: init failed, return code %d [%d]\n" % (code, error)


# ---- the audit trail: the debugger channel's lines (standard error of "-d", the journal) --

def audit_lines(text):
    """The audit trail's lines of a server's standard error or journal, in order."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    return [line.rstrip("\r") for line in text.splitlines() if line.startswith("ttyhub: ")]


def without_audit(data):
    """A server's standard error without the audit trail's lines."""
    return b"".join(line for line in data.splitlines(keepends=True)
                    if not line.startswith(b"ttyhub: "))


def peer_name(sock):
    """How the audit trail names the client of a socket: its IPv4 address and port."""
    return "%s:%d" % sock.getsockname()[:2]


def audit_connected(client):
    return "ttyhub: client %s connected" % client


def audit_takeover(newcomer, previous):
    return "ttyhub: client %s takes over from client %s" % (newcomer, previous)


def audit_link_ended(client, reason, to_device, to_client):
    return ("ttyhub: client %s link ended: %s, %d bytes to device, %d bytes to client"
            % (client, reason, to_device, to_client))


def audit_opened(com, speed, framing, device):
    return "ttyhub: COM%d opened: %d %s on %s" % (com, speed, framing, device)


def audit_reconfigured(com, speed, framing):
    return "ttyhub: COM%d reconfigured: %d %s" % (com, speed, framing)


def audit_closed(com, reason):
    return "ttyhub: COM%d closed: %s" % (com, reason)


AUDIT_STOP = "ttyhub: stop requested"


# ---- layout checks ----------------------------------------------------------------------

def check_body_layout(body):
    """Return a list of layout faults of a fixed body: 7-bit text whose lines end in CR LF,
    empty rows as bare LF bytes, exactly 18 LF bytes in all."""
    faults = []
    if any(b >= 0x80 for b in body):
        faults.append("holds bytes above 127")
    if any(b < 0x20 and b not in (0x0a, 0x0d) for b in body):
        faults.append("holds control bytes other than CR and LF")
    if body.count(b"\n") != BODY_LF:
        faults.append("holds %d LF bytes, not %d" % (body.count(b"\n"), BODY_LF))
    if not body.endswith(b"\n"):
        faults.append("does not end with LF")
    rows = body.split(b"\n")[:-1]
    for i, row in enumerate(rows):
        if b"\r" in row[:-1]:
            faults.append("row %d holds a CR before its end" % (i + 1))
        if row and not row.endswith(b"\r"):
            faults.append("row %d (%r) does not end in CR LF" % (i + 1, row))
        if len(row.rstrip(b"\r")) > 80:
            faults.append("row %d is wider than 80 columns" % (i + 1))
    return faults


def self_check():
    """Check the texts above against their known sizes; raises AssertionError."""
    assert len(TITLE) == 85, len(TITLE)
    assert TITLE[0:1] == b"\f" and len(TITLE[1:TITLE.index(b"\r")]) == 80
    assert TITLE.count(b"\n") == 3
    assert len(COMMANDS) == 123, len(COMMANDS)
    assert len(PROMPT) == 2
    bodies = {
        "command list": COMMANDS,
        "info": INFO,
        "error": ERROR,
        "copyright": COPYRIGHT,
        "status closed": status(),
        "status open": status(is_open=True, autoclose=0),
        "debug": debug(b"", b""),
    }
    for name, body in bodies.items():
        faults = check_body_layout(body)
        assert not faults, "%s: %s" % (name, faults)
    # Title on row 1, prompt on row 22.
    assert (TITLE + COMMANDS).count(b"\n") + 1 == PROMPT_ROW
    # The formats less their placeholders, plus the digits of the defaults.
    assert len(debug(b"", b"")) == (61 - 4) + 15
    assert len(status()) == (69 - 10 + 8) + (40 - 2 + 1)
    assert len(USAGE.split(b"\n")) == 6 and USAGE.endswith(b"\n")


self_check()
