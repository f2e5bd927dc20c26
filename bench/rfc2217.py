#!/usr/bin/python3
"""RFC 2217 rows of the bench: ttyhub's RFC 2217 listener against ser2net's RFC 2217
accepter, side by side in one run, on a pty as the serial device and loopback TCP.

    python3 bench/run.py --rfc2217 [--quick] [--reps N] [--size-mib M] [--json FILE]
    python3 bench/rfc2217.py ...      # the same

The run re-executes itself under tests/private-net.sh (a network namespace with only a
loopback interface) unless it is in one already, and adds 127.0.0.2 to lo there: ser2net
resolves with AI_ADDRCONFIG and finds no address in a namespace that has only 127.0.0.1.

Every server gets the same Telnet client (probes.TelnetReader): it answers negotiation as a
passive client that agrees to BINARY, SGA and COM-PORT-OPTION (offering WILL COM-PORT-OPTION
itself first, as pyserial does), refuses everything else, never answers an option already in
the state asked for, strips commands and subnegotiations and undoubles 0xFF from the server.
Toward the server it sends data with 0xFF doubled, encoded once before any timing starts. Its
decoding is two bytes.replace passes in C per read where the read holds no command, so the
client's cost per MiB is far below the servers'.
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import probes  # noqa: E402
import report  # noqa: E402
import servers  # noqa: E402
# The Telnet client is shared with ports.py, through probes.
from probes import (_paced_telnet_receiver, _telnet_receiver, cpu_times, encode,  # noqa: E402
                    open_link, quiet_check, read_device_bytes)

REPO = servers.REPO

LINE_CONTROL_PORT = 2217
TTYHUB = "ttyhub-rfc2217"
SER2NET = "ser2net-rfc2217"
SER2NET_1K = "ser2net-rfc2217-1k"
NAMES = [TTYHUB, SER2NET, SER2NET_1K]
PEERS = [SER2NET, SER2NET_1K]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- servers ---------------------------------------------------------------------------------

class TtyhubRfc2217(servers.Ttyhub):
    """ttyhub -d --rfc2217 COM1:2217; COM1 is the pty. The console on 9600 listens too (the
    namespace is the run's own)."""
    name = TTYHUB
    has_console = False
    has_takeover = False
    port = LINE_CONTROL_PORT

    def command(self):
        return [self.exe, "-d", "--rfc2217", "COM1:%d" % self.port]

    def enter_relay(self, sock, timeout=5.0):
        return open_link(sock, self.pty, timeout)


class Ser2netRfc2217(servers.Ser2net):
    """ser2net 4 with a telnet(rfc2217) accepter (nodelay, as ttyhub's sockets) on a serialdev
    connector: its shipped buffers and chardelay."""
    name = SER2NET
    port = 19612
    has_takeover = False
    options = {}

    def accepter(self):
        return "telnet(rfc2217)," + super().accepter()

    def enter_relay(self, sock, timeout=5.0):
        return open_link(sock, self.pty, timeout)


class Ser2netRfc2217Of1k(Ser2netRfc2217):
    name = SER2NET_1K
    port = 19613
    options = {"dev-to-net-bufsize": 1024, "net-to-dev-bufsize": 1024, "chardelay": "false"}


# ---- bulk transfers through the Telnet client -------------------------------------------------

def transfer(sock, pty, cpu_pids, t2s=None, s2t=None, timeout=300.0):
    """probes.transfer through the Telnet client. t2s and s2t are (device bytes, crc, wire
    bytes); the client's sender puts the wire bytes (0xFF doubled) on the socket, its receiver
    compares with them. Throughput and CPU count device bytes, not wire bytes."""
    sfd = sock.fileno()
    receivers, senders = [], []
    if t2s:
        receivers.append(("t2s", probes._receiver, pty.master, t2s[0], t2s[1]))
        senders.append(("t2s", probes._sender, sfd, t2s[2], probes.SOCK_WRITE))
    if s2t:
        receivers.append(("s2t", _telnet_receiver, sfd, s2t[0], s2t[1], s2t[2]))
        senders.append(("s2t", probes._sender, pty.master, s2t[0], probes.PTY_WRITE))
    directions, got, (cpu_s, cpu_source, _) = probes.run_transfer(cpu_pids, receivers, senders, timeout)
    out = {"cpu_s": cpu_s, "cpu_source": cpu_source}
    out.update(probes.transfer_figures(
        directions, got, lambda snd, rcv: {"bench_cpu_s": {"sender": snd["cpu_s"], "receiver": rcv["cpu_s"]}}))
    return out


# ---- paced line rate and one-way delay ---------------------------------------------------------

def line_rate(sock, pty, cpu_pids, t2s, s2t, rate, piece=16):
    """probes.line_rate through the Telnet client (the same pacing, pieces and counts)."""
    sfd = sock.fileno()
    seconds = len(s2t) / rate
    deadline = time.monotonic() + seconds + 30
    pieces = [encode(t2s[k:k + piece]) for k in range(0, len(t2s), piece)]
    receivers = [probes.spawn(probes._paced_receiver, pty.master, t2s, deadline),
                 probes.spawn(_paced_telnet_receiver, sfd, s2t, deadline)]
    time.sleep(0.05)
    t_start = probes.now_ns() + 20_000_000
    before = probes.CpuSnapshot(cpu_pids)
    sw_before = probes.task_switches(cpu_pids)
    t0 = probes.now_ns()
    half = int(piece * 1e9 / rate / 2)
    senders = [probes.spawn(probes.paced_pieces, sfd, pieces, rate, piece, t_start),
               probes.spawn(probes._paced_sender, pty.master, s2t, rate, piece, t_start + half)]
    got = probes.collect(senders + receivers, seconds + 60)
    t1 = probes.now_ns()
    after = probes.CpuSnapshot(cpu_pids)
    sw_after = probes.task_switches(cpu_pids)
    vol = sum(v[0] - sw_before.get(t, [0, 0])[0] for t, v in sw_after.items())
    invol = sum(v[1] - sw_before.get(t, [0, 0])[1] for t, v in sw_after.items())
    errors = [r["error"] for r in got if "error" in r]
    if errors:
        return {"error": "; ".join(errors)}
    span = (t1 - t0) / 1e9
    cpu_s, source = after.seconds_since(before)
    t2s_snd, s2t_snd, t2s_rcv, s2t_rcv = got
    return {"rate": rate, "seconds": span, "cpu_source": source,
            "cpu_ms_per_s": cpu_s * 1000 / span, "switches_per_s": (vol + invol) / span,
            "client_pieces_per_s": len(s2t_rcv["ends"]) / seconds,
            "late_pieces": t2s_snd["late"] + s2t_snd["late"],
            "s2t_delay_ms": probes._delays_ms(piece, s2t_snd["times"], s2t_rcv["ends"],
                                              s2t_rcv["times"])}


def echo_one_byte(reader, pty, count, period, warmup=5, timeout=5.0):
    """One device byte each way (0xFF among them, doubled on the wire), one round trip every
    `period` seconds; the one way times client to device and device to client, in ms."""
    sfd, mfd = reader.fd, pty.master
    t2s, s2t = [], []
    rng = random.Random(2217)
    next_start = time.monotonic()
    for i in range(warmup + count):
        pause = next_start - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        next_start = max(next_start + period, time.monotonic())
        msg = bytes([255 if i % 8 == 0 else rng.randrange(256)])
        t0 = probes.now_ns()
        probes.write_all(sfd, encode(msg), timeout)
        got = probes.read_exact(mfd, 1, timeout)
        t1 = probes.now_ns()
        if got != msg:
            raise probes.BenchError("device received %r, client sent %r" % (got, msg))
        probes.write_all(mfd, msg, timeout)
        back = read_device_bytes(reader, 1, timeout)
        t2 = probes.now_ns()
        if back != msg:
            raise probes.BenchError("client received %r, device sent %r" % (back, msg))
        if i >= warmup:
            t2s.append((t1 - t0) / 1e6)
            s2t.append((t2 - t1) / 1e6)
    return {"t2s_ms": t2s, "s2t_ms": s2t}


# ---- one trial ------------------------------------------------------------------------------

class Data:
    def __init__(self, size, seed, line_seconds, line_rates):
        rng = random.Random(seed)
        # 0xFF-heavy: every byte below 0x80 becomes 0xFF, so about half the stream is 0xFF,
        # in runs of every length.
        heavy = bytes(0xFF if i < 0x80 else i for i in range(256))
        self.sets = {}
        for kind in ("random", "ff"):
            t2s, s2t = rng.randbytes(size), rng.randbytes(size)
            if kind == "ff":
                t2s, s2t = t2s.translate(heavy), s2t.translate(heavy)
            self.sets[kind] = ((t2s, zlib.crc32(t2s), encode(t2s)),
                               (s2t, zlib.crc32(s2t), encode(s2t)))
        self.line = {}
        for rate in line_rates:
            n = int(rate / 10 * line_seconds) // 16 * 16
            r = random.Random(seed + rate)
            self.line[rate] = (r.randbytes(n), r.randbytes(n))


def run_trial(make, name, rep, cfg, data):
    res = {"server": name, "rep": rep, "started": time.time(), "loadavg_start": os.getloadavg()}
    busy0 = cpu_times()
    with probes.RelayTrial(make, name, res) as t:
        t.start()
        sock, pty, reader = t.sock, t.pty, t.reader
        pids = t.srv.cpu_pids()
        for kind, (t2s, s2t) in data.sets.items():
            for key, kw in (("t2s", dict(t2s=t2s)), ("s2t", dict(s2t=s2t)),
                            ("both", dict(t2s=t2s, s2t=s2t))):
                r = transfer(sock, pty, pids, timeout=cfg.transfer_timeout, **kw)
                if "error" in r:
                    raise probes.BenchError("transfer %s %s: %s" % (kind, key, r["error"]))
                quiet_check(reader, pty)
                mib = r[key]["bytes"] / 1048576
                res["throughput_%s_%s" % (kind, key)] = r[key]["mib_s"]
                res["cpu_ms_per_mib_%s_%s" % (kind, key)] = r["cpu_s"] * 1000 / mib
                res["raw_%s_%s" % (kind, key)] = r
        for rate in cfg.line_rates:
            t2s, s2t = data.line[rate]
            r = line_rate(sock, pty, pids, t2s, s2t, rate / 10)
            if "error" in r:
                raise probes.BenchError("line rate %d: %s" % (rate, r["error"]))
            quiet_check(reader, pty)
            res["line_%d" % rate] = r
            res["line_%d_cpu_ms_s" % rate] = r["cpu_ms_per_s"]
            res["line_%d_switches_s" % rate] = r["switches_per_s"]
            res["line_%d_pieces_s" % rate] = r["client_pieces_per_s"]
        time.sleep(0.3)
        res["idle_relay_ms_s"] = probes.idle_cpu(pids, cfg.idle_seconds)["ms_per_s"]
        res["echo_1"] = echo_one_byte(reader, pty, cfg.latency_count, cfg.echo_period)
        res["vm_hwm_kib"] = probes.vm_hwm_kib(t.srv.rss_pid())
    busy1 = cpu_times()
    res["machine_busy_cpus"] = (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]) * os.cpu_count()
    res["loadavg_end"] = os.getloadavg()
    res["seconds"] = time.time() - res["started"]
    return res


# ---- the table -------------------------------------------------------------------------------

ROWS = []
for _kind, _what in (("random", "random"), ("ff", "0xFF-heavy")):
    for _d, _dir in (("t2s", "TCP->serial"), ("s2t", "serial->TCP"), ("both", "both (sum)")):
        ROWS.append(("throughput %s, %s, MiB/s" % (_what, _dir), "throughput_%s_%s" % (_kind, _d),
                     "%.1f", False))
    for _d, _dir in (("t2s", "TCP->serial"), ("s2t", "serial->TCP"), ("both", "both")):
        ROWS.append(("CPU per MiB %s, %s, ms" % (_what, _dir), "cpu_ms_per_mib_%s_%s"
                     % (_kind, _d), "%.2f", True))
for _rate in report.LINE_RATES:
    ROWS += [("line %d both ways: CPU, ms/s" % _rate, "line_%d_cpu_ms_s" % _rate, "%.2f", True),
             ("line %d both ways: wake-ups/s" % _rate, "line_%d_switches_s" % _rate, "%.0f", True),
             ("line %d both ways: pieces to the client/s" % _rate, "line_%d_pieces_s" % _rate,
              "%.0f", None)]
ROWS += [("idle CPU in the relay, ms/s", "idle_relay_ms_s", "%.3f", None),
         ("peak RSS (VmHWM), KiB", "vm_hwm_kib", "%.0f", None)]
POOLED = [("one way TCP->serial 1 B p50, ms", "t2s_1", 50), ("one way TCP->serial 1 B p99, ms", "t2s_1", 99),
          ("one way serial->TCP 1 B p50, ms", "s2t_1", 50), ("one way serial->TCP 1 B p99, ms", "s2t_1", 99)]
for _rate in report.LINE_RATES:
    POOLED += [("line %d serial->TCP delay p50, ms" % _rate, "line_%d_s2t" % _rate, 50),
               ("line %d serial->TCP delay p99, ms" % _rate, "line_%d_s2t" % _rate, 99)]


def summarise(trials, names):
    out = {}
    for name in names:
        ok = [t for t in trials if t["server"] == name and "error" not in t]
        s = {"trials": sum(1 for t in trials if t["server"] == name), "failed": 0,
             "errors": [t["error"] for t in trials if t["server"] == name and "error" in t]}
        s["failed"] = len(s["errors"])
        for _, key, _, _ in ROWS:
            vals = [t[key] for t in ok if t.get(key) is not None]
            s[key] = statistics.median(vals) if vals else None
            s[key + "_range"] = [min(vals), max(vals)] if vals else None
        pools = {"t2s_1": [x for t in ok for x in t["echo_1"]["t2s_ms"]],
                 "s2t_1": [x for t in ok for x in t["echo_1"]["s2t_ms"]]}
        for rate in report.LINE_RATES:
            pools["line_%d_s2t" % rate] = [x for t in ok for x in t.get("line_%d" % rate, {})
                                           .get("s2t_delay_ms", [])]
        for _, key, p in POOLED:
            s["%s_p%d" % (key, p)] = report.percentile(pools[key], p)
        busy = [t["machine_busy_cpus"] for t in trials if t["server"] == name]
        s["machine_busy_cpus_range"] = [min(busy), max(busy)] if busy else None
        out[name] = s
    return out


def table(meta, summary, names):
    lines = ["", "ttyhub RFC 2217 bench, %s, nproc %s, %s; git %s" % (
        meta["date"], meta["machine"]["nproc"], meta["machine"]["cpu"], meta["git"]),
        "%d repetition(s), %s MiB each way per transfer; median [min-max] over repetitions, "
        "percentiles over all samples" % (meta["options"]["reps"], meta["options"]["size_mib"]),
        probes.load_line(meta), ""]
    rows = [["metric"] + names]
    for label, key, fmt, _ in ROWS:
        cells = []
        for n in names:
            v, r = summary[n].get(key), summary[n].get(key + "_range")
            cells.append("-" if v is None else "%s [%s-%s]" % (fmt % v, fmt % r[0], fmt % r[1]))
        rows.append([label] + cells)
    for label, key, p in POOLED:
        rows.append([label] + ["-" if summary[n].get("%s_p%d" % (key, p)) is None else
                               "%.3f" % summary[n]["%s_p%d" % (key, p)] for n in names])
    rows.append(["failed trials"] + ["%d/%d" % (summary[n]["failed"], summary[n]["trials"])
                                     for n in names])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, r in enumerate(rows):
        lines.append("  ".join(c.ljust(widths[j]) if j == 0 else c.rjust(widths[j])
                               for j, c in enumerate(r)))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines += ["", "ttyhub's RFC 2217 targets (against the better of the two ser2net set-ups):"]
    lines += targets(summary)
    for n in names:
        for e in summary[n]["errors"]:
            lines.append("FAILED %s: %s" % (n, e))
    lines += ["", "notes: throughput and CPU per MiB count device bytes (the wire carries 0xFF",
              "twice). CPU is the server process's own run time (schedstat), which other load on",
              "the machine disturbs less than wall-clock throughput. Every server gets the same",
              "Telnet client; ser2net listens with tcp(nodelay), as ttyhub's sockets are."]
    return "\n".join(lines)


def targets(summary):
    t = summary.get(TTYHUB)
    peers = [summary[n] for n in PEERS if n in summary]
    out = []
    for label, key, _, lower in ROWS:
        if lower is None or t is None:
            continue
        if key.startswith("throughput"):
            lower = False
        ran = [p for p in peers if p.get(key) is not None]
        if t.get(key) is None or not ran:
            out.append("  ?     %s" % label)
            continue
        ref = (min if lower else max)(ran, key=lambda o: o[key])
        v, lim = t[key], ref[key]
        ok = v <= lim if lower else v >= lim
        mark = "ok" if ok else "MISS"
        if not ok:
            mine, theirs = t[key + "_range"], ref[key + "_range"]
            if (mine[0] <= theirs[1]) if lower else (mine[1] >= theirs[0]):
                mark = "~"
        out.append("  %-5s %s: %.3f vs %.3f" % (mark, label, v, lim))
    return out


# ---- the run -----------------------------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="4 MiB, 2 repetitions, 3 s lines")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--size-mib", type=float)
    ap.add_argument("--line-rates", default="115200,921600")
    ap.add_argument("--line-seconds", type=float)
    ap.add_argument("--latency-count", type=int)
    ap.add_argument("--idle-seconds", type=float, default=2.0)
    ap.add_argument("--echo-period", type=float, default=25.0, help="ms between round trips")
    ap.add_argument("--servers", default=",".join(NAMES))
    ap.add_argument("--ttyhub", default=os.path.join(REPO, "build", "ttyhub"))
    ap.add_argument("--json", metavar="FILE")
    ap.add_argument("--seed", type=int, default=2217)
    a = ap.parse_args(argv)
    probes.fill_defaults(a, (("reps", 2, 5), ("size_mib", 4, 32), ("line_seconds", 3.0, 10.0),
                             ("latency_count", 60, 200)))
    a.echo_period /= 1000.0
    a.transfer_timeout = 60 + a.size_mib * 6
    a.line_rates = [int(r) for r in a.line_rates.split(",") if r.strip()]
    a.servers = probes.server_names(ap, a.servers, NAMES)
    return a


def main(argv):
    probes.in_private_net(os.path.abspath(__file__), argv)
    cfg = parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="ttyhub-bench-rfc2217-")
    try:
        servers.ensure_peers(["ser2net"], log)
        exe = os.path.join(workdir, "ttyhub")
        shutil.copy2(cfg.ttyhub, exe)

        def make(name):
            if name == TTYHUB:
                return TtyhubRfc2217(workdir, exe)
            return {SER2NET: Ser2netRfc2217, SER2NET_1K: Ser2netRfc2217Of1k}[name](workdir)

        meta = probes.run_facts(REPO, cfg, {
            "ser2net": probes.tool_version([shutil.which("ser2net") or "/usr/sbin/ser2net", "-v"])})
        meta["ttyhub_sha256"] = probes.sha256(exe)
        log("generating %s MiB of test data each way, random and 0xFF-heavy" % cfg.size_mib)
        data = Data(int(cfg.size_mib * 1048576), cfg.seed, cfg.line_seconds, cfg.line_rates)
        t_run = time.monotonic()
        trials = probes.repetitions(
            cfg.servers, cfg.reps, lambda name, rep: run_trial(make, name, rep, cfg, data), log,
            lambda res: "%.1f s: random both %.1f MiB/s %.2f ms/MiB; 0xFF both %.1f MiB/s; "
            "machine %.1f CPUs busy" % (res["seconds"], res["throughput_random_both"],
                                        res["cpu_ms_per_mib_random_both"],
                                        res["throughput_ff_both"], res["machine_busy_cpus"]))
        meta["run_seconds"] = round(time.monotonic() - t_run, 1)
        meta["load"] = probes.run_load(trials)
        summary = summarise(trials, cfg.servers)
        return probes.run_end(table(meta, summary, cfg.servers), meta, summary, trials, cfg.json,
                              log)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
