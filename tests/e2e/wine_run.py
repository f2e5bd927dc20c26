"""The wine prefix and session of a run, for the end-to-end harness (harness.py): one prefix
a run (tests/wine/wineprefix.py), its session started on first use and kept until the run ends.
"""

import atexit
import os

from port_lock import hold_port_lock
# target first: it puts tests/wine, where wineprefix lives, on the path.
from target import ports_dir, run_root
import wineprefix  # noqa: E402

_wine = None


def fresh_wine_session():
    """Ends the wine session of this run and starts another. Wine's server outlives each test's
    program, and a socket that an earlier test's program left behind can keep it busy for a
    while (seen: polling a half-closed connection in a loop); a test that measures the CPU
    of the prefix starts from a session that holds nothing of earlier tests."""
    wp = wine_session()
    wp.stop()
    return wine_session()


def wine_session():
    """The wine prefix of this run, with a live session whose COM map has just been checked."""
    global _wine
    hold_port_lock()
    if _wine is None:
        wp = wineprefix.WinePrefix(os.path.join(run_root(), "wineprefix"), ports_dir())
        wp.ensure()
        _wine = wp
    if not _wine.running:
        _wine.start()
        # Registered after run_root's clean-up, so it runs first: the session ends, then the
        # directory goes.
        atexit.register(_wine.stop)
    else:
        _wine.verify_ports()
    return _wine



def started_session():
    """The wine prefix of this run when one has been made, else None (it makes none)."""
    return _wine
