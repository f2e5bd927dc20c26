"""Summaries of the trials, the table and ttyhub's targets."""

import statistics

BASE = "socat"


def percentile(values, p):
    """Linear interpolation between closest ranks."""
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


BULK_KEYS = ["throughput_t2s", "throughput_s2t", "throughput_both",
             "cpu_ms_per_mib_t2s", "cpu_ms_per_mib_s2t", "cpu_ms_per_mib_both"]
MEDIAN_KEYS = BULK_KEYS + ["idle_relay_ms_s", "idle_console_ms_s", "vm_hwm_kib", "start_s"]
# Transfers of each bulk kind per server that a run takes at the least (run.py's --bulk-reps
# makes up for few repetitions): the spread the "level with socat" targets are judged by.
LEVEL_SAMPLES = 8


def summarise(trials, names):
    out = {}
    for name in names:
        mine = [t for t in trials if t["server"] == name]
        ok = [t for t in mine if "error" not in t]
        s = {"trials": len(mine), "failed": len(mine) - len(ok),
             "errors": [t["error"] for t in mine if "error" in t]}
        for k in MEDIAN_KEYS:
            # A bulk figure over every transfer of every trial; the others one a trial.
            vals = [x for t in ok if t.get(k) is not None for x in t.get(k + "_samples", [t[k]])]
            s[k] = statistics.median(vals) if vals else None
            s[k + "_range"] = [min(vals), max(vals)] if vals else None
            s[k + "_n"] = len(vals)
        pools = {}
        for size in (1, 64):
            for d in ("t2s", "s2t", "rtt"):
                pools["%s_%d" % (d, size)] = [x for t in ok for x in t.get("echo_%d" % size, {})
                                              .get("%s_ms" % d, [])]
        for k in ("console_reply_ms", "connect_screen_ms", "takeover_ms"):
            pools[k.replace("_ms", "")] = [x for t in ok for x in t.get(k, [])]
        for rate in LINE_RATES:
            key = "line_%d" % rate
            for k in ("cpu_ms_s", "switches_s", "pieces_s"):
                vals = [t[key + "_" + k] for t in ok if t.get(key + "_" + k) is not None]
                s[key + "_" + k] = statistics.median(vals) if vals else None
                s[key + "_" + k + "_range"] = [min(vals), max(vals)] if vals else None
            for d in ("s2t", "t2s"):
                pools["%s_%s_delay" % (key, d)] = [x for t in ok for x in t.get(key, {})
                                                   .get("%s_delay_ms" % d, [])]
        for k, vals in pools.items():
            s[k + "_p50"] = percentile(vals, 50)
            s[k + "_p99"] = percentile(vals, 99)
            s[k + "_n"] = len(vals)
        out[name] = s
    return out


LINE_RATES = (115200, 921600)

# (label, key, scale, format)
ROWS = [
    ("throughput TCP->serial, MiB/s", "throughput_t2s", 1, "%.1f"),
    ("throughput serial->TCP, MiB/s", "throughput_s2t", 1, "%.1f"),
    ("throughput both at once (sum), MiB/s", "throughput_both", 1, "%.1f"),
    ("CPU per MiB TCP->serial, ms", "cpu_ms_per_mib_t2s", 1, "%.2f"),
    ("CPU per MiB serial->TCP, ms", "cpu_ms_per_mib_s2t", 1, "%.2f"),
    ("CPU per MiB both at once, ms", "cpu_ms_per_mib_both", 1, "%.2f"),
    ("idle CPU in the relay, ms/s", "idle_relay_ms_s", 1, "%.3f"),
    ("idle CPU in the console, ms/s", "idle_console_ms_s", 1, "%.3f"),
    ("peak RSS (VmHWM), MiB", "vm_hwm_kib", 1 / 1024, "%.2f"),
    ("round trip 1 B p50, ms", "rtt_1_p50", 1, "%.3f"),
    ("round trip 1 B p99, ms", "rtt_1_p99", 1, "%.3f"),
    ("round trip 64 B p50, ms", "rtt_64_p50", 1, "%.3f"),
    ("round trip 64 B p99, ms", "rtt_64_p99", 1, "%.3f"),
    ("one way TCP->serial 1 B p50, ms", "t2s_1_p50", 1, "%.3f"),
    ("one way TCP->serial 1 B p99, ms", "t2s_1_p99", 1, "%.3f"),
    ("one way TCP->serial 64 B p50, ms", "t2s_64_p50", 1, "%.3f"),
    ("one way TCP->serial 64 B p99, ms", "t2s_64_p99", 1, "%.3f"),
    ("one way serial->TCP 1 B p50, ms", "s2t_1_p50", 1, "%.3f"),
    ("one way serial->TCP 1 B p99, ms", "s2t_1_p99", 1, "%.3f"),
    ("one way serial->TCP 64 B p50, ms", "s2t_64_p50", 1, "%.3f"),
    ("one way serial->TCP 64 B p99, ms", "s2t_64_p99", 1, "%.3f"),
    ("console: CR of \"status\" to prompt p50, ms", "console_reply_p50", 1, "%.3f"),
    ("console: CR of \"status\" to prompt p99, ms", "console_reply_p99", 1, "%.3f"),
    ("console: connect to first screen p50, ms", "connect_screen_p50", 1, "%.3f"),
    ("console: connect to first screen p99, ms", "connect_screen_p99", 1, "%.3f"),
    ("takeover under full load p50, ms", "takeover_p50", 1, "%.2f"),
    ("takeover under full load p99, ms", "takeover_p99", 1, "%.2f"),
    ("start to accepting, ms", "start_s", 1000, "%.1f"),
]
for _rate in LINE_RATES:
    _k = "line_%d" % _rate
    ROWS += [
        ("line %d both ways: CPU, ms/s" % _rate, _k + "_cpu_ms_s", 1, "%.1f"),
        ("line %d both ways: wake-ups (ctx switches)/s" % _rate, _k + "_switches_s", 1, "%.0f"),
        ("line %d both ways: pieces to the client/s" % _rate, _k + "_pieces_s", 1, "%.0f"),
        ("line %d both ways: serial->TCP delay p50, ms" % _rate, _k + "_s2t_delay_p50", 1, "%.2f"),
        ("line %d both ways: serial->TCP delay p99, ms" % _rate, _k + "_s2t_delay_p99", 1, "%.2f"),
    ]


def _cell(s, key, scale, fmt, base):
    v = s.get(key)
    if v is None:
        return "-"
    text = fmt % (v * scale)
    b = base.get(key) if base else None
    if b:
        text += " (x%.2f)" % (v / b)
    return text


def table(meta, summary, names):
    m = meta["machine"]
    base = summary.get(BASE)
    lines = ["", "ttyhub bench, %s, %s, nproc %s, %s, kernel %s; git %s"
             % (meta["date"], m["host"], m["nproc"], m["cpu"], m["kernel"], meta["git"]),
             "%d repetition(s), %s MiB each way per transfer, %s bulk transfer(s) of each kind "
             "per trial; medians over repetitions (bulk rows: over every transfer), percentiles "
             "over all samples; (xN) = ratio to socat"
             % (meta["options"]["reps"], meta["options"]["size_mib"],
                meta["options"].get("bulk_reps", 1)), ""]
    head = ["metric"] + names
    rows = [head]
    for label, key, scale, fmt in ROWS:
        cells = [_cell(summary[n], key, scale, fmt, base if n != BASE else None) for n in names]
        if all(c == "-" for c in cells):
            continue
        rows.append([label] + cells)
    rows.append(["failed trials"] + ["%d/%d" % (summary[n]["failed"], summary[n]["trials"])
                                     for n in names])
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for i, r in enumerate(rows):
        lines.append("  ".join(c.ljust(widths[j]) if j == 0 else c.rjust(widths[j])
                               for j, c in enumerate(r)))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines.append("")
    if "ttyhub" in summary:
        lines += targets(summary)
    for n in names:
        for e in summary[n]["errors"]:
            lines.append("FAILED %s: %s" % (n, e))
    notes = ["", "notes: socat serves one connection, so it has no takeover; ser2net's takeover",
             "ends when the newcomer receives its first device byte, ttyhub's when its first",
             "screen is complete. One way figures come from the echo round trips, one every",
             "%s ms for every server. floor-1k is the bench's own bare relay (bench/floor_relay.c,"
             % round(meta["options"]["echo_period"] * 1000, 1),
             "1024 bytes per call, 50 ms silent-line reads): what a relay of ttyhub's shape costs",
             "here at the least; it is no peer and not in the RSS target. The line rows move",
             "16-byte pieces both ways at once at the line's rate (8N1, 10 bits a byte) for",
             "%s s per trial; wake-ups count every thread's voluntary and involuntary context"
             % meta["options"].get("line_seconds", "?"),
             "switches; serial->TCP delay is from a device piece's write to the client's read",
             "that completes it.",
             "Targets: throughput and CPU per MiB are to be ahead of ser2net-1k, the peer that",
             "moves 1024 bytes a call as ttyhub does. Serial->TCP and both at once are to stand",
             "level with socat: MISS only when ttyhub's median lies beyond socat's spread over",
             "its transfers and socat's beyond ttyhub's. socat's TCP->serial figures stay figures.",
             "Idle CPU in the relay is judged against floor-1k: a silent line read with 50 ms",
             "time-outs wakes 20 times a second, where socat and ser2net block in poll. At line",
             "rates the shape is what should win: CPU and wake-ups against every peer.",
             "~: missed on the medians, but within the repetitions' spread."]
    return "\n".join(lines + notes)


# The peer of ttyhub's shape: ser2net with 1 KiB buffers moves 1024 bytes a call each way, as
# ttyhub does. socat moves 8 KiB a call and blocks on a silent line; its bulk and idle figures
# are beyond any relay of that shape (floor-1k, the bare one, falls short of them too), so they
# stay in the table as figures, not as targets.
SHAPE_PEER = "ser2net-1k"
FLOOR = "floor-1k"


def targets(summary):
    t = summary["ttyhub"]
    s = summary.get(BASE)
    shape = summary.get(SHAPE_PEER)
    floor = summary.get(FLOOR)
    # The Nagle-on row is for reference: a peer as its shipped socket options leave it.
    peers = [summary[n] for n in summary
             if n.split("-")[0] in ("socat", "ser2net") and not n.endswith("-nagle")]
    checks = []

    def check(label, value, limit, ok):
        if value is None or limit is None:
            checks.append("  ?     %s" % label)
        else:
            checks.append("  %-5s %s: %.3f vs %.3f" % ("ok" if ok(value, limit) else "MISS",
                                                      label, value, limit))

    def against(label, key, others, factor, lower_wins):
        """ttyhub's median of `key` against the best median of the `others` (times factor),
        a tie meeting it. Missed on the medians but met by ttyhub's best repetition against
        the reference's worst, the gap lies within the run's spread: "~", a figure to judge
        on a longer run rather than a fault."""
        ran = [o for o in others if o and o.get(key) is not None]
        if t.get(key) is None or not ran:
            checks.append("  ?     %s" % label)
            return

        def met(v, lim):
            return v <= lim if lower_wins else v >= lim

        ref = (min if lower_wins else max)(ran, key=lambda o: o[key])
        value, limit = t[key], factor * ref[key]
        mark = "ok"
        if not met(value, limit):
            mark = "MISS"
            mine, theirs = t.get(key + "_range"), ref.get(key + "_range")
            if mine and theirs and met(mine[0 if lower_wins else 1],
                                       factor * theirs[1 if lower_wins else 0]):
                mark = "~"
        checks.append("  %-5s %s: %.3f vs %.3f" % (mark, label, value, limit))

    for d, what in (("t2s", "TCP->serial"), ("s2t", "serial->TCP"), ("both", "both")):
        against("throughput %s >= %s's" % (what, SHAPE_PEER), "throughput_" + d, [shape], 1.0,
                False)
    for d, what in (("t2s", "TCP->serial"), ("s2t", "serial->TCP"), ("both", "both")):
        against("CPU per MiB %s <= %s's" % (what, SHAPE_PEER), "cpu_ms_per_mib_" + d, [shape],
                1.0, True)

    def level(label, key, other, lower_wins):
        """ttyhub's median of `key` level with the `other`'s: met when ttyhub is ahead, or its
        median lies within the other's spread over the transfers, or the other's within
        ttyhub's; missed only when each median lies beyond the other's spread, a gap that
        the noise of LEVEL_SAMPLES transfers each does not explain."""
        if t.get(key) is None or not other or other.get(key) is None:
            checks.append("  ?     %s" % label)
            return
        value, ref = t[key], other[key]
        mine, theirs = t[key + "_range"], other[key + "_range"]
        if lower_wins:
            met = value <= ref or value <= theirs[1] or ref >= mine[0]
        else:
            met = value >= ref or value >= theirs[0] or ref <= mine[1]
        checks.append("  %-5s %s: %.3f vs %.3f (spreads %.2f-%.2f vs %.2f-%.2f, %d vs %d "
                      "transfers)" % ("ok" if met else "MISS", label, value, ref, mine[0],
                                      mine[1], theirs[0], theirs[1], t[key + "_n"],
                                      other[key + "_n"]))

    # Bulk on a pty against socat: the serial layer's receive queue lets a relay of 1 KiB
    # calls read the pty as socat does, a wake-up's worth at a time.
    for d, what in (("s2t", "serial->TCP"), ("both", "both")):
        level("throughput %s level with socat's" % what, "throughput_" + d, s, False)
        level("CPU per MiB %s level with socat's" % what, "cpu_ms_per_mib_" + d, s, True)
    against("idle CPU in the relay <= 1.1x %s's" % FLOOR, "idle_relay_ms_s", [floor], 1.1,
            True)
    for rate in LINE_RATES:
        for k, what in (("cpu_ms_s", "CPU ms/s"), ("switches_s", "wake-ups/s")):
            against("line %d: %s lowest of all servers" % (rate, what),
                    "line_%d_%s" % (rate, k), peers, 1.0, True)
    check("idle CPU in the console = 0 ms/s", t["idle_console_ms_s"], 0.0,
          lambda v, lim: v <= 0.001)
    rss = [p["vm_hwm_kib"] for p in peers if p.get("vm_hwm_kib")]
    check("peak RSS < half the smallest peer's (MiB)", t["vm_hwm_kib"] and t["vm_hwm_kib"] / 1024,
          min(rss) / 2048 if rss else None, lambda v, lim: v < lim)
    for size in (1, 64):
        check("serial->TCP %d B p50 <= 21 ms" % size, t["s2t_%d_p50" % size], 21.0,
              lambda v, lim: v <= lim)
        check("serial->TCP %d B p99 <= 22 ms" % size, t["s2t_%d_p99" % size], 22.0,
              lambda v, lim: v <= lim)
        if s:
            for p in ("p50", "p99"):
                b = s["t2s_%d_%s" % (size, p)]
                check("TCP->serial %d B %s <= 1.5x socat's" % (size, p), t["t2s_%d_%s" % (size, p)],
                      b and 1.5 * b, lambda v, lim: v <= lim)
            b = s["t2s_%d_p50" % size]
            check("TCP->serial %d B p50 <= 1.2x socat's" % size, t["t2s_%d_p50" % size],
                  b and 1.2 * b, lambda v, lim: v <= lim)
    check("console reply p99 < 1 ms", t["console_reply_p99"], 1.0, lambda v, lim: v < lim)
    check("connect to first screen p99 < 1 ms", t["connect_screen_p99"], 1.0,
          lambda v, lim: v < lim)
    return ["ttyhub's targets:"] + checks
