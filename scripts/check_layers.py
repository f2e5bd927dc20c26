#!/usr/bin/env python3
"""The tree's layering, checked: no loop of files by includes, and none by
calls between files (a file that uses a procedure or a record another file
defines depends on it), in the server's code and in the platform layer.

usage: check_layers.py BUILD_DIR

The calls come from the object files of BUILD_DIR (nm): what each one
defines, and what it takes from the others. Prints each loop found, and
exits 1 if there is one."""
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("host", "console", "relay", "serial", "telnet", "diagnostics", "platform")
TARGETS = ("ttyhub.dir", "ttyhub_core.dir", "ttyhub_telnet.dir", "ttyhub_platform.dir")


def loops(graph):
    """The strongly connected components of more than one file (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def sources():
    listed = subprocess.run(["git", "ls-files", "*.h", "*.cpp"], cwd=ROOT, capture_output=True, text=True,
                            check=True).stdout.split()
    return [f for f in listed if f.split("/")[0] in FOLDERS]


def include_graph(files):
    graph = collections.defaultdict(set)
    for f in files:
        with open(os.path.join(ROOT, f), encoding="utf-8") as text:
            for name in re.findall(r'^#include "([^"]+)"', text.read(), re.M):
                for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(f), name))):
                    if os.path.exists(os.path.join(ROOT, candidate)):
                        graph[f].add(candidate)
                        break
        graph.setdefault(f, set())
    return graph


def call_graph(build):
    objects = []
    for top, _, names in os.walk(build):
        if any(top.endswith(t) or ("/" + t + "/") in top + "/" for t in TARGETS):
            objects += [os.path.join(top, n) for n in names if n.endswith(".o")]

    def source_of(obj):
        path = obj.split(".dir/", 1)[1][: -len(".o")]
        return path if os.path.exists(os.path.join(ROOT, path)) else "platform/" + path

    defined, used = {}, collections.defaultdict(set)
    for obj in objects:
        src = source_of(obj)
        if not os.path.exists(os.path.join(ROOT, src)):
            continue  # an object of a file since removed
        out = subprocess.run(["nm", "--defined-only", "-g", obj], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TDBR":  # inline and template copies are no file's own
                defined.setdefault(parts[2], src)
        out = subprocess.run(["nm", "-u", obj], capture_output=True, text=True).stdout
        used[src] |= {line.split()[-1] for line in out.splitlines() if line.strip()}
    graph = collections.defaultdict(set)
    for src, symbols in used.items():
        graph[src] |= {defined[s] for s in symbols if s in defined and defined[s] != src}
    return graph


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = [("includes", part) for part in loops(include_graph(sources()))]
    found += [("calls", part) for part in loops(call_graph(sys.argv[1]))]
    for kind, part in found:
        print("check_layers: a loop of files by %s: %s" % (kind, " <-> ".join(part)))
    if not found:
        print("check_layers: no loop of files by includes or by calls")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
