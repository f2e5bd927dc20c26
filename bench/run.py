#!/usr/bin/python3
"""ttyhub against socat and ser2net, side by side, on a pty as the serial device and loopback TCP.

    python3 bench/run.py                 # full run: 64 MiB each way, 5 repetitions
    python3 bench/run.py --quick         # CI-size run
    python3 bench/run.py --json out.json # raw figures as JSON as well
    python3 bench/run.py --wine          # ttyhub.exe under wine too, for information
    python3 bench/run.py --rfc2217 ...   # the RFC 2217 rows (bench/rfc2217.py)
    python3 bench/run.py --ports ...     # many ports from one process (bench/ports.py)

Every server gets a fresh process (and a fresh pty) per trial; the trials of the servers
interleave, and the order rotates with each repetition. The run holds the lock of TCP port 9600
(/tmp/ttyhub-port9600.lock) from start to end and ends only processes it started.
"""

import argparse
import fcntl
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
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402  (the port lock rules the tests follow too)
LOCK_PATH = "/tmp/ttyhub-port9600.lock"
PEERS = ["socat", "ser2net", "ser2net-1k", "ser2net-1k-nagle"]
FLOOR = report.FLOOR


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- the port 9600 lock -----------------------------------------------------------------

def hold_port_lock(wait):
    """Holds the lock for the whole run, unless `flock LOCK bench/run.py` already does, or
    tests/private-net.sh gave this run a network namespace (and so a port 9600) of its own."""
    if os.environ.get("TTYHUB_E2E_PRIVATE_NET") == "1":
        return None
    fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except BlockingIOError:
        if harness.lock_held_by_ancestor(LOCK_PATH):
            os.close(fd)
            return None
    log("waiting for %s ..." % LOCK_PATH)

    def expired(signum, frame):
        raise TimeoutError

    # A blocking wait queues us with the other waiters (flock(1) users); the alarm bounds it.
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(max(1, int(wait)))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd
    except TimeoutError:
        os.close(fd)
        raise SystemExit("%s stayed locked for %s s" % (LOCK_PATH, wait))
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


# ---- one trial ----------------------------------------------------------------------------

class Data:
    """The pseudo-random streams of the run, one per direction, with their CRC-32."""

    def __init__(self, size, seed):
        rng = random.Random(seed)
        self.t2s = rng.randbytes(size)
        self.s2t = rng.randbytes(size)
        self.t2s_crc = zlib.crc32(self.t2s)
        self.s2t_crc = zlib.crc32(self.s2t)
        self.flood_block = rng.randbytes(256 * 1024)
        self.line = {}


def line_data(data, rate_bits, seconds, seed):
    """The streams of one line rate (8N1: 10 bits a byte), made once per run."""
    if rate_bits not in data.line:
        rng = random.Random(seed + rate_bits)
        size = int(rate_bits / 10 * seconds) // 16 * 16
        data.line[rate_bits] = (rng.randbytes(size), rng.randbytes(size))
    return data.line[rate_bits]


def check_quiet(sock, pty):
    """Nothing may follow a checked transfer: extra bytes would be duplicates."""
    extra = probes.drain(pty.master, 0.05, 1.0) + probes.drain(sock.fileno(), 0.05, 1.0)
    if extra:
        raise probes.BenchError("%d bytes arrived after a complete transfer" % extra)


def measure_relay(srv, sock, pty, cfg, data, res):
    pids = srv.cpu_pids()
    plans = [("t2s", dict(t2s=(data.t2s, data.t2s_crc))),
             ("s2t", dict(s2t=(data.s2t, data.s2t_crc))),
             ("both", dict(t2s=(data.t2s, data.t2s_crc), s2t=(data.s2t, data.s2t_crc)))]
    # Each kind bulk_reps times: its figures' spread over enough transfers is what the bulk
    # targets against socat are judged by (report.py). The trial's figure is their median.
    for _ in range(cfg.bulk_reps):
        for key, kw in plans:
            r = probes.transfer(sock, pty, pids, timeout=cfg.transfer_timeout, **kw)
            if "error" in r:
                raise probes.BenchError("transfer %s: %s" % (key, r["error"]))
            check_quiet(sock, pty)
            mib = r[key]["bytes"] / 1048576
            res.setdefault("throughput_%s_samples" % key, []).append(r[key]["mib_s"])
            res.setdefault("cpu_ms_per_mib_%s_samples" % key, []).append(r["cpu_s"] * 1000 / mib)
            res.setdefault("raw_" + key, []).append(r)
    for key, _ in plans:
        for k in ("throughput_" + key, "cpu_ms_per_mib_" + key):
            res[k] = statistics.median(res[k + "_samples"])
    time.sleep(0.3)
    res["idle_relay"] = probes.idle_cpu(srv.cpu_pids(), cfg.idle_seconds)
    res["idle_relay_ms_s"] = res["idle_relay"]["ms_per_s"]
    for size in (1, 64):
        res["echo_%d" % size] = probes.echo_round_trips(sock, pty, size, cfg.latency_count,
                                                        period=cfg.echo_period)


def measure_line_rate(srv, sock, pty, cfg, data, res):
    """Both directions at once at each serial line rate, 16 bytes a piece each way."""
    for rate_bits in cfg.line_rates:
        t2s, s2t = line_data(data, rate_bits, cfg.line_seconds, cfg.seed)
        r = probes.line_rate(sock, pty, srv.cpu_pids(), t2s, s2t, rate_bits / 10)
        if "error" in r:
            raise probes.BenchError("line rate %d: %s" % (rate_bits, r["error"]))
        check_quiet(sock, pty)
        key = "line_%d" % rate_bits
        res[key] = r
        res[key + "_cpu_ms_s"] = r["cpu_ms_per_s"]
        res[key + "_switches_s"] = r["switches_per_s"]
        res[key + "_pieces_s"] = r["client_pieces_per_s"]


def measure_takeover(srv, sock, pty, cfg, data, res):
    """A newcomer connects while the current client relays at full speed both ways. Returns the
    last newcomer's socket (for ttyhub still in its console)."""
    times = []
    current = sock
    for i in range(cfg.takeovers):
        flood = probes.Flood(current, pty, data.flood_block)
        try:
            time.sleep(cfg.flood_warmup)
            t0 = probes.now_ns()
            newcomer = probes.connect(srv.port)
            srv.newcomer_served(newcomer)
            t1 = probes.now_ns()
        finally:
            flood.stop()
        current.close()
        times.append((t1 - t0) / 1e6)
        res["takeover_ms"] = times
        if i == cfg.takeovers - 1 and srv.has_console:
            return newcomer
        if srv.has_console:
            srv.open_relay(newcomer)
        probes.probe_relay(newcomer, pty, 10.0)
        current = newcomer
    return current


def measure_console(srv, sock, pty, cfg, res):
    """ttyhub's console: idle CPU with a client at the prompt, the reply to "status" (from its CR
    to the prompt of the screen), and connect to the first complete screen."""
    fd = sock.fileno()
    time.sleep(0.3)
    res["idle_console"] = probes.idle_cpu(srv.cpu_pids(), cfg.idle_seconds)
    res["idle_console_ms_s"] = res["idle_console"]["ms_per_s"]
    replies = []
    for i in range(cfg.console_count + 5):
        probes.write_all(fd, b"status", 5.0)
        echo = probes.read_exact(fd, 6, 5.0)
        if echo != b"status":
            raise probes.BenchError("echo %r" % echo)
        t0 = probes.now_ns()
        probes.write_all(fd, b"\r", 5.0)
        screen, rest, t1 = probes.read_until(fd, servers.PROMPT, 5.0)
        if rest or not screen.startswith(servers.TITLE + b"status:"):
            raise probes.BenchError("status screen %r" % screen[:200])
        if i >= 5:
            replies.append((t1 - t0) / 1e6)
    res["console_reply_ms"] = replies
    sock.close()
    time.sleep(0.2)
    connects = []
    for i in range(cfg.connect_count + 3):
        t0 = probes.now_ns()
        s = probes.connect(srv.port)
        try:
            t1 = srv.read_first_screen(s)
        finally:
            s.close()
        if i >= 3:
            connects.append((t1 - t0) / 1e6)
        time.sleep(0.03)
    res["connect_screen_ms"] = connects


def run_trial(make, name, rep, cfg, data):
    res = {"server": name, "rep": rep, "started": time.time()}
    with probes.RelayTrial(make, name, res) as t:
        t.start()
        srv, pty = t.srv, t.pty
        res["start_s"] = srv.start_s
        measure_relay(srv, t.sock, pty, cfg, data, res)
        measure_line_rate(srv, t.sock, pty, cfg, data, res)
        if srv.has_takeover and cfg.takeovers > 0:
            t.sock = measure_takeover(srv, t.sock, pty, cfg, data, res)
        elif srv.has_console:
            # No takeovers timed: a newcomer still takes the relaying client's place, to sit
            # in the console.
            newcomer = probes.connect(srv.port)
            srv.read_first_screen(newcomer)
            t.sock.close()
            t.sock = newcomer
        if srv.has_console:
            measure_console(srv, t.sock, pty, cfg, res)
            t.sock = None  # closed by the console's measurement
        res["vm_hwm_kib"] = probes.vm_hwm_kib(srv.rss_pid())
    res["seconds"] = time.time() - res["started"]
    return res


# ---- the run ------------------------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="CI-size run (4 MiB, 2 repetitions, 4 bulk transfers of each kind each)")
    ap.add_argument("--reps", type=int, help="repetitions (default 5, quick 2)")
    ap.add_argument("--size-mib", type=float, help="MiB each way per transfer (default 64, quick 4)")
    ap.add_argument("--bulk-reps", type=int,
                    help="bulk transfers of each kind per trial (default: enough for %d of each "
                         "over the repetitions: 2, quick 4)" % report.LEVEL_SAMPLES)
    ap.add_argument("--latency-count", type=int, help="echo round trips per size (default 200)")
    ap.add_argument("--console-count", type=int, help="status replies timed (default 300)")
    ap.add_argument("--connect-count", type=int, help="connects timed (default 100)")
    ap.add_argument("--takeovers", type=int, help="takeovers per trial (default 5)")
    ap.add_argument("--idle-seconds", type=float, help="idle CPU window (default 4 s)")
    ap.add_argument("--echo-period", type=float, default=25.0,
                    help="ms from one echo round trip's start to the next (0: back to back)")
    ap.add_argument("--line-rates", default="115200,921600",
                    help="comma-separated line rates in bit/s for the paced scenario ('' for none)")
    ap.add_argument("--line-seconds", type=float, default=10.0,
                    help="seconds of paced traffic per line rate and trial (default 10)")
    ap.add_argument("--servers", default=",".join(["ttyhub"] + PEERS + [FLOOR]),
                    help="comma-separated: ttyhub,socat,ser2net,ser2net-1k,ser2net-1k-nagle,floor-1k")
    ap.add_argument("--ttyhub", default=os.path.join(REPO, "build", "ttyhub"),
                    help="native binary (default build/ttyhub)")
    ap.add_argument("--baseline", metavar="PATH",
                    help="also an earlier native build, as the row ttyhub-base (before and after "
                         "side by side in one run)")
    ap.add_argument("--wine", action="store_true", help="also ttyhub.exe under wine (information)")
    ap.add_argument("--wine-baseline", metavar="EXE",
                    help="with --wine: also an earlier ttyhub.exe, as the row ttyhub-wine-base")
    ap.add_argument("--wine-exe", default=os.path.join(REPO, "build-win", "ttyhub.exe"))
    ap.add_argument("--wine-prefix", help="a wine prefix directory to create or reuse")
    ap.add_argument("--json", metavar="FILE", help="write the raw figures as JSON")
    ap.add_argument("--seed", type=int, default=9600)
    ap.add_argument("--lock-wait", type=float, default=900.0)
    a = ap.parse_args(argv)
    q = a.quick
    defaults = dict(reps=(2, 5), size_mib=(4, 64), latency_count=(60, 200), console_count=(60, 300),
                    connect_count=(30, 100), takeovers=(2, 5), idle_seconds=(2.0, 4.0))
    for k, (quick, full) in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, quick if q else full)
    if a.bulk_reps is None:
        a.bulk_reps = -(-report.LEVEL_SAMPLES // a.reps)
    a.flood_warmup = 0.3 if q else 0.5
    a.transfer_timeout = 60 + a.size_mib * 6
    a.echo_period /= 1000.0
    a.line_rates = [int(r) for r in a.line_rates.split(",") if r.strip()]
    a.servers = probes.server_names(ap, a.servers, ["ttyhub", "ttyhub-base", FLOOR] + PEERS)
    if a.baseline and "ttyhub-base" not in a.servers:
        a.servers.insert(a.servers.index("ttyhub") + 1 if "ttyhub" in a.servers else 0, "ttyhub-base")
    if a.wine and "ttyhub-wine" not in a.servers:
        a.servers.append("ttyhub-wine")
    if a.wine and a.wine_baseline and "ttyhub-wine-base" not in a.servers:
        a.servers.append("ttyhub-wine-base")
    return a


def main(argv):
    if argv[:1] == ["--rfc2217"]:  # the RFC 2217 rows: bench/rfc2217.py
        import rfc2217
        return rfc2217.main(argv[1:])
    if argv[:1] == ["--ports"]:  # many ports from one process: bench/ports.py
        import ports
        return ports.main(argv[1:])
    cfg = parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="ttyhub-bench-")
    wine = None
    lock_fd = hold_port_lock(cfg.lock_wait)
    try:
        servers.ensure_peers(cfg.servers, log)
        if "ttyhub" in cfg.servers and not os.path.isfile(cfg.ttyhub):
            log("building %s" % cfg.ttyhub)
            subprocess.run(["cmake", "--build", os.path.join(REPO, "build"), "-j"], check=True,
                           timeout=900)
        # A snapshot of the binary: others may rebuild it while the bench runs.
        exe = os.path.join(workdir, "ttyhub")
        if "ttyhub" in cfg.servers:
            shutil.copy2(cfg.ttyhub, exe)
        base_exe = os.path.join(workdir, "ttyhub-base")
        if "ttyhub-base" in cfg.servers:
            shutil.copy2(cfg.baseline, base_exe)
        floor_exe = os.path.join(workdir, "floor_relay")
        if FLOOR in cfg.servers:
            r = subprocess.run(["cc", "-O2", "-pthread", "-o", floor_exe,
                                os.path.join(HERE, "floor_relay.c")], capture_output=True,
                               timeout=120)
            if r.returncode != 0:
                log("no %s: cc failed: %s" % (FLOOR, r.stderr.decode()[-300:]))
                cfg.servers.remove(FLOOR)
        if "ttyhub-wine" in cfg.servers:
            import wineprefix
            prefix_dir = cfg.wine_prefix or os.path.join(workdir, "wine", "prefix")
            wine = wineprefix.WinePrefix(prefix_dir, os.path.join(os.path.dirname(prefix_dir),
                                                                  "ports"))
            log("preparing wine prefix %s" % prefix_dir)
            wine.ensure()
            wine.start()
            wine_exe = os.path.join(workdir, "ttyhub.exe")
            shutil.copy2(cfg.wine_exe, wine_exe)
            wine_base_exe = os.path.join(workdir, "ttyhub-base.exe")
            if "ttyhub-wine-base" in cfg.servers:
                shutil.copy2(cfg.wine_baseline, wine_base_exe)

        def make(name):
            if name == "ttyhub":
                return servers.Ttyhub(workdir, exe)
            if name == "ttyhub-base":
                return servers.Ttyhub(workdir, base_exe, name)
            if name == "ttyhub-wine":
                return servers.TtyhubWine(workdir, wine_exe, wine)
            if name == "ttyhub-wine-base":
                return servers.TtyhubWine(workdir, wine_base_exe, wine, name)
            if name == FLOOR:
                return servers.Floor(workdir, floor_exe)
            return servers.PEER_CLASSES[name](workdir)

        meta = probes.run_facts(REPO, cfg, {
            "socat": probes.tool_version(["socat", "-V"]),
            "ser2net": probes.tool_version([shutil.which("ser2net") or "/usr/sbin/ser2net", "-v"])})
        if "ttyhub" in cfg.servers:
            meta["ttyhub_sha256"] = probes.sha256(exe)
        size = int(cfg.size_mib * 1048576)
        log("generating %d MiB of test data each way" % (size >> 20))
        data = Data(size, cfg.seed)
        t_run = time.monotonic()
        trials = probes.repetitions(
            cfg.servers, cfg.reps, lambda name, rep: run_trial(make, name, rep, cfg, data), log,
            lambda res: "%.1f s: t2s %.1f, s2t %.1f, both %.1f MiB/s"
            % (res["seconds"], res["throughput_t2s"], res["throughput_s2t"],
               res["throughput_both"]))
        meta["run_seconds"] = round(time.monotonic() - t_run, 1)
        summary = report.summarise(trials, cfg.servers)
        return probes.run_end(report.table(meta, summary, cfg.servers), meta, summary, trials,
                              cfg.json, log)
    finally:
        if wine is not None:
            wine.stop()
        if lock_fd is not None:
            os.close(lock_fd)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
