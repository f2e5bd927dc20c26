"""The target under test and the run's places, for the end-to-end harness (harness.py).

- The target comes from the environment: TTYHUB_TARGET is "native" (default) or "wine", and
  TTYHUB_EXE names the binary (default build/ttyhub or build-win/ttyhub.exe of this checkout).
  Everything else that differs between the targets lives in the harness, so the tests are the
  same.
- Serial devices are pseudo-terminals. Each run has one private directory of COM links,
  ports_dir()/comN -> /dev/pts/X. The native server is always started with TTYHUB_PORTS set to
  it, so it resolves \\\\.\\COMn there and nowhere else; under wine a private prefix maps every COM
  number to the same links (tests/wine/wineprefix.py).
- Every wait is bounded (wait_until and the time budgets here): a stuck server fails the test
  and never hangs the run.

TTYHUB_E2E_RUNDIR keeps the run directory (and so the wine prefix) at a fixed place, to be
reused by later runs.
"""

import atexit
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "wine"))

import wineprefix  # noqa: E402

TARGET = os.environ.get("TTYHUB_TARGET", "native")
if TARGET not in ("native", "wine"):
    raise SystemExit("TTYHUB_TARGET must be native or wine, not %r" % TARGET)
IS_WINE = TARGET == "wine"
_DEFAULT_EXE = {"native": os.path.join(REPO, "build", "ttyhub"),
                "wine": os.path.join(REPO, "build-win", "ttyhub.exe")}
EXE = os.path.abspath(os.environ.get("TTYHUB_EXE") or _DEFAULT_EXE[TARGET])

HOST = "127.0.0.1"
PORT = 9600

# Time budgets. Under wine every program start and socket call also goes through the wine
# server, so starts take longer; replies still come within milliseconds.
START_TIMEOUT = 30.0 if IS_WINE else 10.0
STOP_TIMEOUT = 5.0
IO_TIMEOUT = 5.0
QUIET = 0.3
RUN_TIMEOUT = 30.0 if IS_WINE else 10.0


class HarnessError(RuntimeError):
    """The test could not be set up; this says nothing about the product."""


class ReadTimeout(AssertionError):
    pass



# ---- the run directory ------------------------------------------------------------------

_run_root = None


def wait_until(predicate, timeout, what, interval=0.01):
    """Polls predicate until it returns a true value, which it returns; fails the test when
    `timeout` seconds pass first. Every suite waits through this."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %s s" % (what, timeout))
        time.sleep(interval)


def run_root():
    global _run_root
    if _run_root is None:
        fixed = os.environ.get("TTYHUB_E2E_RUNDIR")
        if fixed:
            _run_root = os.path.abspath(fixed)
            os.makedirs(_run_root, exist_ok=True)
        else:
            _run_root = tempfile.mkdtemp(prefix="ttyhub-e2e-")
            atexit.register(shutil.rmtree, _run_root, True)
        os.makedirs(os.path.join(_run_root, "ports"), exist_ok=True)
    return _run_root


def ports_dir():
    return os.path.join(run_root(), "ports")


def com_link(n):
    return os.path.join(ports_dir(), "com%d" % n)



# ---- running the target -----------------------------------------------------------------

def require_exe():
    if not os.path.isfile(EXE):
        raise HarnessError("no %s binary at %s (set TTYHUB_EXE)" % (TARGET, EXE))


def command(args):
    if IS_WINE:
        return [wineprefix.WINE, EXE] + list(args)
    return [EXE] + list(args)



def normalise(data):
    """Standard output as the tests compare it: wine's console output ends lines in CR LF."""
    return data.replace(b"\r\n", b"\n") if IS_WINE else data

