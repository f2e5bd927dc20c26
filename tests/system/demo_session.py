"""One session with `scripts/run.sh --demo`, run by test_package.py inside a network namespace of
its own (tests/private-net.sh): a client connects, opens COM1 and gets every byte back through the
relay; then SIGINT, as Ctrl-C sends it to the terminal's whole process group or to the script
alone, must leave no process of the session and no temporary directory behind.

Usage: demo_session.py group|script   (TTYHUB_EXE: the binary run.sh runs instead of building one)
Exits 0 when all is well; prints what went wrong otherwise.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402

START_TIMEOUT = 15.0
END_TIMEOUT = 10.0
PAYLOAD = bytes(range(256)) + b"typed line\r\n" * 8


def session_processes(sid):
    """PIDs of the processes whose session is `sid`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != b"Z":
            found.append(int(name))
    return found


def connect(deadline):
    while True:
        try:
            return harness.Client()
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("nothing accepted on port 9600 within %s s" % START_TIMEOUT)
            time.sleep(0.05)


def main(how):
    if os.environ.get("TTYHUB_E2E_PRIVATE_NET") != "1":
        raise SystemExit("run me through tests/private-net.sh")
    tmp = tempfile.mkdtemp(prefix="ttyhub-demo-test-")
    env = dict(os.environ, TMPDIR=tmp)
    p = subprocess.Popen([os.path.join(REPO, "scripts", "run.sh"), "--demo"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    out = harness.OutputReader(p.stdout)
    faults = []
    try:
        c = connect(time.monotonic() + START_TIMEOUT)
        c.expect_first_screen()
        c.open()
        c.send(PAYLOAD)
        c.expect(PAYLOAD, what="the loopback's answer")
        c.expect_nothing()
        entries = os.listdir(tmp)
        if len(entries) != 1 or not os.path.exists(os.path.join(tmp, entries[0], "com1")):
            faults.append("the demo's directory in TMPDIR is not one with com1: %r" % entries)
        if b"loopback" not in out.value():
            faults.append("run.sh did not say what COM1 is: %r" % out.value())
        c.close()
        if how == "group":
            os.killpg(p.pid, signal.SIGINT)
        else:
            os.kill(p.pid, signal.SIGINT)
        try:
            status = p.wait(END_TIMEOUT)
            if status != 130:
                faults.append("run.sh ended with %r after SIGINT, not 130" % status)
        except subprocess.TimeoutExpired:
            faults.append("run.sh still runs %s s after SIGINT" % END_TIMEOUT)
        deadline = time.monotonic() + END_TIMEOUT
        while session_processes(p.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = session_processes(p.pid)
        if left:
            faults.append("processes left behind: %r" % [open("/proc/%d/cmdline" % pid, "rb").read()
                                                         for pid in left])
        if os.listdir(tmp):
            faults.append("left in TMPDIR: %r" % os.listdir(tmp))
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(END_TIMEOUT)
        for pid in session_processes(p.pid):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)
    if faults:
        print("\n".join(faults))
        print("run.sh said: %r" % out.value())
        return 1
    print("demo session (%s SIGINT) clean" % how)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "group"))
