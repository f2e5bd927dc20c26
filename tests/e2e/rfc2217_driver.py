"""pyserial's rfc2217:// client, driven one step at a time over standard input and output.

It runs under the system's Python (/usr/bin/python3), the one that imports Debian's
python3-serial; the tests, under another Python, start it as a child (rfc2217_client.py).
Each input line is a JSON list [step, argument]; each output line is a JSON object:
{"ok": true, "value": ..., "took": seconds} or {"ok": false, "error": "...", "took": ...}.

Steps: open {url, baudrate, bytesize, parity, stopbits, timeout}, set [attribute, value],
get attribute, write hex, read n (hex back), dtr bool, rts bool, break bool,
reset_input, reset_output, modem (cts, dsr, ri, cd), close.
"""

import json
import sys
import time

import serial

port = None


def step(name, arg):
    global port
    if name == "open":
        port = serial.serial_for_url(arg["url"], baudrate=arg.get("baudrate", 9600),
                                     bytesize=arg.get("bytesize", 8), parity=arg.get("parity", "N"),
                                     stopbits=arg.get("stopbits", 1), timeout=arg.get("timeout", 2))
        return None
    if name == "set":
        setattr(port, arg[0], arg[1])
        return None
    if name == "get":
        return getattr(port, arg)
    if name == "write":
        return port.write(bytes.fromhex(arg))
    if name == "read":
        return port.read(arg).hex()
    if name == "dtr":
        port.dtr = arg
        return None
    if name == "rts":
        port.rts = arg
        return None
    if name == "break":
        port.break_condition = arg
        return None
    if name == "reset_input":
        port.reset_input_buffer()
        return None
    if name == "reset_output":
        port.reset_output_buffer()
        return None
    if name == "modem":
        return [port.cts, port.dsr, port.ri, port.cd]
    if name == "close":
        port.close()
        return None
    raise ValueError("no step %r" % name)


def main():
    for line in sys.stdin:
        name, arg = json.loads(line)
        start = time.monotonic()
        try:
            reply = {"ok": True, "value": step(name, arg)}
        except Exception as e:  # every failure goes back to the test
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        reply["took"] = time.monotonic() - start
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
