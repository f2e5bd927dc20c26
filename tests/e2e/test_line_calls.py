"""What wine does with the modem-line and break calls on a pty-mapped COM port.

tests/wine/lineprobe.c runs EscapeCommFunction, GetCommModemStatus, ClearCommError and
SetCommState with the framings a driver may refuse, and prints one line a step. This module
builds it with the mingw compiler, runs it under wine against a pty as COM5 and checks each line
against what wine 8 does, so that a change of wine shows here. The POSIX layer's answers to the
same calls are checked in tests/unit/comm_lines_test.cpp; where the two differ, the table says
what the layer does (as Windows does) beside what wine does, and a caller must take both.
"""

import os
import re
import shutil
import subprocess
import unittest

import harness

_LINE = re.compile(rb"^(\w+) ok=([01]) error=(\d+) value=([0-9a-f]+)$")

ERROR_NOT_SUPPORTED = 50

# Step: (ok, error, value). "Layer:" says where the POSIX layer answers otherwise.
EXPECTED = {
    "open": (1, 0, 0),
    "state_8n1": (1, 0, 0),
    # A pty has no modem lines: DTR and RTS changes are refused as not supported (the layer
    # refuses them the same way); a break is taken.
    "escape_setdtr": (0, ERROR_NOT_SUPPORTED, 0),
    "escape_clrdtr": (0, ERROR_NOT_SUPPORTED, 0),
    "escape_setrts": (0, ERROR_NOT_SUPPORTED, 0),
    "escape_clrrts": (0, ERROR_NOT_SUPPORTED, 0),
    "escape_setbreak": (1, 0, 0),
    "escape_clrbreak": (1, 0, 0),
    # Wine reports DTR_CONTROL_DISABLE after a CLRDTR on a pty, where SetCommState was given
    # DTR_CONTROL_ENABLE (Layer and Windows: the mode set, ENABLE). A DCB read back is no
    # record of what a caller set: it keeps a DCB of its own.
    "dtr_control_after_clrdtr": (1, 0, 0),
    # Layer: TRUE with all lines low.
    "modem_status": (0, ERROR_NOT_SUPPORTED, 0xdeadbeef),
    "clear_comm_error": (1, 0, 0),
    # Wine takes every framing (Layer, as Windows: 5 data bits with 2 stop bits and 8 with 1.5
    # are refused with ERROR_INVALID_PARAMETER). serial/line_request.h keeps a relay from ever
    # asking for them.
    "state_5n2": (1, 0, 0),
    "state_8n15": (1, 0, 0),
    "state_5n15": (1, 0, 0),
    "state_8n2": (1, 0, 0),
    "close": (1, 0, 0),
}


@unittest.skipUnless(harness.IS_WINE, "what wine does: wine target only")
class LineCallsUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("x86_64-w64-mingw32-gcc"):
            raise unittest.SkipTest("no mingw compiler")
        cls.wp = harness.wine_session()
        cls.exe = os.path.join(harness.run_root(), "lineprobe.exe")
        src = os.path.join(harness.REPO, "tests", "wine", "lineprobe.c")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O", "-Wall", "-o", cls.exe, src], check=True,
                       timeout=120)

    def probe(self, com):
        r = subprocess.run([harness.wineprefix.WINE, self.exe, str(com)], env=self.wp.env(),
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r)
        steps = {}
        for line in r.stdout.replace(b"\r\n", b"\n").splitlines():
            m = _LINE.match(line)
            self.assertIsNotNone(m, line)
            steps[m.group(1).decode()] = (int(m.group(2)), int(m.group(3)), int(m.group(4), 16))
        return steps

    def test_each_call_on_a_pty(self):
        with harness.Pty(5) as p:
            steps = self.probe(5)
            self.assertEqual(sorted(steps), sorted(EXPECTED))
            for step, want in EXPECTED.items():
                with self.subTest(step=step):
                    self.assertEqual(steps[step], want)
            # The framings taken last leave the pty at 8N2, 9600.
            self.assertEqual(p.speed(), 9600)


if __name__ == "__main__":
    harness.main()
