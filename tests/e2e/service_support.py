"""What the service suites share: the fixed lines of the command-line actions, the bounds of a
stop, the environment of a service-mode run, and a service held in a takeover with a newcomer
waiting behind it.

Suppressed here only: the control handler and the service thread both use the service status
record without a lock, by design (the handler writes only the state and the exit code, and a
stop is raised only after the handler's last report). A control other than stop can still meet
the service thread's start-up report, which ThreadSanitizer reports; a service started by these
tests gets a suppression for that one global (see TSAN_SUPPRESSIONS).
"""

import os
import select
import socket
import threading
import time

import harness
import relay_support as rs
import screens

IS_WINE = harness.IS_WINE

# Fixed output lines of the command-line actions.
CREATE_FAILED = b"CreateService failed\n"
MANAGER_FAILED = b"Couldn't open service manager\n"
OPEN_FAILED = b"Couldn't open ttyhub service\n"
DELETED = b"Deleted service 'ttyhub'\n"
DISPATCHER_FAILED = b" [ttyhub] StartServiceCtrlDispatcher error = 1063\n"
STATUS_FAILED = b" [ttyhub] SetServiceStatus error %d\n"
DISPLAY_NAME = "ttyhub - a serial port server"

ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063

EADDRINUSE = 98


def created(path):
    return (b"Created service 'ttyhub', binary path %s\n" % path.encode()
            + b"You should now start the service using the service manager.\n")


# How long a stop may take: "within a second or two" (sanitized builds are slower).
STOP_BOUND = 2.0
EXIT_BOUND = 3.0
# A stop with a client silent in the console.
CONSOLE_STOP_BOUND = 1.0

TSAN_SUPPRESSIONS = (
    "# The control handler and the service thread share the status record without a lock.\n"
    "race:service_status\n")


def service_env(extra=None):
    """The environment of a service-mode run: the ThreadSanitizer suppression of the known
    record race (ignored by other builds), and `extra`."""
    path = os.path.join(harness.run_root(), "tsan-service.supp")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(TSAN_SUPPRESSIONS)
    options = os.environ.get("TSAN_OPTIONS", "")
    env = {"TSAN_OPTIONS": (options + ":" if options else "") + "suppressions=" + path}
    env.update(extra or {})
    return env


def serve_a_session(test):
    """The console, and a relay both ways through COM1 (a pty of the test); the client then
    leaves."""
    pty = test.pty(1)
    c = test.client()
    c.command(b"status", screens.status())
    c.open()
    # Client to device first: once that has arrived the pumps run, and the device's
    # input, purged before they started, can no longer be purged.
    c.send(b"to device \x00\xff")
    test.assertEqual(pty.recv_exact(12), b"to device \x00\xff")
    pty.write(b"from device\r\n")
    c.expect(b"from device\r\n", what="device to client")
    c.leave()


def stall_a_write(test, pty):
    """A client relaying at 300 bits per second on COM1 whose last 1000 bytes the service is
    writing to a device that takes none (a pty whose other side reads nothing); returns the
    client once the service has received them all (it writes what it receives at once)."""
    c = test.client()
    c.command(b"speed 300", screens.Settings(speed=300).status())
    c.open()
    rs.sync_relay(test, c, pty)
    rs.fill_device_output(pty)
    c.send(rs.payload(1000, 50))
    harness.wait_until(lambda: (server_side(c) or ("", 1, 0))[1] == 0, harness.IO_TIMEOUT,
                       "the service to receive the client's last bytes")
    return c


class DeviceStream(threading.Thread):
    """The device sends a counted byte stream (byte i is i mod 251) as fast as the server takes
    it, until stopped; `sent` is what the pty has taken."""

    def __init__(self, pty):
        super().__init__(daemon=True)
        self.fd = pty.master
        self.sent = 0
        self.stopping = threading.Event()
        self.start()

    @staticmethod
    def expected(offset, n):
        return bytes((offset + i) % 251 for i in range(n))

    def run(self):
        block = bytes(i % 251 for i in range(251 * 64))
        while not self.stopping.is_set():
            _, w, _ = select.select([], [self.fd], [], 0.05)
            if not w:
                continue
            at = self.sent % 251
            try:
                self.sent += os.write(self.fd, block[at:at + 251 * 60])
            except BlockingIOError:
                continue
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.join(10.0)


def stop_reading_while_the_device_streams(test, pty):
    """A client in the relay on COM1 (`pty`) that has stopped reading while the device streams
    toward it, once the server's send to it is stuck: the pty takes nothing more for half a
    second. Returns the client and the stream (stopped at the clean-up)."""
    c = rs.small_window_relay(test, 4096)  # the buffers fill soon
    rs.sync_relay(test, c, pty)
    was_open = os.get_blocking(pty.master)
    os.set_blocking(pty.master, False)
    test.addCleanup(os.set_blocking, pty.master, was_open)
    stream = DeviceStream(pty)
    test.addCleanup(stream.stop)
    last = [-1, time.monotonic()]

    def stuck():
        now = time.monotonic()
        if stream.sent != last[0]:
            last[0], last[1] = stream.sent, now
            return False
        return stream.sent > 0 and now - last[1] > 0.5

    harness.wait_until(stuck, 20.0, "the send to the client to stall", interval=0.05)
    return c, stream


def server_side(client):
    return rs.server_side(client.sock.getsockname()[1])


def accepted(client):
    side = server_side(client)
    return side is not None and side[2] != 0


def waiting_unaccepted(client):
    """The connection is established on the server's side and waits for its accept."""
    side = server_side(client)
    return side is not None and side[0] == "01" and side[2] == 0


def hold_with_a_newcomer(test, pty):
    """The service held by the takeover of a client whose device write has stalled
    (stall_a_write), the next client accepted and a newcomer waiting unaccepted behind it;
    returns (next client, newcomer, the time the takeover began).

    The server gives the stalled write up about a second after the takeover began; the next
    client's console then starts and first looks for a stop and a newcomer. A device write on a
    pty cannot be kept moving slowly to make that longer: the pty takes a pending write of up to
    1024 bytes whole as soon as it takes anything, and under wine a pending write never shows
    in the output queue (TIOCOUTQ of a pty is 0). Nothing here sleeps: each step waits for
    what the server's kernel shows of it."""
    stall_a_write(test, pty)
    a = test.client(expect_first_screen=False)
    harness.wait_until(lambda: accepted(a), harness.IO_TIMEOUT, "the takeover's accept")
    began = time.monotonic()
    b = test.client(expect_first_screen=False)
    harness.wait_until(lambda: waiting_unaccepted(b), harness.IO_TIMEOUT,
                       "the newcomer in the listener's queue")
    return a, b, began


def when_the_stop_came(a, b, began):
    """Said right after the stop was delivered, for the message of a failure: how long after
    the takeover began, whether the newcomer still waited and whether the next client had
    anything yet (its first screen means the takeover had ended before the stop)."""
    taken = time.monotonic() - began
    try:
        r, _, _ = select.select([a.sock], [], [], 0)
        early = a.sock.recv(1, socket.MSG_PEEK) if r else b""
    except OSError as e:
        early = repr(e).encode()
    return ("the stop came %.2f s after the takeover began; the newcomer %s; the next client "
            "had %s" % (taken, "still waited" if waiting_unaccepted(b) else "was accepted",
                        "something" if early else "nothing"))
