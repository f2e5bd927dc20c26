"""A measurement, not a test: the cost of a flood of COM-PORT-OPTION commands on one RFC 2217 link,
and the trail lines it makes. For each kind of command it sends N of them (in batches, the
replies read meanwhile) and prints one row: the trail lines the link made (those written and
those the diagnostics queue dropped), the CPU the server used per command (under wine that of
every process of the prefix, the wine server too) and the commands a second.

    TTYHUB_EXE=build/ttyhub tests/private-net.sh python3 tests/e2e/rfc2217_flood_measure.py [N]
    TTYHUB_TARGET=wine TTYHUB_EXE=build-win/ttyhub.exe tests/private-net.sh \\
      python3 tests/e2e/rfc2217_flood_measure.py [N]
"""

import re
import struct
import sys
import threading
import time

import harness
import rfc2217_support as r2

COM = 3
BATCH = 400


def kinds():
    sig = r2.sb(100, b"ttyhub 0.1")
    return [
        ("SET-BAUDRATE 19200/9600 alternating",
         lambda i: r2.sb(1, struct.pack(">I", 19200 if i % 2 == 0 else 9600)), 10),
        ("SET-BAUDRATE 19200 repeated", lambda i: r2.sb(1, struct.pack(">I", 19200)), 10),
        ("PURGE-DATA both", lambda i: r2.sb(12, b"\x03"), 7),
        ("SIGNATURE", lambda i: r2.sb(0), len(sig)),
    ]


def trail_counts(text):
    made = len(re.findall(r"set COM%d " % COM, text))
    dropped = sum(int(n) for n in re.findall(r"ttyhub: (\d+) lines dropped", text))
    return made, dropped


def measure(server, dev, name, command, reply_size, n):
    w = r2.connect_wire()
    w.send(bytes([255, 251, 44]))
    w.expect(r2.sb(107, b"\x00"))
    before_err = len(server.stderr)
    commands = [command(i) for i in range(n)]
    cpu0 = server.cpu_sample()
    t0 = time.monotonic()
    for at in range(0, n, BATCH):
        part = b"".join(commands[at:at + BATCH])
        sender = threading.Thread(target=w.send, args=(part,), daemon=True)
        sender.start()
        w.recv_exact(reply_size * min(BATCH, n - at), timeout=120)
        sender.join(30)
    seconds = time.monotonic() - t0
    cpu1 = server.cpu_sample()
    w.leave(timeout=30)
    harness.wait_until(lambda: b"link ended" in server.stderr[before_err:], 30, "link ended")
    time.sleep(0.5)  # the queue's count of dropped lines follows once its reader catches up
    text = server.stderr[before_err:].decode("latin-1")
    written, dropped = trail_counts(text)
    used = harness.cpu_used(cpu0, cpu1)
    return dict(kind=name, n=n, written=written, dropped=dropped, seconds=seconds, cpu=used,
                us_per_command=1e6 * used / n, per_second=n / seconds)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else (20000 if harness.IS_WINE else 100000)
    server = harness.Server(("-d", "--rfc2217", "COM%d" % COM))
    server.start()
    dev = harness.Pty(COM)
    drain_done = threading.Event()
    try:
        print("| commands | N | trail lines written | lines dropped | s | CPU s | us/command | commands/s |")
        print("|---|---|---|---|---|---|---|---|")
        for name, command, reply_size in kinds():
            r = measure(server, dev, name, command, reply_size, n)
            print("| %(kind)s | %(n)d | %(written)d | %(dropped)d | %(seconds).2f | %(cpu).2f | "
                  "%(us_per_command).1f | %(per_second).0f |" % r, flush=True)
    finally:
        drain_done.set()
        server.stop()
        dev.close()


if __name__ == "__main__":
    main()
