#!/usr/bin/python3
"""Multi-port bench: ttyhub serving many COM ports from one process, each with an RFC 2217
listener of its own, against ser2net serving the same ports from one process and against one
socat per port, side by side in one run, on ptys as the serial devices and loopback TCP.

    python3 bench/ports.py [--quick] [--reps N] [--json FILE] ...

Set-ups, every one started afresh per trial on fresh ptys (COMn on the n-th pty):
- ttyhub: `ttyhub -d --rfc2217 COM1:2217 --rfc2217 COM2:2218 ...`, TTYHUB_PORTS pointing at a
  private directory whose com1..comN lead to the ptys;
- ser2net (and ser2net-1k: 1024-byte buffers, chardelay off): one configuration file with one
  `telnet(rfc2217),tcp(nodelay),127.0.0.1,PORT` accepter and `serialdev` connector per pty;
- socat: one `socat TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr,nodelay FILE:PTY,rawer` per pty,
  raw TCP (its client speaks no Telnet).

Per trial: with all listeners up (16) and no client, idle CPU and wake-ups; then clients on
eight links, paced line rate both ways on all eight at once; bulk both ways on four of them at
once; peak RSS (VmHWM summed over the set-up's processes) with the sixteen listeners and eight
links. Then a fresh set-up with one listener, idle with no client (not for socat, whose
listeners are processes of their own). The RFC 2217 links use probes.TelnetReader, the client
of bench/rfc2217.py. The run re-executes itself in a network namespace of its own.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import probes  # noqa: E402
import report  # noqa: E402
import servers  # noqa: E402

REPO = servers.REPO

TTYHUB, SER2NET, SER2NET_1K, SOCAT = "ttyhub", "ser2net", "ser2net-1k", "socat"
NAMES = [TTYHUB, SER2NET, SER2NET_1K, SOCAT]
SER2NETS = [SER2NET, SER2NET_1K]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- the set-ups ---------------------------------------------------------------------------

class Setup:
    """One set-up serving `count` ptys, one listener each, from its processes."""
    name = "?"
    telnet = True
    base_port = 0
    start_timeout = 10.0

    def __init__(self, workdir, count):
        self.workdir = workdir
        self.count = count
        self.ptys = []
        self.procs = []
        self.log_path = os.path.join(workdir, "%s.log" % self.name)

    def ports(self):
        return [self.base_port + i for i in range(self.count)]

    def commands(self):
        """[(argv, env)] of the processes to start."""
        raise NotImplementedError

    def prepare(self):
        pass

    def pids(self):
        return [p.pid for p in self.procs]

    def start(self):
        """Starts the processes; returns once every port has its listener, held by them."""
        for _ in range(self.count):
            self.ptys.append(probes.DevicePty())
        self.prepare()
        log_f = open(self.log_path, "ab")
        t0 = time.monotonic()
        try:
            for argv, env in self.commands():
                self.procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log_f,
                                                   stderr=subprocess.STDOUT, env=env,
                                                   cwd=self.workdir, start_new_session=True))
        finally:
            log_f.close()
        want = set(self.ports())
        while True:
            ended = [p for p in self.procs if p.poll() is not None]
            if ended:
                raise probes.BenchError("%s ended with status %s before serving; log: %s"
                                        % (self.name, ended[0].returncode, self.log_tail()))
            missing = want - probes.listening_ports(self.pids())
            if not missing:
                self.start_s = time.monotonic() - t0
                return
            if time.monotonic() - t0 > self.start_timeout:
                raise probes.BenchError("%s: no listener on TCP port(s) %s within %s s; log: %s"
                                        % (self.name, ",".join(map(str, sorted(missing))),
                                           self.start_timeout, self.log_tail()))
            time.sleep(0.02)

    def connect(self, i, timeout=5.0):
        """A client on port i's listener, through its opening: bytes proven both ways."""
        sock = probes.connect(self.ports()[i], timeout)
        pty = self.ptys[i]
        try:
            if self.telnet:
                reader = probes.open_link(sock, pty, timeout)
            else:
                probes.probe_relay(sock, pty, timeout)
                reader = probes.RawReader(sock.fileno())
        except BaseException:
            sock.close()
            raise
        return probes.Link(sock, pty, self.telnet, reader)

    def stop(self):
        statuses = []
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
            statuses.append(p.returncode)
        self.procs = []
        for pty in self.ptys:
            pty.close()
        self.ptys = []
        return statuses

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-600:].decode("latin-1")
        except OSError:
            return ""


class TtyhubPorts(Setup):
    name = TTYHUB
    base_port = 2217

    def __init__(self, workdir, count, exe):
        super().__init__(workdir, count)
        self.exe = exe
        self.ports_dir = os.path.join(workdir, "ports")

    def prepare(self):
        shutil.rmtree(self.ports_dir, ignore_errors=True)
        os.makedirs(self.ports_dir)
        for i, pty in enumerate(self.ptys):
            os.symlink(pty.path, os.path.join(self.ports_dir, "com%d" % (i + 1)))

    def commands(self):
        argv = [self.exe, "-d"]
        for i, port in enumerate(self.ports()):
            argv += ["--rfc2217", "COM%d:%d" % (i + 1, port)]
        env = dict(os.environ, TTYHUB_PORTS=self.ports_dir)  # no COM port but our links
        return [(argv, env)]


class Ser2netPorts(Setup):
    """ser2net in the foreground, one configuration file, one accepter per pty."""
    name = SER2NET
    base_port = 19700
    options = {}

    def prepare(self):
        lines = ["%YAML 1.1", "---"]
        for i, (pty, port) in enumerate(zip(self.ptys, self.ports())):
            lines += ["connection: &port%d" % (i + 1),
                      "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%d" % port,
                      "  connector: serialdev,%s,115200n81,local" % pty.path,
                      "  options:", "    kickolduser: true"]
            lines += ["    %s: %s" % kv for kv in self.options.items()]
        self.config = os.path.join(self.workdir, "%s-%d.yaml" % (self.name, self.count))
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def commands(self):
        # -u: no UUCP lock files in /run/lock for the bench's ptys.
        exe = shutil.which("ser2net") or "/usr/sbin/ser2net"
        return [([exe, "-n", "-d", "-u", "-c", self.config], dict(os.environ))]


class Ser2net1kPorts(Ser2netPorts):
    name = SER2NET_1K
    base_port = 19740
    options = {"dev-to-net-bufsize": 1024, "net-to-dev-bufsize": 1024, "chardelay": "false"}


class SocatPorts(Setup):
    """One socat per pty, raw TCP, as bench/run.py's socat."""
    name = SOCAT
    telnet = False
    base_port = 19780

    def commands(self):
        return [(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,nodelay" % port,
                  "FILE:%s,rawer" % pty.path], dict(os.environ))
                for pty, port in zip(self.ptys, self.ports())]


# ---- data ----------------------------------------------------------------------------------

class Data:
    """Each link's own bytes (a link that crossed over to another pty would be caught)."""

    def __init__(self, cfg):
        rng = random.Random(cfg.seed)
        size = int(cfg.size_mib * 1048576)
        self.bulk = []
        for _ in range(cfg.bulk_links):
            pair = []
            for _ in range(2):
                b = rng.randbytes(size)
                pair.append((b, zlib.crc32(b), probes.encode(b)))
            self.bulk.append(tuple(pair))
        n = int(cfg.line_rate / 10 * cfg.line_seconds) // 16 * 16
        self.line = [(rng.randbytes(n), rng.randbytes(n)) for _ in range(cfg.links)]


# ---- one trial -------------------------------------------------------------------------------

def run_trial(make, name, rep, cfg, data):
    res = {"server": name, "rep": rep, "started": time.time(), "loadavg_start": os.getloadavg()}
    busy0 = probes.cpu_times()
    setup = make(name, cfg.listeners)
    links = []
    try:
        setup.start()
        res["start_s"] = setup.start_s
        pids = setup.pids()
        res["processes"] = len(pids)
        time.sleep(cfg.settle)
        res["idle_many"] = probes.idle_activity(pids, cfg.idle_seconds)
        res["vm_hwm_listeners_kib"] = probes.vm_hwm_sum_kib(pids)
        for i in range(cfg.links):
            links.append(setup.connect(i))
        time.sleep(0.3)
        r = probes.multi_line_rate(links, pids, data.line, cfg.line_rate / 10)
        if "error" in r:
            raise probes.BenchError("line rate on %d links: %s" % (cfg.links, r["error"]))
        for link in links:
            probes.quiet_check(link.reader, link.pty)
        res["line"] = r
        res["bulk"] = []
        for _ in range(cfg.bulk_reps):
            b = probes.multi_transfer(links[:cfg.bulk_links], pids, data.bulk,
                                      cfg.transfer_timeout)
            if "error" in b:
                raise probes.BenchError("bulk on %d links: %s" % (cfg.bulk_links, b["error"]))
            for link in links[:cfg.bulk_links]:
                probes.quiet_check(link.reader, link.pty)
            res["bulk"].append(b)
        res["threads"] = len(probes.task_switches(pids))
        res["vm_hwm_kib"] = probes.vm_hwm_sum_kib(pids)
    except (probes.BenchError, OSError) as e:
        res["error"] = "%s: %s" % (type(e).__name__, e)
        res["log"] = setup.log_tail()
    finally:
        for link in links:
            link.sock.close()
        res["exit_status"] = setup.stop()
    if "error" not in res and name != SOCAT:
        one = make(name, 1)
        try:
            one.start()
            time.sleep(cfg.settle)
            res["idle_one"] = probes.idle_activity(one.pids(), cfg.idle_seconds)
        except (probes.BenchError, OSError) as e:
            res["error"] = "one listener: %s: %s" % (type(e).__name__, e)
            res["log"] = one.log_tail()
        finally:
            one.stop()
    if "error" not in res:
        bulk = res["bulk"]
        res.update({
            "idle_many_cpu_ms_s": res["idle_many"]["cpu_ms_per_s"],
            "idle_many_switches_s": res["idle_many"]["switches_per_s"],
            "idle_one_cpu_ms_s": res.get("idle_one", {}).get("cpu_ms_per_s"),
            "idle_one_switches_s": res.get("idle_one", {}).get("switches_per_s"),
            "line_cpu_ms_s": res["line"]["cpu_ms_per_s"],
            "line_switches_s": res["line"]["switches_per_s"],
            "line_pieces_s": res["line"]["client_pieces_per_s"],
            "bulk_mib_s": statistics.median(b["mib_s"] for b in bulk),
            "bulk_cpu_ms_per_mib": statistics.median(b["cpu_ms_per_mib"] for b in bulk)})
    busy1 = probes.cpu_times()
    res["machine_busy_cpus"] = (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]) * os.cpu_count()
    res["loadavg_end"] = os.getloadavg()
    res["seconds"] = time.time() - res["started"]
    return res


# ---- the table -------------------------------------------------------------------------------

def rows(cfg):
    line = "line %d on %d ports both ways" % (cfg.line_rate, cfg.links)
    bulk = "bulk on %d ports both ways" % cfg.bulk_links
    return [
        ("%s: CPU, ms/s (all processes)" % line, "line_cpu_ms_s", "%.1f"),
        ("%s: wake-ups/s (all threads)" % line, "line_switches_s", "%.0f"),
        ("%s: pieces to the clients/s" % line, "line_pieces_s", "%.0f"),
        ("%s: MiB/s (sum)" % bulk, "bulk_mib_s", "%.1f"),
        ("%s: CPU per MiB, ms" % bulk, "bulk_cpu_ms_per_mib", "%.2f"),
        ("idle, %d listeners, no client: CPU, ms/s" % cfg.listeners, "idle_many_cpu_ms_s",
         "%.3f"),
        ("idle, %d listeners, no client: wake-ups/s" % cfg.listeners, "idle_many_switches_s",
         "%.1f"),
        ("idle, 1 listener, no client: CPU, ms/s", "idle_one_cpu_ms_s", "%.3f"),
        ("idle, 1 listener, no client: wake-ups/s", "idle_one_switches_s", "%.1f"),
        ("peak RSS, %d listeners, no client (sum of VmHWM), KiB" % cfg.listeners,
         "vm_hwm_listeners_kib", "%.0f"),
        ("peak RSS, %d listeners, %d links (sum of VmHWM), KiB" % (cfg.listeners, cfg.links),
         "vm_hwm_kib", "%.0f"),
        ("processes / threads", "threads", "%.0f"),
    ]


def summarise(trials, names, cfg):
    out = {}
    for name in names:
        mine = [t for t in trials if t["server"] == name]
        ok = [t for t in mine if "error" not in t]
        s = {"trials": len(mine), "errors": [t["error"] for t in mine if "error" in t]}
        s["failed"] = len(s["errors"])
        for _, key, _ in rows(cfg):
            vals = [t[key] for t in ok if t.get(key) is not None]
            s[key] = statistics.median(vals) if vals else None
            s[key + "_range"] = [min(vals), max(vals)] if vals else None
        s["processes"] = ok[0]["processes"] if ok else None
        delays = [x for t in ok for x in t["line"]["s2t_delay_ms"]]
        s["line_s2t_p50"] = report.percentile(delays, 50)
        s["line_s2t_p99"] = report.percentile(delays, 99)
        s["line_late_pieces"] = sum(t["line"]["late_pieces"] for t in ok)
        out[name] = s
    return out


def cell(s, key, fmt):
    v, r = s.get(key), s.get(key + "_range")
    if v is None:
        return "-"
    if key == "threads":
        return "%d / %d" % (s["processes"], v)
    return "%s [%s-%s]" % (fmt % v, fmt % r[0], fmt % r[1])


def table(meta, summary, names, cfg):
    lines = ["", "ttyhub multi-port bench, %s, nproc %s, %s; git %s" % (
        meta["date"], meta["machine"]["nproc"], meta["machine"]["cpu"], meta["git"]),
        "%d repetition(s); %d listeners, line rate on %d links, bulk %s MiB each way per link on "
        "%d links (%d transfer(s) per trial); median [min-max] over repetitions"
        % (cfg.reps, cfg.listeners, cfg.links, cfg.size_mib, cfg.bulk_links, cfg.bulk_reps),
        probes.load_line(meta), ""]
    tab = [["metric"] + names]
    for label, key, fmt in rows(cfg):
        tab.append([label] + [cell(summary[n], key, fmt) for n in names])
    line = "line %d on %d ports" % (cfg.line_rate, cfg.links)
    for p in (50, 99):
        tab.append(["%s: serial->TCP delay p%d, ms" % (line, p)] +
                   ["-" if summary[n]["line_s2t_p%d" % p] is None else
                    "%.2f" % summary[n]["line_s2t_p%d" % p] for n in names])
    tab.append(["%s: pieces sent late (all trials)" % line] +
               ["%d" % summary[n]["line_late_pieces"] for n in names])
    tab.append(["failed trials"] + ["%d/%d" % (summary[n]["failed"], summary[n]["trials"])
                                    for n in names])
    widths = [max(len(r[i]) for r in tab) for i in range(len(tab[0]))]
    for i, r in enumerate(tab):
        lines.append("  ".join(c.ljust(widths[j]) if j == 0 else c.rjust(widths[j])
                               for j, c in enumerate(r)))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines += ["", "ttyhub's multi-port targets:"] + targets(summary, cfg)
    for n in names:
        for e in summary[n]["errors"]:
            lines.append("FAILED %s: %s" % (n, e))
    lines += ["", "notes: CPU is the run time of every thread of the set-up's processes "
              "(schedstat), wake-ups",
              "their voluntary and involuntary context switches; socat is one process per port. "
              "Bulk counts",
              "device bytes (the RFC 2217 wire carries 0xFF twice). ser2net listens with "
              "tcp(nodelay), as ttyhub's",
              "sockets are."]
    return "\n".join(lines)


def judge(label, mine, ref, lower_wins, factor=1.0):
    """ttyhub's median against a reference median (times factor), a tie meeting it. Missed on
    the medians but met by ttyhub's best repetition against the reference's worst: "~", a gap
    within the run's spread, to be judged on a longer run."""
    if mine is None or ref is None or mine[0] is None or ref[0] is None:
        return "  ?     %s" % label
    v, lim = mine[0], factor * ref[0]

    def met(a, b):
        return a <= b if lower_wins else a >= b

    mark = "ok"
    if not met(v, lim):
        mark = "MISS"
        best = mine[1][0 if lower_wins else 1]
        worst = factor * ref[1][1 if lower_wins else 0]
        if met(best, worst):
            mark = "~"
    return "  %-5s %s: %.3f vs %.3f" % (mark, label, v, lim)


def targets(summary, cfg):
    t = summary.get(TTYHUB)
    if t is None:
        return ["  ?     ttyhub did not run"]

    def fig(s, key):
        if s is None or s.get(key) is None:
            return None
        return (s[key], s[key + "_range"])

    def best(names, key, lower_wins):
        ran = [summary[n] for n in names if n in summary and summary[n].get(key) is not None]
        if not ran:
            return None
        return fig((min if lower_wins else max)(ran, key=lambda s: s[key]), key)

    peers = [n for n in NAMES if n != TTYHUB]
    out = []
    for key, what in (("line_cpu_ms_s", "CPU ms/s"), ("line_switches_s", "wake-ups/s")):
        out.append(judge("line %d on %d ports: %s lowest of all set-ups" % (
            cfg.line_rate, cfg.links, what), fig(t, key), best(peers, key, True), True))
    out.append(judge("bulk on %d ports: MiB/s >= ser2net's (the better set-up)"
                     % cfg.bulk_links, fig(t, "bulk_mib_s"), best(SER2NETS, "bulk_mib_s", False),
                     False))
    out.append(judge("bulk on %d ports: CPU per MiB <= ser2net's (the better set-up)"
                     % cfg.bulk_links, fig(t, "bulk_cpu_ms_per_mib"),
                     best(SER2NETS, "bulk_cpu_ms_per_mib", True), True))
    out.append(judge("idle, no client: wake-ups/s with %d listeners <= with 1" % cfg.listeners,
                     fig(t, "idle_many_switches_s"), fig(t, "idle_one_switches_s"), True))
    out.append(judge("peak RSS <= half of ser2net's (the smaller set-up), KiB",
                     fig(t, "vm_hwm_kib"), best(SER2NETS, "vm_hwm_kib", True), True, 0.5))
    return out


# ---- the run -----------------------------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="2 repetitions, 2 MiB per link, 3 s line rate, 2 s idle")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--size-mib", type=float, help="bulk bytes each way per link")
    ap.add_argument("--bulk-reps", type=int, help="bulk transfers per trial")
    ap.add_argument("--line-seconds", type=float)
    ap.add_argument("--idle-seconds", type=float)
    ap.add_argument("--line-rate", type=int, default=115200, help="bit/s (8N1)")
    ap.add_argument("--listeners", type=int, default=16)
    ap.add_argument("--links", type=int, default=8, help="links at line rate")
    ap.add_argument("--bulk-links", type=int, default=4)
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds between the listeners' start and the idle figures")
    ap.add_argument("--servers", default=",".join(NAMES))
    ap.add_argument("--ttyhub", default=os.path.join(REPO, "build", "ttyhub"))
    ap.add_argument("--json", metavar="FILE")
    ap.add_argument("--seed", type=int, default=2218)
    a = ap.parse_args(argv)
    probes.fill_defaults(a, (("reps", 2, 5), ("size_mib", 2, 16), ("bulk_reps", 1, 2),
                             ("line_seconds", 3.0, 10.0), ("idle_seconds", 2.0, 5.0)))
    if not 1 <= a.bulk_links <= a.links <= a.listeners <= 16:
        ap.error("wanted: 1 <= --bulk-links <= --links <= --listeners <= 16")
    a.transfer_timeout = 60 + a.size_mib * a.bulk_links * 6
    a.servers = probes.server_names(ap, a.servers, NAMES)
    return a


def main(argv):
    probes.in_private_net(os.path.abspath(__file__), argv)
    cfg = parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="ttyhub-bench-ports-")
    try:
        servers.ensure_peers(cfg.servers, log)
        exe = os.path.join(workdir, "ttyhub")
        shutil.copy2(cfg.ttyhub, exe)

        def make(name, count):
            if name == TTYHUB:
                return TtyhubPorts(workdir, count, exe)
            return {SER2NET: Ser2netPorts, SER2NET_1K: Ser2net1kPorts,
                    SOCAT: SocatPorts}[name](workdir, count)

        meta = probes.run_facts(REPO, cfg, {
            "ser2net": probes.tool_version([shutil.which("ser2net") or "/usr/sbin/ser2net", "-v"]),
            "socat": probes.tool_version(["socat", "-V"])})
        meta["ttyhub_sha256"] = probes.sha256(exe)
        log("generating test data: %s MiB each way on %d links, %s s of line rate on %d"
            % (cfg.size_mib, cfg.bulk_links, cfg.line_seconds, cfg.links))
        data = Data(cfg)
        t_run = time.monotonic()
        trials = probes.repetitions(
            cfg.servers, cfg.reps, lambda name, rep: run_trial(make, name, rep, cfg, data), log,
            lambda res: "%.1f s: line %.1f ms/s %.0f wake-ups/s; bulk %.1f MiB/s %.2f ms/MiB; "
            "idle %.1f wake-ups/s; RSS %d KiB; machine %.1f CPUs busy"
            % (res["seconds"], res["line_cpu_ms_s"], res["line_switches_s"], res["bulk_mib_s"],
               res["bulk_cpu_ms_per_mib"], res["idle_many_switches_s"], res["vm_hwm_kib"],
               res["machine_busy_cpus"]))
        meta["run_seconds"] = round(time.monotonic() - t_run, 1)
        meta["load"] = probes.run_load(trials)
        summary = summarise(trials, cfg.servers, cfg)
        return probes.run_end(table(meta, summary, cfg.servers, cfg), meta, summary, trials,
                              cfg.json, log)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
