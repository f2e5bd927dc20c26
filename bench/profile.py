#!/usr/bin/python3
"""Where ttyhub's time goes: system calls per MiB (strace -c) and CPU samples (perf) for each
phase of the relay, on the same pty and loopback set-up as bench/run.py (--server profiles a
peer the same way, for comparison).

    python3 bench/profile.py                       # strace and perf, 16 MiB per phase
    python3 bench/profile.py --tool strace --size-mib 8
    python3 bench/profile.py --phases idle --idle-seconds 10
    python3 bench/profile.py --tool strace --phases line115200,line921600   # paced both ways

For each phase (t2s, s2t, both, idle) a fresh ttyhub enters the relay; the profiler attaches to
every thread of the process only then, so start-up and the console are not counted, and it is
stopped (SIGINT, by its PID) at the end of the phase. Traced transfers run slower; the counts
per MiB are what matter. Holds the lock of TCP port 9600 for the whole run.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import probes  # noqa: E402
import run  # noqa: E402
import servers  # noqa: E402


def attach(tool, pid, out):
    if tool == "strace":
        argv = ["strace", "-f", "-c", "-S", "calls", "-o", out, "-p", str(pid)]
    elif tool == "strace-log":
        argv = ["strace", "-f", "-tt", "-o", out, "-p", str(pid)]
    else:
        argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", os.environ.get("PERF_FREQ", "4999"), "-g", "-o", out,
                "-p", str(pid)]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, start_new_session=True)
    time.sleep(1.0)  # attached to every thread
    return p


def detach(p):
    p.send_signal(signal.SIGINT)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(5)


def strace_counts(path):
    """{syscall: calls} and the total, from a strace -c summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    return calls


def perf_top(path, lines=40):
    r = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "-g", "none",
                        "--percent-limit", "0.7", "--sort", "comm,dso,sym"],
                       capture_output=True, timeout=300)
    text = [ln for ln in r.stdout.decode(errors="replace").splitlines()
            if ln.strip() and not ln.startswith("#")]
    return "\n".join(text[:lines])


def make_server(name, workdir, exe):
    if name == "ttyhub":
        return servers.Ttyhub(workdir, exe)
    if name == run.FLOOR:
        return servers.Floor(workdir, exe)
    return servers.PEER_CLASSES[name](workdir)


def one_phase(phase, tool, cfg, workdir, exe, data):
    pty = probes.DevicePty()
    srv = make_server(cfg.server, workdir, exe)
    sock = None
    out = os.path.join(workdir, "%s-%s.out" % (phase, tool))
    try:
        srv.start(pty)
        sock = srv.connect_first()
        srv.check_served(sock)
        srv.enter_relay(sock)
        time.sleep(0.2)
        prof = attach(tool, srv.proc.pid, out)
        t0 = time.monotonic()
        if phase == "idle":
            time.sleep(cfg.idle_seconds)
            mib = 0
            r = {}
        elif phase.startswith("line"):
            # line115200, line921600: both ways paced at that bit rate, 16 bytes a piece
            rate_bits = int(phase[4:] or 115200)
            t2s, s2t = run.line_data(data, rate_bits, cfg.idle_seconds, 9600)
            r = probes.line_rate(sock, pty, [srv.proc.pid], t2s, s2t, rate_bits / 10)
            if "error" in r:
                raise probes.BenchError(r["error"])
            print("  %.1f CPU ms/s, %.0f wake-ups/s (%.0f involuntary), %.0f client pieces/s"
                  % (r["cpu_ms_per_s"], r["switches_per_s"], r["involuntary_per_s"],
                     r["client_pieces_per_s"]))
            mib = 0
        else:
            kw = {}
            if phase in ("t2s", "both"):
                kw["t2s"] = (data.t2s, data.t2s_crc)
            if phase in ("s2t", "both"):
                kw["s2t"] = (data.s2t, data.s2t_crc)
            r = probes.transfer(sock, pty, [srv.proc.pid], timeout=600, **kw)
            if "error" in r:
                raise probes.BenchError(r["error"])
            mib = sum(r[d]["bytes"] for d in ("t2s", "s2t") if d in r) / 1048576
        seconds = time.monotonic() - t0
        detach(prof)
        return out, mib, seconds, r
    finally:
        if sock is not None:
            sock.close()
        srv.stop()
        pty.close()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", choices=["strace", "perf", "both"], default="both")
    ap.add_argument("--phases", default="t2s,s2t,both,idle")
    ap.add_argument("--size-mib", type=float, default=16)
    ap.add_argument("--idle-seconds", type=float, default=5)
    ap.add_argument("--ttyhub", default=os.path.join(servers.REPO, "build", "ttyhub"))
    ap.add_argument("--server", default="ttyhub",
                    help="profile a peer instead, for comparison: socat, ser2net, ser2net-1k, "
                         "floor-1k")
    ap.add_argument("--keep", metavar="DIR", help="copy the raw profiles to DIR")
    ap.add_argument("--log-sample", action="store_true",
                    help="also print a short strace -tt excerpt of each phase")
    cfg = ap.parse_args(argv)
    tools = ["strace", "perf"] if cfg.tool == "both" else [cfg.tool]
    if cfg.log_sample:
        tools.append("strace-log")
    workdir = tempfile.mkdtemp(prefix="ttyhub-profile-")
    lock = run.hold_port_lock(900)
    try:
        exe = os.path.join(workdir, "ttyhub")
        if cfg.server == "ttyhub":
            shutil.copy2(cfg.ttyhub, exe)
        elif cfg.server == run.FLOOR:
            exe = os.path.join(workdir, "floor_relay")
            subprocess.run(["cc", "-O2", "-pthread", "-o", exe, os.path.join(HERE, "floor_relay.c")],
                           check=True, timeout=120)
        data = run.Data(int(cfg.size_mib * 1048576), 9600)
        for phase in cfg.phases.split(","):
            for tool in tools:
                out, mib, seconds, r = one_phase(phase, tool, cfg, workdir, exe, data)
                print("=== phase %s, %s: %.1f MiB in %.2f s" % (phase, tool, mib, seconds))
                if tool == "strace":
                    calls = strace_counts(out)
                    total = sum(calls.values())
                    per = ("per MiB", mib) if mib else ("per second", seconds)
                    print("  %d system calls, %.0f %s" % (total, total / per[1], per[0]))
                    for name, n in sorted(calls.items(), key=lambda kv: -kv[1])[:14]:
                        print("    %-16s %10d  %9.1f %s" % (name, n, n / per[1], per[0]))
                elif tool == "perf":
                    print(perf_top(out))
                else:
                    with open(out) as f:
                        lines = f.readlines()
                    mid = len(lines) // 2
                    print("".join(lines[mid:mid + 60]))
                if cfg.keep:
                    os.makedirs(cfg.keep, exist_ok=True)
                    shutil.copy2(out, cfg.keep)
                print(flush=True)
    finally:
        if lock is not None:
            os.close(lock)
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
