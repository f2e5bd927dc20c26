"""A client that stopped reading while the device streams toward it: the server's send to it
cannot hand over its bytes, and must never hold a takeover. A newcomer that connects gets its
first screen within HOLD_BOUND, the reader that stopped is disconnected, and what reached it
came in order.

(The stop of the service with such a client: test_service_notify.py natively,
test_wine_service.py under wine.)
"""

import time

import stresskit  # first: it puts the end-to-end harness on the path
from stresskit import harness, report, screens
from service_support import DeviceStream, stop_reading_while_the_device_streams

# The takeover waits for nothing but the cancel of that send.
HOLD_BOUND = 1.0


class StalledReader(harness.ServerTestCase):
    @harness.measures_time
    def test_takeover_of_a_client_that_stopped_reading(self):
        self.start_server()
        a, stream = stop_reading_while_the_device_streams(self, self.pty(1))
        t0 = time.monotonic()
        b = stresskit.connect()
        self.addCleanup(b.close)
        b.expect_first_screen(timeout=harness.IO_TIMEOUT + 40)
        took = time.monotonic() - t0
        stream.stop()
        report("stalled_reader_takeover", takeover_s="%.3f" % took, device_bytes=stream.sent)
        self.assertLess(took, HOLD_BOUND, "a send to a client that stopped reading held the takeover")
        got = a.expect_closed(timeout=harness.IO_TIMEOUT, allow_reset=True)
        self.assertGreater(len(got), 0)
        self.assertEqual(got, DeviceStream.expected(0, len(got)), "the stalled client's bytes")
        b.command(b"status", screens.status(is_open=True))


if __name__ == "__main__":
    harness.main()
