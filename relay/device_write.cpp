// The device writes of net_to_serial_pump, by the stalled-write rule
// (stalled_write.cpp): a takeover or stop lets a write that moves drain and
// cancels a stalled one; a write that stalls while the client has left ends
// the link.
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "relay/link.h"
#include "relay/relay.h"
#include "relay/stalled_write.h"
#include "serial/serial.h"

namespace {

// How long a pending device write waits before the device's queue is first
// measured for the stalled-write rule (finish_write).
constexpr long first_measure_ms = 10;

// The slots of the wait for a pending write.
constexpr DWORD device_done_slot = 0;  // the write has completed
constexpr DWORD stop_pumps_slot = 1;   // a takeover or stop
constexpr DWORD slot_count = 2;

// The device's speed in bit/s; 0 when it cannot tell.
DWORD line_speed(const Link& link) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return GetCommState(link.device, &dcb) ? dcb.BaudRate : 0;
}

// Bytes the device has still to send: a pending write's and the driver's.
// MAXDWORD when the device cannot tell.
DWORD output_queued(Link& link) {
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    DWORD errors = 0;
    if (!ClearCommError(link.device, &errors, &status)) return MAXDWORD;
    if (errors != 0) link.ops->errors_seen(link, errors);  // an RFC 2217 client hears of them
    return status.cbOutQue;
}

// True when the client has closed its connection or it has failed, and no
// byte of it is left unread. Bytes still waiting hide whether the client has
// left behind them: the sockets library shows the end of the stream only
// after them.
bool client_gone(const Link& link) {
    if (socket_readable(link.socket, 0) != 1) return false;
    char byte;
    int peeked = recv(link.socket, &byte, 1, MSG_PEEK);
    if (peeked == 0) return true;
    if (peeked > 0) return false;
    int error = WSAGetLastError();
    return !is_would_block(error);
}

// Waits for a pending device write of `bytes`, by the stalled-write rule
// (stalled_write.cpp): a takeover or stop lets a write that moves drain and
// cancels a stalled one; a write that stalls while the client has left ends
// the link, and the stop that follows cancels it. Once stopping, the watch
// goes on from the write before: a stalled device's second carries over, and
// a moving one's drain time grows by what this write holds.
// Returns the GetOverlappedResult result; *count is what was written.
BOOL finish_write(Link& link, DeviceWriting& writing, DWORD* count, DWORD bytes) {
    OVERLAPPED& overlapped = writing.overlapped;
    HANDLE waits[slot_count];
    waits[device_done_slot] = overlapped.hEvent;
    waits[stop_pumps_slot] = link.stop_pumps;
    WriteWatch& watch = writing.watch;
    // The device's queue is first measured once the write has waited a
    // moment, and the rule's looks count from then: most pending writes end
    // within it (the driver makes room), and a measure costs the driver two
    // calls, one of which waits for the other pump's read to let go.
    DWORD queued = 0;
    bool measured = false;
    if (watch.stopping) {
        watch_more(watch, drain_time_ms(bytes, line_speed(link)));
        queued = output_queued(link);
        measured = true;
    } else {
        watch = WriteWatch{};
    }
    bool link_end_raised = false;
    for (;;) {
        const long step = measured ? next_look_in_ms(watch) : first_measure_ms;
        // Once stopping, only the write itself is waited for.
        const DWORD step_ms = static_cast<DWORD>(step);
        DWORD which = watch.stopping ? WaitForSingleObject(overlapped.hEvent, step_ms)
                                     : WaitForMultipleObjects(slot_count, waits, FALSE, step_ms);
        if (which == WAIT_OBJECT_0 + device_done_slot) break;
        if (which == WAIT_OBJECT_0 + stop_pumps_slot) {
            watch_stop(watch, drain_time_ms(bytes, line_speed(link)));
            queued = output_queued(link);
            measured = true;
            continue;
        }
        if (which != WAIT_TIMEOUT) {
            CancelIo(link.device);
            break;
        }
        const DWORD now_queued = output_queued(link);
        if (!measured) {
            queued = now_queued;
            measured = true;
            continue;
        }
        const WriteStep next = after_look(watch, now_queued < queued, step);
        queued = now_queued;
        if (next == WriteStep::cancel) {
            CancelIo(link.device);
            writing.given_up = true;
            break;
        }
        if (next == WriteStep::look_at_client && !link_end_raised && client_gone(link)) {
            raise_link_end(link, LinkEnd::client_left);
            link_end_raised = true;
        }
    }
    return GetOverlappedResult(link.device, &overlapped, count, TRUE);
}

}  // namespace

void report_device_error(const char* format, int first, int second) {
    char line[96];  // the longest, "Eeek! WriteFile: wrote %d of %d\n", takes 54
    post_diagnostic(to_standard_output, format_line(line, format, first, second));
}

void write_to_device(Link& link, const char* bytes, DWORD count, DeviceWriting& writing) {
    DWORD written = 0;
    if (writing.given_up) {
        // The device took nothing for a stall's time at this stop: another
        // write would only wait as long again.
    } else if (!WriteFile(link.device, bytes, count, &written, &writing.overlapped)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (!finish_write(link, writing, &written, count))
                report_device_error("Error %d (overlapped) writing to COM port\n", static_cast<int>(GetLastError()));
        } else {
            report_device_error("Error %d writing to COM port\n", static_cast<int>(error));
            written = 0;
        }
    }
    if (written != count)
        report_device_error("Eeek! WriteFile: wrote %d of %d\n", static_cast<int>(written), static_cast<int>(count));
    link.trail.bytes.to_device += written;
}
