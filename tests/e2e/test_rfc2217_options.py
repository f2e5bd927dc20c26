"""The "--rfc2217 ENTRY" options (ENTRY = COMn[:PORT][,WORD]..., once for each COM port) on every
command line that takes them: "-d", the service's own command line and "-i PATH".

Tables of command lines: each refused one prints its one line and exits with 1 before anything
listens or is written (for "-i": no unit natively, no entry in wine's service manager); each
good one runs (the first listener serves a client), passes the service dispatcher's start, or
writes every ENTRY, in order, into the service's command line (the unit's ExecStart= natively,
ImagePath under wine). The same tables run natively and under wine. Every wait is bounded.
"""

import os
import shutil
import tempfile
import unittest

import harness
import rfc2217_support as r2
import screens
from service_support import DELETED, DISPATCHER_FAILED, IS_WINE, service_env

OPT = "--rfc2217"
OLD_WHY = b"give COMn or COMn:PORT, n from 1 to 16, PORT from 1 to 65535 but not 9600"
NEEDS_A_VALUE = b"ttyhub: --rfc2217 needs a value: COMn or COMn:PORT\n"
NO_KIND = b" is no speed, framing, takeover or refuse"
NOT_TAKEN = b" is a framing no serial driver takes (5 data bits with 2 stop bits, 6 to 8 with 1.5)"
NO_SPEED = b" is no speed: give 1 to 2147483647 bits per second"


def refused(entry, why):
    return b"ttyhub: --rfc2217 %s refused: %s\n" % (entry.encode(), why)


def pairs(*entries):
    words = []
    for entry in entries:
        words += [OPT, entry]
    return words


def bad(why, *entries, at=-1):
    """The words of `entries`, and the line that refuses the one `at` (by default the last)."""
    return pairs(*entries), refused(entries[at], why)


def bad_words(why, *words):
    """"COM3,WORD" alone for each WORD, each refused with its WORD and then `why`."""
    return [bad(word.encode() + why, "COM3," + word) for word in words]


NO_WORD = b"a comma with no word after it"

# Refused on every one of the three command lines: the words after "-d", after nothing (the
# service's line) or after "-i PATH", and the one line that says why.
BAD = [
    # The COMn[:PORT] part: the text it always had, also for a second listener.
    bad(OLD_WHY, "COM0"),
    bad(OLD_WHY, "COM3:9600,8N1"),
    bad(OLD_WHY, "COM3,8N1", "COM17:2218"),
    bad(OLD_WHY, "COM3", "COM4:9600"),
    bad(OLD_WHY, "COM3:", "COM4", at=0),
    # A missing ENTRY, also after a good one.
    ([OPT], NEEDS_A_VALUE),
    (pairs("COM3") + [OPT], NEEDS_A_VALUE),
    (pairs("COM3", "COM4:2218") + [OPT], NEEDS_A_VALUE),
    # Words of no kind, empty ones, and the first refusal from the left.
    *bad_words(NO_KIND, "8X1", "8n1", "9N1", "REFUSE", "115200bps", "8N1 "),
    bad(NO_WORD, "COM3,"),
    bad(NO_WORD, "COM3,,8N1"),
    bad(b"8X1" + NO_KIND, "COM3,8X1,0"),
    # Speeds.
    *bad_words(NO_SPEED, "0", "2147483648"),
    # Framings no serial driver takes.
    *bad_words(NOT_TAKEN, "5N2", "8E1.5"),
    # Two of a kind in one ENTRY.
    bad(b"19200 is a second speed: give one at most", "COM3,9600,19200"),
    bad(b"7E1 is a second framing: give one at most", "COM3,8N1,7E1"),
    bad(b"takeover is a second takeover or refuse: give one at most", "COM3,refuse,takeover"),
    bad(b"refuse is a second takeover or refuse: give one at most", "COM3,refuse,refuse"),
    # A second listener on one COM port or one TCP port.
    bad(b"COM3 has a listener already", "COM3", "COM3:2218"),
    bad(b"TCP port 2217 has a listener already", "COM3", "COM4"),
    bad(b"TCP port 2300 has a listener already", "COM3:2300,8N1", "COM4:2300,refuse"),
    bad(b"TCP port 2218 has a listener already", "COM3", "COM4:2218", "COM5:2218"),
    bad(b"COM4 has a listener already", "COM3", "COM4:2218", "COM4:2219,115200"),
    # A bad one first is the one said, whatever comes after it.
    bad(b"8X1" + NO_KIND, "COM3,8X1", "COM3", at=0),
]

# Taken on every one of the three command lines.
GOOD = [
    pairs("COM3"),
    pairs("COM3:2300,115200,7E1,refuse"),
    pairs("COM3", "COM4:2218"),
    pairs("COM3:2218,8N2", "COM4,takeover,57600", "COM16:65535,2147483647,5N1.5,refuse"),
    pairs(*["COM%d:%d" % (n, 3000 + n) for n in range(1, 17)]),
]

# The service's line and "-i PATH" take "--rfc2217 ENTRY" pairs and nothing else: anything
# more prints the usage text, even before a bad ENTRY is looked at (as it always did).
NOT_PAIRS = [
    pairs("COM3") + ["x"],
    pairs("COM3", "COM4:2218") + ["x"],
    pairs("COM0") + ["x"],
    pairs("COM3") + ["-d"],
    pairs("COM3") + ["x", OPT, "COM4:2218"],
]

PATH = r2.WINE_SERVICE_EXE if IS_WINE else "/opt/x/ttyhub"


def first_listener(words):
    """(COM port, TCP port) of the first ENTRY of a good command line's words."""
    head = words[1].split(",")[0][3:]
    com, _, port = head.partition(":")
    return int(com), int(port or r2.RFC2217_PORT)


def image_of(words):
    return " ".join([PATH] + words)


class ServiceEntryCase(unittest.TestCase):
    """Where "-i" writes the service's entry, empty at the start and at the end: a private unit
    directory natively, wine's service manager under wine."""

    def setUp(self):
        harness.require_exe()
        self.unit_dir = None
        self.session = None
        if IS_WINE:
            import test_wine_service as ws
            self.ws = ws
            self.session = harness.wine_session()
            ws.clean_up_service(self.session)
            self.addCleanup(ws.clean_up_service, self.session)
        else:
            self.unit_dir = tempfile.mkdtemp(prefix="ttyhub-units-")
            self.addCleanup(shutil.rmtree, self.unit_dir, True)

    def env(self):
        return {"TTYHUB_UNIT_DIR": self.unit_dir} if self.unit_dir else None


class Refused(ServiceEntryCase):
    """Every bad command line: its one line on standard output, exit status 1, and nothing that
    listened or was written."""

    def run_line(self, args):
        return harness.run_once(args, env=service_env(self.env()))

    def assert_nothing_written(self):
        if IS_WINE:
            self.assertIsNone(self.ws.registry_entry(self.session), "a service entry was written")
        else:
            self.assertEqual(os.listdir(self.unit_dir), [], "the unit directory was written to")

    def assert_refused(self, args, want):
        r = self.run_line(args)
        self.assertEqual(r.stdout, want, r)
        self.assertEqual(r.returncode, 1, r)
        if not IS_WINE:
            # Refused before anything starts: no audit trail, no dispatcher.
            self.assertEqual(r.stderr, b"", r)

    def test_bad_entries_on_debug_mode(self):
        for words, want in BAD:
            with self.subTest(args=["-d"] + words):
                self.assert_refused(["-d"] + words, want)
        self.assertTrue(harness.port_9600_free())

    def test_bad_entries_on_the_service_line(self):
        for words, want in BAD:
            with self.subTest(args=words):
                self.assert_refused(words, want)
        self.assertTrue(harness.port_9600_free())

    def test_bad_entries_on_install(self):
        for words, want in BAD:
            args = ["-i", PATH] + words
            with self.subTest(args=args):
                self.assert_refused(args, want)
                self.assert_nothing_written()

    def test_more_than_pairs_prints_the_usage(self):
        for words in NOT_PAIRS:
            for args in (words, ["-i", PATH] + words):
                with self.subTest(args=args):
                    r = self.run_line(args)
                    self.assertEqual(r.stdout, screens.USAGE, r)
                    self.assertEqual(r.returncode, 1, r)
                    self.assert_nothing_written()


class DebugMode(harness.ServerTestCase):
    """Good "-d" lines run, their first listener serving; after the pairs, the first other word
    ends them, and it and the rest are ignored, bad ENTRIES among them."""

    def assert_serves(self, args):
        com, port = first_listener(args[1:])
        dev = self.pty(com)
        s = self.start_server(args)
        s.wait_stdout(screens.RUNNING)
        self.assertTrue(s.stdout.startswith(screens.RUNNING), s.describe())
        w = r2.connect_wire(port=port)
        self.addCleanup(w.close)
        dev.write(b"\xffq")
        w.expect(b"\xff\xffq", what="the device's bytes through the listener on %d" % port)
        w.close()
        s.stop()
        dev.close()

    def test_good_entries_run(self):
        for words in GOOD:
            with self.subTest(args=["-d"] + words):
                self.assert_serves(["-d"] + words)

    def test_the_first_other_word_ends_the_pairs(self):
        for tail in (["ignored"], ["ignored", OPT, "COM3,8X1"], ["-i", "x", OPT],
                     ["x", OPT, "COM3"], [OPT + "x", "COM0"]):
            args = ["-d"] + pairs("COM3:2300,refuse", "COM4:2301") + tail
            with self.subTest(args=args):
                self.assert_serves(args)


class ServiceLine(unittest.TestCase):
    """Good service lines get past the options to the dispatcher, which fails from a command
    prompt as it does without them: nothing on standard output, exit status 0."""

    def test_good_entries_reach_the_dispatcher(self):
        harness.require_exe()
        for words in GOOD:
            with self.subTest(args=words):
                r = harness.run_once(words, env=service_env())
                self.assertEqual(r.stdout, b"", r)
                self.assertEqual(r.returncode, 0, r)
                if not IS_WINE:
                    self.assertEqual(r.stderr, DISPATCHER_FAILED, r)


class Install(ServiceEntryCase):
    """Good "-i PATH" lines: the printed line and the service's command line hold every
    "--rfc2217 ENTRY" as given, in order; "-r" deletes the entry again."""

    def command_line(self):
        """The service's command line as written: ExecStart= natively, ImagePath under wine."""
        if IS_WINE:
            entry = self.ws.registry_entry(self.session)
            self.assertIsNotNone(entry, "no service entry")
            return entry["ImagePath"][1]
        with open(os.path.join(self.unit_dir, "ttyhub.service")) as f:
            lines = [l for l in f.read().splitlines() if l.startswith("ExecStart=")]
        self.assertEqual(len(lines), 1, lines)
        return lines[0][len("ExecStart="):]

    def test_every_entry_goes_into_the_service_line(self):
        for words in GOOD:
            with self.subTest(args=["-i", PATH] + words):
                r = harness.run_once(["-i", PATH] + words, env=self.env())
                self.assertEqual(r.stdout, b"Created service 'ttyhub', binary path %s\n"
                                 b"You should now start the service using the service manager.\n"
                                 % image_of(words).encode(), r)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(self.command_line(), image_of(words))
                r = harness.run_once(["-r"], env=self.env())
                self.assertEqual((r.stdout, r.returncode), (DELETED, 0), r)


@unittest.skipUnless(IS_WINE, "wine's service manager: wine target only (NotifyService below "
                     "has the same natively)")
class WineService(harness.ServerTestCase):
    """The service installed with two listeners starts from wine's service manager and serves
    the first."""

    def test_the_service_runs_with_two_listeners(self):
        r2.serve_as_wine_service(self, pairs("COM3:2300,115200,8N1,refuse", "COM4:2301"), port=2300)


@unittest.skipIf(IS_WINE, "the notify protocol: native target only (WineService above has the "
                 "same under wine)")
class NotifyService(harness.ServerTestCase):
    """The service's own line with two listeners, under (a stand-in for) systemd: ready, and the
    first listener serves."""

    def test_the_service_runs_with_two_listeners(self):
        import signal
        from test_service_notify import NotifySocket
        harness.require_exe()
        notify = NotifySocket()
        self.addCleanup(notify.close)
        dev = self.pty(3)
        s = harness.Server(pairs("COM3:2300,115200,8N1,refuse", "COM4:2301"),
                           env=service_env(notify.env()), ready=False)
        s.start()
        self.addCleanup(s.stop)
        notify.wait_for("READY=1")
        s.wait_ready()
        w = r2.connect_wire(port=2300)
        self.addCleanup(w.close)
        dev.write(b"\xffq")
        w.expect(b"\xff\xffq")
        s.proc.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1")
        self.assertEqual(s.wait_exit(harness.STOP_TIMEOUT), 0, s.describe())
        w.expect_closed(harness.STOP_TIMEOUT)


if __name__ == "__main__":
    harness.main()
