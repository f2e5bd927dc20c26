// The two pump threads: client to serial device, serial device to client.
// Bytes pass unchanged, in chunks of at most 1024, one buffer per direction.
#include <array>
#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "relay/relay.h"
#include "relay/stalled_write.h"
#include "serial/serial.h"

namespace {

constexpr DWORD chunk_size = 1024;
constexpr long stop_check_interval_ms = 200;

// The slots of a pump's wait for its device operation.
constexpr DWORD device_done_slot = 0;  // the read or write has completed
constexpr DWORD stop_pumps_slot = 1;   // a takeover or stop
constexpr DWORD slot_count = 2;

bool pumps_must_stop() { return WaitForSingleObject(relay_signals.stop_pumps, 0) == WAIT_OBJECT_0; }

// A device error line on standard output, queued: the pump goes on (or
// raises link_ended) without waiting for whoever reads it.
void report(const char* format, int first, int second = 0) {
    char line[96];  // the longest, "Eeek! WriteFile: wrote %d of %d\n", takes 54
    const int n = std::snprintf(line, sizeof line, format, first, second);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line)
        post_diagnostic(to_standard_output, std::string_view(line, static_cast<std::size_t>(n)));
}

// The device's speed in bit/s; 0 when it cannot tell.
DWORD line_speed() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return GetCommState(port_state.handle, &dcb) ? dcb.BaudRate : 0;
}

// Waits for a pending serial read, or for stop_pumps, which cancels it.
// Returns the GetOverlappedResult result; *count is what was transferred.
BOOL finish_read(OVERLAPPED& overlapped, DWORD* count) {
    HANDLE waits[slot_count];
    waits[device_done_slot] = overlapped.hEvent;
    waits[stop_pumps_slot] = relay_signals.stop_pumps;
    if (WaitForMultipleObjects(slot_count, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + device_done_slot)
        CancelIo(port_state.handle);
    return GetOverlappedResult(port_state.handle, &overlapped, count, TRUE);
}

// Bytes the device has still to send: a pending write's and the driver's.
// MAXDWORD when the device cannot tell.
DWORD output_queued() {
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    DWORD errors = 0;
    return ClearCommError(port_state.handle, &errors, &status) ? status.cbOutQue : MAXDWORD;
}

// True when the client has closed its connection or it has failed, and no
// byte of it is left unread. Bytes still waiting hide whether the client has
// left behind them: the sockets library shows the end of the stream only
// after them.
bool client_gone() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(client_socket, &readable);
    timeval now = {0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1) return false;
    char byte;
    int peeked = recv(client_socket, &byte, 1, MSG_PEEK);
    if (peeked == 0) return true;
    if (peeked > 0) return false;
    int error = WSAGetLastError();
    return error != WSAEWOULDBLOCK && error != WSAEINTR;
}

// Waits for a pending device write of `bytes`, by the stalled-write rule
// (stalled_write.cpp): a takeover or stop lets a write that moves drain and
// cancels a stalled one; a write that stalls while the client has left ends
// the link, and the stop that follows cancels it.
// Returns the GetOverlappedResult result; *count is what was written.
BOOL finish_write(OVERLAPPED& overlapped, DWORD* count, DWORD bytes) {
    HANDLE waits[slot_count];
    waits[device_done_slot] = overlapped.hEvent;
    waits[stop_pumps_slot] = relay_signals.stop_pumps;
    WriteWatch watch;
    DWORD queued = output_queued();
    bool link_end_raised = false;
    for (;;) {
        const long step = next_look_in_ms(watch);
        // Once stopping, only the write itself is waited for.
        const DWORD step_ms = static_cast<DWORD>(step);
        DWORD which = watch.stopping ? WaitForSingleObject(overlapped.hEvent, step_ms)
                                     : WaitForMultipleObjects(slot_count, waits, FALSE, step_ms);
        if (which == WAIT_OBJECT_0 + device_done_slot) break;
        if (which == WAIT_OBJECT_0 + stop_pumps_slot) {
            watch_stop(watch, drain_time_ms(bytes, line_speed()));
            queued = output_queued();
            continue;
        }
        if (which != WAIT_TIMEOUT) {
            CancelIo(port_state.handle);
            break;
        }
        const DWORD now_queued = output_queued();
        const WriteStep next = after_look(watch, now_queued < queued, step);
        queued = now_queued;
        if (next == WriteStep::cancel) {
            CancelIo(port_state.handle);
            break;
        }
        if (next == WriteStep::look_at_client && !link_end_raised && client_gone()) {
            note_link_end(LinkEnd::client_left);
            SetEvent(relay_signals.link_ended);
            link_end_raised = true;
        }
    }
    return GetOverlappedResult(port_state.handle, &overlapped, count, TRUE);
}

// Sends all of a chunk. False when the client has gone.
bool send_all(const char* bytes, int count) {
    while (count > 0) {
        int sent = send(client_socket, bytes, count, 0);
        if (sent > 0) {
            bytes += sent;
            count -= sent;
            link_bytes.to_client += static_cast<unsigned>(sent);
            continue;
        }
        int error = WSAGetLastError();
        if (sent == 0 || (error != WSAEWOULDBLOCK && error != WSAEINTR)) return false;
        // Still non-blocking: wait until the socket takes more.
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(client_socket, &writable);
        select(0, nullptr, &writable, nullptr, nullptr);
    }
    return true;
}

void write_to_device(const char* bytes, DWORD count, OVERLAPPED& overlapped) {
    DWORD written = 0;
    if (!WriteFile(port_state.handle, bytes, count, &written, &overlapped)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (!finish_write(overlapped, &written, count))
                report("Error %d (overlapped) writing to COM port\n", static_cast<int>(GetLastError()));
        } else {
            report("Error %d writing to COM port\n", static_cast<int>(error));
            written = 0;
        }
    }
    if (written != count) report("Eeek! WriteFile: wrote %d of %d\n", static_cast<int>(written), static_cast<int>(count));
    link_bytes.to_device += written;
}

}  // namespace

bool serial_read_failed = false;
RelayFirstBytes relay_first_bytes = {{}, 0};

DWORD WINAPI net_to_serial_pump(LPVOID) {
    std::array<char, chunk_size> buffer;
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = relay_signals.serial_write_done;
    // What the client sent after the CR of "open" goes first, as received,
    // even when a takeover or stop has come already: those bytes were taken
    // from the client like a chunk this pump has read.
    if (relay_first_bytes.count > 0)
        write_to_device(relay_first_bytes.bytes.data(), static_cast<DWORD>(relay_first_bytes.count), overlapped);
    if (pumps_must_stop()) return 0;
    fd_set readable;
    FD_ZERO(&readable);
    for (;;) {
        // Sleep until the client sends, leaves or fails; the supervisor wakes
        // this wait by shutting the socket down. Where that does not wake a
        // select (wine), the wait also ends now and then to look at
        // stop_pumps: a takeover or stop is never held by a silent client.
        if (!FD_ISSET(client_socket, &readable)) FD_SET(client_socket, &readable);
        timeval stop_check = {0, stop_check_interval_ms * 1000};
        if (select(0, &readable, nullptr, nullptr, select_wakes_on_shutdown ? nullptr : &stop_check) == 0) {
            if (pumps_must_stop()) return 0;
            continue;
        }
        int received = recv(client_socket, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (received == 0) {
            note_link_end(LinkEnd::client_left);
            SetEvent(relay_signals.link_ended);  // the client has left
            return 0;
        }
        if (received < 0) {
            int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK && error != WSAEINTR) {
                // A reset or failed connection ends the link like the end of
                // the stream; retrying it would only spin.
                note_link_end(LinkEnd::receive_failed, error);
                SetEvent(relay_signals.link_ended);
                return 0;
            }
            u_long blocking = 0;
            ioctlsocket(client_socket, FIONBIO, &blocking);
        } else {
            write_to_device(buffer.data(), static_cast<DWORD>(received), overlapped);
        }
        if (pumps_must_stop()) return 0;
    }
}

DWORD WINAPI serial_to_net_pump(LPVOID) {
    if (pumps_must_stop()) return 0;
    std::array<char, chunk_size> buffer;
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = relay_signals.serial_read_done;
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(port_state.handle, buffer.data(), chunk_size, &count, &overlapped)) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                // No device open, or the device has gone.
                report("Error %d reading from COM port\n", static_cast<int>(error));
                serial_read_failed = true;
                note_link_end(LinkEnd::device_failed, static_cast<int>(error));
                SetEvent(relay_signals.link_ended);
                return 0;
            }
            // Waiting on stop_pumps too: a device held without read time-outs
            // (after a failed configuration) would otherwise hold this read,
            // and the supervisor's join, for ever.
            if (!finish_read(overlapped, &count)) {
                error = GetLastError();
                if (error == ERROR_TIMEOUT) {
                    count = 0;  // wine's report of a read that timed out empty; Windows reports success
                } else if (error != ERROR_OPERATION_ABORTED) {
                    // The device failed after the read started (unplugged, or
                    // gone): each further read would fail the same way at once.
                    report("Error %d (overlapped) reading from COM port\n", static_cast<int>(error));
                    serial_read_failed = true;
                    note_link_end(LinkEnd::device_failed, static_cast<int>(error));
                    SetEvent(relay_signals.link_ended);
                    return 0;
                }
            }
        }
        if (count > 0 && !send_all(buffer.data(), static_cast<int>(count))) {
            // The client has gone: reading on would pour the device into nothing.
            note_link_end(LinkEnd::send_failed, WSAGetLastError());
            SetEvent(relay_signals.link_ended);
            return 0;
        }
        if (pumps_must_stop()) return 0;
    }
}
