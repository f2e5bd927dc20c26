#!/usr/bin/python3
"""Writes the seed corpus of the console fuzz target: real client sessions.

Each file is the four header bytes of fake_platform.h (chunk seed, device mask, open plan,
close plan) followed by what a client types. Run it again after changing a session here;
the fuzzer's own finds go to a separate directory (see run.sh).
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
ALL = 0xFF  # every COM number has a device
LINES = 0x80  # in the chunk seed: the client sends line by line
RESET = 0x40  # in the chunk seed: the connection ends in a reset


def plan(*steps):
    """Open plan: the k-th open that reaches a device takes step k (0 ok, 1 GetCommState
    fails, 2 SetCommState fails, 3 SetCommTimeouts fails)."""
    value = 0
    for k, step in enumerate(steps):
        value |= step << (2 * k)
    return value


SESSIONS = {
    # name: (chunk seed, device mask, open plan, close plan, typed bytes)
    "typical": (LINES | 0, ALL, 0, 0,
                b"status\rspeed 19200\rdata 7\rparity even\rstop 2\rstatus\ropen\rrelayed bytes"),
    "cr_lf_client": (1, ALL, 0, 0, b"status\r\nport 3\r\nhelp\r\nopen\r\n"),
    "delete_key": (2, ALL, 0, 0, b"stt\x7f\x7fatus\r\x7f\x7f\x7fhelp\x7f\x7flp\r?\r?\x7f\x7f\r"),
    "long_lines": (3, ALL, 0, 0, b"x" * 1030 + b"\x7f\r" + b"y" * 1023 + b"\r" + b"port " + b"9" * 1100 + b"\r"),
    "open_then_next_client": (LINES | 4, 0x01, 0, 0, b"open\r" + b"status\rclose\rclose\r"),
    "open_hands_rest_of_segment_to_relay": (14, 0x01, 0, 0, b"open\rfor the device\r\n\x00status\r"),
    "open_while_open": (LINES | 15, 0x03, 0, 0, b"autoclose no\ropen 1\r" + b"status\ropen\r"
                        + b"speed 19200\rdata 7\rparity odd\ropen\r" + b"open 2\r"
                        + b"speed 5000000\ropen\rstatus\ropen\rclose\rspeed 9600\ropen 3\rstatus\r"),
    "open_no_device": (5, 0x00, 0, 0, b"open\rstatus\ropen 9\r"),
    "open_config_failures": (6, ALL, plan(1, 2, 3, 0), 0,
                             b"open\rclose\ropen\rclose\ropen\rclose\ropen\r"),
    "open_beyond_16": (LINES | 7, ALL, 0, 0, b"open 17\r" + b"port 5\rstatus\rport 17\ropen 2147483647\r"),
    "autoclose_off": (LINES | 8, ALL, 0, 0, b"autoclose no\ropen 2\r" + b"status\rspeed 300\ropen\r"
                      + b"autoclose yes\rclose\rstatus\r"),
    "unknown_lines": (9, ALL, 0, 0, b"\r HELP\rHelp me\rport  3\rdata 8 \rspeed 9600 \rparity none\r"
                      b"stop 1.5\rstop one5\r\x00x y\r\x08\xff\xfe\rparity\x00odd\rcopyright\r"),
    "numbers": (RESET | 10, ALL, 0, 0, b"port 3x\rport -1\rport 0\rspeed 99999999999\rspeed -5\r"
                b"speed  +115200\rport\t7\rport \t 12\rspeed 0x10\rspeed -99999999999\r"),
    "speed_refused": (LINES | 11, ALL, 0, 0, b"speed 5000000\ropen\rclose\rspeed 115200\ropen\r"),
    "close_reports_failure": (12, ALL, 0, 0xFF, b"open\rclose\rclose\ropen 3\r"),
    "held_device_reopened": (LINES | 13, ALL, plan(1, 2, 0), 0, b"open\ropen\rstatus\ropen 2\rclose\ropen 3\r"),
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, (seed, mask, open_plan, close_plan, typed) in SESSIONS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([seed, mask, open_plan, close_plan]) + typed)
    print("%d sessions in %s" % (len(SESSIONS), out))


if __name__ == "__main__":
    main()
