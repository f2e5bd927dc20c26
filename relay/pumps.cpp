// The two pump threads: client to serial device, serial device to client.
// Bytes pass unchanged, in chunks of at most 1024, one buffer per direction
// (a line-control link receives up to 2048 wire bytes: line_control.h).
#include <array>
#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "relay/line_control.h"
#include "relay/relay.h"
#include "relay/stalled_write.h"
#include "relay/telnet_link.h"
#include "serial/serial.h"

namespace {

constexpr DWORD chunk_size = 1024;
constexpr DWORD stop_check_interval_ms = 200;
// How long a pending device write waits before the device's queue is first
// measured for the stalled-write rule (finish_write).
constexpr long first_measure_ms = 10;

// The slots of a pump's wait for its device operation or its send.
constexpr DWORD device_done_slot = 0;  // the read or write has completed
constexpr DWORD send_done_slot = 0;    // the send to the client has completed
constexpr DWORD stop_pumps_slot = 1;   // a takeover or stop
constexpr DWORD slot_count = 2;
constexpr DWORD replies_slot = 2;      // a line-control link's replies wait to be sent

bool pumps_must_stop() { return WaitForSingleObject(relay_signals.stop_pumps, 0) == WAIT_OBJECT_0; }

// A device error line on standard output, queued: the pump goes on (or
// raises link_ended) without waiting for whoever reads it.
void report(const char* format, int first, int second = 0) {
    char line[96];  // the longest, "Eeek! WriteFile: wrote %d of %d\n", takes 54
    post_diagnostic(to_standard_output, format_line(line, format, first, second));
}

// The device's speed in bit/s; 0 when it cannot tell.
DWORD line_speed() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return GetCommState(port_state.handle, &dcb) ? dcb.BaudRate : 0;
}

// Bytes the device has still to send: a pending write's and the driver's.
// MAXDWORD when the device cannot tell.
DWORD output_queued() {
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    DWORD errors = 0;
    if (!ClearCommError(port_state.handle, &errors, &status)) return MAXDWORD;
    if (errors != 0 && link_kind == LinkKind::line_control) telnet_link_errors_seen(errors);  // the client hears of them
    return status.cbOutQue;
}

// True when the client has closed its connection or it has failed, and no
// byte of it is left unread. Bytes still waiting hide whether the client has
// left behind them: the sockets library shows the end of the stream only
// after them.
bool client_gone() {
    if (socket_readable(client_socket, 0) != 1) return false;
    char byte;
    int peeked = recv(client_socket, &byte, 1, MSG_PEEK);
    if (peeked == 0) return true;
    if (peeked > 0) return false;
    int error = WSAGetLastError();
    return !is_would_block(error);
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
    // The device's queue is first measured once the write has waited a
    // moment, and the rule's looks count from then: most pending writes end
    // within it (the driver makes room), and a measure costs the driver two
    // calls, one of which waits for the other pump's read to let go.
    DWORD queued = 0;
    bool measured = false;
    bool link_end_raised = false;
    for (;;) {
        const long step = measured ? next_look_in_ms(watch) : first_measure_ms;
        // Once stopping, only the write itself is waited for.
        const DWORD step_ms = static_cast<DWORD>(step);
        DWORD which = watch.stopping ? WaitForSingleObject(overlapped.hEvent, step_ms)
                                     : WaitForMultipleObjects(slot_count, waits, FALSE, step_ms);
        if (which == WAIT_OBJECT_0 + device_done_slot) break;
        if (which == WAIT_OBJECT_0 + stop_pumps_slot) {
            watch_stop(watch, drain_time_ms(bytes, line_speed()));
            queued = output_queued();
            measured = true;
            continue;
        }
        if (which != WAIT_TIMEOUT) {
            CancelIo(port_state.handle);
            break;
        }
        const DWORD now_queued = output_queued();
        if (!measured) {
            queued = now_queued;
            measured = true;
            continue;
        }
        const WriteStep next = after_look(watch, now_queued < queued, step);
        queued = now_queued;
        if (next == WriteStep::cancel) {
            CancelIo(port_state.handle);
            break;
        }
        if (next == WriteStep::look_at_client && !link_end_raised && client_gone()) {
            raise_link_end(LinkEnd::client_left);
            link_end_raised = true;
        }
    }
    return GetOverlappedResult(port_state.handle, &overlapped, count, TRUE);
}

enum class SendEnd { sent, stopped, failed };

// Sends all of a chunk to the client. The send is overlapped and waited for
// together with stop_pumps, so a client that has stopped reading never holds
// a takeover or a stop: they cancel the send. A send that the client takes
// nothing of for client_send_limit_ms (a client whose host has vanished)
// is cancelled too and fails with WSAETIMEDOUT. *error is the failure's.
SendEnd send_to_client(const char* bytes, DWORD count, OVERLAPPED& overlapped, int* error) {
    while (count > 0) {
        WSABUF buffer = {count, const_cast<char*>(bytes)};
        DWORD sent = 0;
        if (WSASend(client_socket, &buffer, 1, &sent, 0, &overlapped, nullptr) != 0) {
            *error = WSAGetLastError();
            if (*error != WSA_IO_PENDING) return SendEnd::failed;
            HANDLE waits[slot_count];
            waits[send_done_slot] = overlapped.hEvent;
            waits[stop_pumps_slot] = relay_signals.stop_pumps;
            const DWORD which = WaitForMultipleObjects(slot_count, waits, FALSE, client_send_limit_ms);
            if (which != WAIT_OBJECT_0 + send_done_slot)
                CancelIoEx(reinterpret_cast<HANDLE>(client_socket), &overlapped);
            // The buffer is the send's until it has completed, cancelled or not;
            // a send that completed before the cancel keeps its result.
            DWORD flags = 0;
            const BOOL done = WSAGetOverlappedResult(client_socket, &overlapped, &sent, TRUE, &flags);
            link_bytes.to_client += sent;
            if (!done) {
                *error = WSAGetLastError();
                if (*error != WSA_OPERATION_ABORTED) return SendEnd::failed;
                if (which == WAIT_OBJECT_0 + stop_pumps_slot) return SendEnd::stopped;
                if (which == WAIT_TIMEOUT) *error = WSAETIMEDOUT;
                return SendEnd::failed;
            }
        } else {
            link_bytes.to_client += sent;
        }
        bytes += sent;
        count -= sent;
    }
    return SendEnd::sent;
}

// A line-control link's queued replies, all sent (line_control.h): this
// pump is the only one that sends to its client.
SendEnd send_replies(OVERLAPPED& sending, int* error) {
    ResetEvent(relay_signals.line_control_wake);
    for (std::span<const char> replies = telnet_link_pending(); !replies.empty(); replies = telnet_link_pending()) {
        const SendEnd sent = send_to_client(replies.data(), static_cast<DWORD>(replies.size()), sending, error);
        if (sent != SendEnd::sent) return sent;
        line_control_sent(replies.size());
    }
    return SendEnd::sent;
}

// What the modem lines and line errors have done since the last look, to a
// line-control client.
SendEnd send_line_news(OVERLAPPED& sending, int* error) {
    std::array<char, telnet_link_news_max> news;
    const std::size_t count = line_control_look(news.data());
    return count == 0 ? SendEnd::sent : send_to_client(news.data(), static_cast<DWORD>(count), sending, error);
}

// Waits for a pending serial read, or for stop_pumps, which cancels it. On a
// line-control link the replies the other pump queues meanwhile are sent
// while the read stays pending; *replies says how that went, and a failed
// or stopped send cancels the read too.
// Returns the GetOverlappedResult result; *count is what was transferred.
BOOL finish_read(OVERLAPPED& overlapped, DWORD* count, OVERLAPPED& sending, SendEnd* replies, int* error) {
    const bool line_control = link_kind == LinkKind::line_control;
    HANDLE waits[slot_count + 1];
    waits[device_done_slot] = overlapped.hEvent;
    waits[stop_pumps_slot] = relay_signals.stop_pumps;
    waits[replies_slot] = relay_signals.line_control_wake;
    *replies = SendEnd::sent;
    for (;;) {
        const DWORD which = WaitForMultipleObjects(line_control ? slot_count + 1 : slot_count, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + device_done_slot) break;
        if (which == WAIT_OBJECT_0 + replies_slot) {
            *replies = send_replies(sending, error);
            if (*replies == SendEnd::sent) continue;
        }
        CancelIo(port_state.handle);
        break;
    }
    return GetOverlappedResult(port_state.handle, &overlapped, count, TRUE);
}

}  // namespace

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

bool serial_read_failed = false;
RelayFirstBytes relay_first_bytes = {{}, 0};

namespace {

// A line-control link's wire bytes kept at the front of `buffer`: a write's
// worth taken (line_control_from_client), or all of them; what is left moves
// to the front. False when stop_pumps came while replies waited for room.
bool take_from_client(char* buffer, DWORD& kept, bool all, OVERLAPPED& overlapped) {
    do {
        DWORD taken = 0;
        if (!line_control_from_client(buffer, kept, overlapped, &taken)) return false;
        kept -= taken;
        std::memmove(buffer, buffer + taken, kept);
    } while (all && kept > 0);
    return true;
}

}  // namespace

DWORD WINAPI net_to_serial_pump(LPVOID) {
    const bool line_control = link_kind == LinkKind::line_control;
    std::array<char, line_control_receive_max> buffer;
    const DWORD receive_max = line_control ? line_control_receive_max : chunk_size;
    // A line-control link's wire bytes received but not yet taken: they stay
    // at the front of the buffer and go on before the pump sleeps again.
    DWORD kept = 0;
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = relay_signals.serial_write_done;
    // What the client sent after the CR of "open" goes first, as received,
    // even when a takeover or stop has come already: those bytes were taken
    // from the client like a chunk this pump has read.
    if (relay_first_bytes.count > 0)
        write_to_device(relay_first_bytes.bytes.data(), static_cast<DWORD>(relay_first_bytes.count), overlapped);
    if (pumps_must_stop()) return 0;
    for (;;) {
        // Sleep until the client sends, leaves or fails; the supervisor wakes
        // this wait by shutting the socket down. Where that does not wake a
        // select (wine), the wait also ends now and then to look at
        // stop_pumps: a takeover or stop is never held by a silent client.
        // With wire bytes kept it only looks whether more have come.
        const DWORD wait_ms = kept > 0 ? 0 : select_wakes_on_shutdown ? INFINITE : stop_check_interval_ms;
        const int ready = socket_readable(client_socket, wait_ms);
        if (ready == 0 && kept == 0) {
            if (pumps_must_stop()) return 0;
            continue;
        }
        if (ready == 0) {
            if (!take_from_client(buffer.data(), kept, false, overlapped)) return 0;
        } else {
            int received = recv(client_socket, buffer.data() + kept, static_cast<int>(receive_max - kept), 0);
            const int error = received < 0 ? WSAGetLastError() : 0;
            if (received < 0 && is_would_block(error)) {
                make_blocking(client_socket);
            } else if (received <= 0) {
                // What the client sent before it left reaches the device first.
                if (kept > 0 && !take_from_client(buffer.data(), kept, true, overlapped)) return 0;
                // A reset or failed connection ends the link like the end of
                // the stream; retrying it would only spin.
                if (received == 0)
                    raise_link_end(LinkEnd::client_left);  // the client has left
                else
                    raise_link_end(LinkEnd::receive_failed, error);
                return 0;
            } else if (line_control) {
                kept += static_cast<DWORD>(received);
                if (!take_from_client(buffer.data(), kept, false, overlapped)) return 0;
            } else {
                write_to_device(buffer.data(), static_cast<DWORD>(received), overlapped);
            }
        }
        // Every byte received is the device's before a takeover or stop.
        if (pumps_must_stop()) {
            if (kept > 0) take_from_client(buffer.data(), kept, true, overlapped);
            return 0;
        }
    }
}

namespace {

// How often a line-control link looks at the modem lines while data flows:
// every this many reads (a silent read, every 50 ms, looks too).
constexpr unsigned line_look_every_reads = 16;
constexpr DWORD suspended_look_ms = 50;

// A line-control link, before each read: the replies queued, what the lines
// did, and while the client holds the data back (FLOWCONTROL-SUSPEND) no
// read at all, only replies and the stop.
SendEnd before_read(OVERLAPPED& sending, bool look, int* error) {
    for (;;) {
        SendEnd sent = send_replies(sending, error);
        if (sent == SendEnd::sent && look) sent = send_line_news(sending, error);
        if (sent != SendEnd::sent || !telnet_link_suspended()) return sent;
        HANDLE waits[2] = {relay_signals.line_control_wake, relay_signals.stop_pumps};
        if (WaitForMultipleObjects(2, waits, FALSE, suspended_look_ms) == WAIT_OBJECT_0 + 1) return SendEnd::stopped;
    }
}

// Ends the link for a send that failed; true when the pump is to return.
bool send_ended(SendEnd sent, int error) {
    if (sent == SendEnd::sent) return false;
    if (sent == SendEnd::failed) {
        // The client has gone: reading on would pour the device into nothing.
        raise_link_end(LinkEnd::send_failed, error);
    }
    return true;
}

}  // namespace

DWORD WINAPI serial_to_net_pump(LPVOID) {
    if (pumps_must_stop()) return 0;
    const bool line_control = link_kind == LinkKind::line_control;
    std::array<char, chunk_size> buffer;
    std::array<char, 2 * chunk_size> escaped;  // a line-control link's chunk, 0xFF doubled
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = relay_signals.serial_read_done;
    OVERLAPPED sending;
    std::memset(&sending, 0, sizeof sending);
    sending.hEvent = WSACreateEvent();
    if (sending.hEvent == WSA_INVALID_EVENT) {
        // Without it nothing could be sent: the link cannot run.
        raise_link_end(LinkEnd::send_failed, WSAGetLastError());
        return 0;
    }
    unsigned reads = 0;
    bool look = true;
    for (;;) {
        int error = 0;
        // Each send's result first, then its error: an argument list would
        // leave the order in which they are read open.
        if (line_control) {
            const SendEnd sent = before_read(sending, look, &error);
            if (send_ended(sent, error)) break;
        }
        DWORD count = 0;
        if (!ReadFile(port_state.handle, buffer.data(), chunk_size, &count, &overlapped)) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                // No device open, or the device has gone.
                report("Error %d reading from COM port\n", static_cast<int>(error));
                serial_read_failed = true;
                raise_link_end(LinkEnd::device_failed, static_cast<int>(error));
                break;
            }
            // Waiting on stop_pumps too: a device held without read time-outs
            // (after a failed configuration) would otherwise hold this read,
            // and the supervisor's join, for ever.
            SendEnd replies = SendEnd::sent;
            int send_error = 0;
            const BOOL read = finish_read(overlapped, &count, sending, &replies, &send_error);
            if (send_ended(replies, send_error)) break;
            if (!read) {
                error = GetLastError();
                if (error == ERROR_TIMEOUT) {
                    count = 0;  // wine's report of a read that timed out empty; Windows reports success
                } else if (error != ERROR_OPERATION_ABORTED) {
                    // The device failed after the read started (unplugged, or
                    // gone): each further read would fail the same way at once.
                    report("Error %d (overlapped) reading from COM port\n", static_cast<int>(error));
                    serial_read_failed = true;
                    raise_link_end(LinkEnd::device_failed, static_cast<int>(error));
                    break;
                }
            }
        }
        look = count == 0 || ++reads % line_look_every_reads == 0;
        if (count > 0) {
            const char* bytes = buffer.data();
            if (line_control) {
                count = static_cast<DWORD>(telnet_link_escape(buffer.data(), count, escaped.data()));
                bytes = escaped.data();
            }
            const SendEnd sent = send_to_client(bytes, count, sending, &error);
            if (send_ended(sent, error)) break;
        }
        if (pumps_must_stop()) break;
    }
    WSACloseEvent(sending.hEvent);
    return 0;
}
