#!/usr/bin/python3
"""Writes the seed corpus of the Telnet codec's fuzz target: client streams of the kinds seen.

Each file is two header bytes (the seed of the read sizes, and flags: 1 = the rest is a program
that builds a stream, see fuzz_telnet.cpp) followed by the client's bytes. Run it again after
changing a stream here; the fuzzer's own finds go to a separate directory (see run.sh).
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, COM = 0, 1, 3, 44
RAW, BUILT = 0, 1


def neg(verb, option):
    return bytes([IAC, verb, option])


def sb(code, *value, option=COM):
    body = bytes([option, code, *value]).replace(b"\xff", b"\xff\xff")
    return bytes([IAC, SB]) + body + bytes([IAC, SE])


PYSERIAL_OFFERS = (neg(DO, ECHO) + neg(WILL, SGA) + neg(DO, SGA) + neg(DO, COM) + neg(WILL, COM)
                   + neg(WILL, BINARY) + neg(DO, BINARY))
PYSERIAL_SETTINGS = (sb(1, 0, 0, 0x25, 0x80) + sb(2, 8) + sb(3, 1) + sb(4, 1) + sb(5, 1) + sb(5, 8)
                     + sb(5, 11) + sb(12, 1) + sb(12, 2))

STREAMS = {
    # name: (seed of the read sizes, flags, bytes)
    "pyserial_open": (1, RAW, PYSERIAL_OFFERS + PYSERIAL_SETTINGS + b"AT\r" + bytes([IAC, IAC]) + b"\x00\r\n"),
    "passive_client": (2, RAW, neg(DO, BINARY) + neg(WILL, BINARY) + neg(DO, SGA) + neg(WILL, COM) + b"data"),
    "refusing_client": (3, RAW, neg(DONT, BINARY) + neg(WONT, BINARY) + neg(DONT, SGA) + neg(WONT, COM) + b"x"),
    "telnet_client": (4, RAW, neg(WILL, 24) + neg(WILL, 31) + neg(DO, ECHO) + sb(0, *b"\x00VT100", option=24)
                      + bytes([IAC, 244, IAC, 246, IAC, 241]) + b"line\r\x00"),
    "every_command": (5, RAW, neg(WILL, COM) + b"".join(sb(5, v) for v in range(21))
                      + b"".join(sb(12, v) for v in range(5)) + b"".join(sb(c) for c in range(14))
                      + sb(1, 0, 0, 0, 0) + sb(1, 0xFF, 0xFF, 0xFF, 0xFF) + sb(2, 9) + sb(3, 6) + sb(4, 4)
                      + sb(10, 0xFF) + sb(11, 0xFF) + sb(0, *b"client")),
    "com_port_off_and_on": (6, RAW, neg(WILL, COM) + neg(WONT, COM) + neg(WILL, COM) + neg(WONT, COM)),
    "runaway_subnegotiation": (7, RAW, bytes([IAC, SB, COM, 1]) + b"z" * 6000 + bytes([IAC, SE]) + b"after"),
    "iac_at_read_ends": (0x80, RAW, (b"a" + bytes([IAC, IAC])) * 400 + bytes([IAC])),
    "cut_short": (8, RAW, bytes([IAC, SB, COM, 1, 0]) + neg(WILL, COM) + bytes([IAC, SB, 24, 1, IAC, SB, COM, 8, IAC, SE])),
    "all_0xff": (9, RAW, b"\xff" * 2100),
    # Telnet's own break, alone, among data and in a run that fills a read with actions.
    "telnet_breaks": (12, RAW, b"a" + bytes([IAC, 243]) + b"b" + bytes([IAC, 243]) * 600 + b"c"),
    # Programs (fuzz_telnet.cpp's build): data, negotiation, commands, long and cut-short subnegotiations.
    "program_mix": (10, BUILT, bytes([0, 20]) + bytes(range(236, 256)) + bytes([1, 5, 5, 2, 1, 1, 0, 0, 0x25, 0x80, 5])
                    + bytes([4, 3, 5, 2, 6, 0, 7, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF])),
    "program_negotiation": (11, BUILT, bytes([1, 0, 5, 1, 1, 5, 1, 2, 5, 1, 3, 5, 1, 0, 0, 1, 1, 0, 1, 0, 200, 44])),
}


def main():
    out = os.path.join(HERE, "telnet_corpus")
    os.makedirs(out, exist_ok=True)
    for name, (seed, flags, stream) in STREAMS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([seed, flags]) + stream)


if __name__ == "__main__":
    main()
