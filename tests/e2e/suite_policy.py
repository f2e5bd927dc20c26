"""Two rules every test module follows, whichever runner it uses (unittest.main or
harness.main): what a skip means, and which of its tests a run takes.

Skips. A test skips for one of two reasons: its target cannot run it (a behaviour of the native
build only, a limitation of wine), or this machine lacks something it needs (a tool, a
privilege, a kernel feature). Outside CI both stay skips, printed with their reasons. Under CI
(the CI variable set and not "false" or "0", as .ci/run has it) the second kind fails the test
with its reason: a green CI run has run every test its target can run. A skip belongs to the
target when its reason says so: it contains "native target only" or "wine target only", or,
with TTYHUB_TARGET=wine, it starts with "wine" (a limitation of wine, named as such). Every
other reason counts as something missing on the machine.

Measured tests. A test that measures the server's CPU time (measures_cpu) or a duration against a
tight bound (measures_time) runs with nothing beside it: ctest runs it in a pass of its own.
TTYHUB_MEASURED=only takes only the marked tests of a module, TTYHUB_MEASURED=without only the
others; unset, a module runs whole (by hand). A mark on a class marks each of its tests.

Importing this module applies both rules; tests/e2e/harness.py imports it. ctest runs every
Python module through it (`python3 tests/e2e/suite_policy.py MODULE [ARGS]`), so a module that
imports neither the harness nor anything else of ours follows them too.
"""

import os
import re
import runpy
import sys
import unittest

_TARGET_ONLY = re.compile(r"\b(native|wine) target only\b")


# ---- skips ----------------------------------------------------------------------------

def under_ci():
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no")


def is_target_skip(reason, target=None):
    """True when `reason` says the target cannot run the test (not that the machine lacks a
    thing)."""
    target = target or os.environ.get("TTYHUB_TARGET", "native")
    reason = str(reason)
    return bool(_TARGET_ONLY.search(reason)) or (target == "wine" and reason.startswith("wine"))


class SkipUnderCI(AssertionError):
    """A test that would have skipped for a missing tool, privilege or feature, under CI."""


def _guard(add_skip):
    def add_skip_under_policy(self, test, reason):
        if under_ci() and not is_target_skip(reason):
            try:
                raise SkipUnderCI("would skip, and CI runs every test: %s" % reason) from None
            except SkipUnderCI:
                self.addFailure(test, sys.exc_info())
            return
        add_skip(self, test, reason)
    add_skip_under_policy.suite_policy = True
    return add_skip_under_policy


# ---- measured tests --------------------------------------------------------------------

def measures_cpu(test):
    """Marks a test (or each test of a class) that measures the CPU time of the server."""
    test.measures_cpu = True
    return test


def measures_time(test):
    """Marks a test (or each test of a class) whose verdict is a measured duration."""
    test.measures_time = True
    return test


def is_measured(case_class, name):
    method = getattr(case_class, name, None)
    return any(getattr(x, mark, False) for x in (method, case_class)
               for mark in ("measures_cpu", "measures_time"))


def _selecting(get_names):
    def get_test_case_names(self, case_class):
        names = get_names(self, case_class)
        want = os.environ.get("TTYHUB_MEASURED", "")
        if want == "only":
            return [n for n in names if is_measured(case_class, n)]
        if want == "without":
            return [n for n in names if not is_measured(case_class, n)]
        return names
    get_test_case_names.suite_policy = True
    return get_test_case_names


def install():
    for cls in (unittest.TestResult, unittest.TextTestResult):
        if not getattr(cls.addSkip, "suite_policy", False):
            cls.addSkip = _guard(cls.addSkip)
    if not getattr(unittest.TestLoader.getTestCaseNames, "suite_policy", False):
        unittest.TestLoader.getTestCaseNames = _selecting(unittest.TestLoader.getTestCaseNames)
    if os.environ.get("TTYHUB_MEASURED", "") not in ("", "only", "without"):
        raise SystemExit("TTYHUB_MEASURED must be only or without, not %r"
                         % os.environ["TTYHUB_MEASURED"])


install()


def run_module(path, args):
    """Runs the test module at `path` as its own script would run, under these rules."""
    sys.argv = [path] + list(args)
    sys.path[0] = os.path.dirname(os.path.abspath(path))
    runpy.run_path(path, run_name="__main__")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit("usage: suite_policy.py MODULE [ARGS]")
    run_module(sys.argv[1], sys.argv[2:])
