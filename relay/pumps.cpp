// The two pump threads: client to serial device, serial device to client,
// one buffer per direction. What the bytes become on the way is the link
// kind's (link_kinds.h): unchanged, in chunks of at most 1024, for a console
// client; framed in Telnet for an RFC 2217 client.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "relay/link.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

constexpr DWORD chunk_size = 1024;
// Room for the most wire bytes any kind of link receives at a time.
constexpr DWORD receive_buffer_size = 2048;
constexpr DWORD stop_check_interval_ms = 200;

// The slots of a pump's wait for its device read or its send.
constexpr DWORD device_done_slot = 0;  // the read has completed
constexpr DWORD send_done_slot = 0;    // the send to the client has completed
constexpr DWORD stop_pumps_slot = 1;   // a takeover or stop
constexpr DWORD slot_count = 2;
constexpr DWORD replies_slot = 2;  // replies wait to be sent (rfc2217_wake)

bool pumps_must_stop(const Link& link) { return WaitForSingleObject(link.stop_pumps, 0) == WAIT_OBJECT_0; }

enum class SendEnd { sent, stopped, failed };

// How much the system may hold of what is sent to the client: about a
// second of the link's data, at the rate it has gone to the client over the
// last second, within these bounds. Left to itself the system grows a
// connection's send buffer to megabytes, which a device at 9600 baud takes
// an hour to fill: until then every send completes at once, also toward a
// client whose window has closed (one that has stopped reading, however
// well its host answers), and no send ever waits out client_send_limit_ms.
// Kept to a second's worth, such a client fills it within about a second
// (at the least, the system's smallest buffer: some 3.5 KiB of data on
// Linux, under 4 s at 9600 baud) and the send that then waits ends the link.
constexpr int send_buffer_least = 2048;  // the system makes it no smaller than its own least
constexpr int send_buffer_most = 256 * 1024;
constexpr std::chrono::milliseconds send_rate_period{1000};

// serial_to_net_pump's send to the client: its overlapped record and how
// fast the sends have gone.
struct ClientSend {
    OVERLAPPED overlapped;
    std::chrono::steady_clock::time_point period_start;
    unsigned long long period_bytes;
    int buffer;  // the send buffer asked for last; 0 before the first period has ended
};

// Counts a send's bytes and, once a period is over, sizes the socket's send
// buffer to the period's rate. Best effort: a system that refuses it keeps
// its own.
void pace_send_buffer(Link& link, ClientSend& sending, DWORD sent) {
    sending.period_bytes += sent;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - sending.period_start);
    if (elapsed < send_rate_period) return;
    const unsigned long long per_second =
        sending.period_bytes * 1000 / static_cast<unsigned long long>(elapsed.count());
    int buffer = send_buffer_least;
    while (buffer < send_buffer_most && static_cast<unsigned long long>(buffer) < per_second) buffer *= 2;
    if (buffer != sending.buffer) {
        setsockopt(link.socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
        sending.buffer = buffer;
    }
    sending.period_start = now;
    sending.period_bytes = 0;
}

// Sends all of a chunk to the client. The send is overlapped and waited for
// together with stop_pumps, so a client that has stopped reading never holds
// a takeover or a stop: they cancel the send. A send that the client takes
// nothing of for client_send_limit_ms (a client whose host has vanished, or
// whose window has stayed closed) is cancelled too and fails with
// WSAETIMEDOUT. *error is the failure's; *moved (when given) counts the
// bytes the socket took.
SendEnd send_to_client(Link& link, const char* bytes, DWORD count, ClientSend& sending, int* error,
                       DWORD* moved = nullptr) {
    OVERLAPPED& overlapped = sending.overlapped;
    while (count > 0) {
        WSABUF buffer = {count, const_cast<char*>(bytes)};
        DWORD sent = 0;
        if (WSASend(link.socket, &buffer, 1, &sent, 0, &overlapped, nullptr) != 0) {
            *error = WSAGetLastError();
            if (*error != WSA_IO_PENDING) return SendEnd::failed;
            HANDLE waits[slot_count];
            waits[send_done_slot] = overlapped.hEvent;
            waits[stop_pumps_slot] = link.stop_pumps;
            const DWORD which = WaitForMultipleObjects(slot_count, waits, FALSE, client_send_limit_ms);
            if (which != WAIT_OBJECT_0 + send_done_slot) CancelIoEx(reinterpret_cast<HANDLE>(link.socket), &overlapped);
            // The buffer is the send's until it has completed, cancelled or not;
            // a send that completed before the cancel keeps its result.
            DWORD flags = 0;
            const BOOL done = WSAGetOverlappedResult(link.socket, &overlapped, &sent, TRUE, &flags);
            if (moved != nullptr) *moved += sent;
            if (!done) {
                *error = WSAGetLastError();
                if (*error != WSA_OPERATION_ABORTED) return SendEnd::failed;
                if (which == WAIT_OBJECT_0 + stop_pumps_slot) return SendEnd::stopped;
                if (which == WAIT_TIMEOUT) *error = WSAETIMEDOUT;
                return SendEnd::failed;
            }
            // Only now: its setsockopt sets the last error.
            pace_send_buffer(link, sending, sent);
        } else {
            if (moved != nullptr) *moved += sent;
            pace_send_buffer(link, sending, sent);
        }
        bytes += sent;
        count -= sent;
    }
    return SendEnd::sent;
}

// What the link has queued for its client besides the device's bytes (an
// RFC 2217 link's replies), all sent: this pump is the only one that sends
// to the client.
SendEnd send_replies(Link& link, ClientSend& sending, int* error) {
    ResetEvent(link.wake);
    for (std::span<const char> replies = link.ops->pending(link); !replies.empty(); replies = link.ops->pending(link)) {
        const SendEnd sent = send_to_client(link, replies.data(), static_cast<DWORD>(replies.size()), sending, error);
        if (sent != SendEnd::sent) return sent;
        link.ops->sent(link, replies.size());
    }
    return SendEnd::sent;
}

// What the modem lines and line errors have done since the last look, to
// the client.
SendEnd send_line_news(Link& link, ClientSend& sending, int* error) {
    std::array<char, link_news_max> news;
    const std::size_t count = link.ops->news(link, news.data());
    return count == 0 ? SendEnd::sent : send_to_client(link, news.data(), static_cast<DWORD>(count), sending, error);
}

// Waits for a pending serial read, or for stop_pumps, which cancels it. The
// replies the other pump queues meanwhile (an RFC 2217 link's) are sent
// while the read stays pending; *replies says how that went, and a failed
// or stopped send cancels the read too.
// Returns the GetOverlappedResult result; *count is what was transferred.
BOOL finish_read(Link& link, OVERLAPPED& overlapped, DWORD* count, ClientSend& sending, SendEnd* replies, int* error) {
    HANDLE waits[slot_count + 1];
    waits[device_done_slot] = overlapped.hEvent;
    waits[stop_pumps_slot] = link.stop_pumps;
    waits[replies_slot] = link.wake;
    *replies = SendEnd::sent;
    for (;;) {
        const DWORD which = WaitForMultipleObjects(slot_count + 1, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + device_done_slot) break;
        if (which == WAIT_OBJECT_0 + replies_slot) {
            *replies = send_replies(link, sending, error);
            if (*replies == SendEnd::sent) continue;
        }
        CancelIo(link.device);
        break;
    }
    return GetOverlappedResult(link.device, &overlapped, count, TRUE);
}

}  // namespace

RelayFirstBytes relay_first_bytes = {{}, 0};

DWORD WINAPI net_to_serial_pump(LPVOID parameter) {
    Link& link = *static_cast<Link*>(parameter);
    const LinkOps& ops = *link.ops;
    std::array<char, receive_buffer_size> buffer;
    const DWORD receive_max = ops.receive_max;
    // Wire bytes received but not yet taken to the device (an RFC 2217 link
    // takes a write's worth at a time): they stay at the front of the buffer
    // and go on before the pump sleeps again.
    DWORD kept = 0;
    DeviceWriting writing = {};
    writing.overlapped.hEvent = link.write_done;
    // What the client sent after the CR of "open" goes first, as received,
    // even when a takeover or stop has come already: those bytes were taken
    // from the client like a chunk this pump has read.
    if (link.first_bytes != nullptr && link.first_bytes->count > 0)
        write_to_device(link, link.first_bytes->bytes.data(), static_cast<DWORD>(link.first_bytes->count), writing);
    if (pumps_must_stop(link)) return 0;
    for (;;) {
        // Sleep until the client sends, leaves or fails; the supervisor wakes
        // this wait by shutting the socket down. Where that does not wake a
        // select (wine), the wait also ends now and then to look at
        // stop_pumps: a takeover or stop is never held by a silent client.
        // With wire bytes kept it only looks whether more have come.
        const DWORD wait_ms = kept > 0 ? 0 : select_wakes_on_shutdown ? INFINITE : stop_check_interval_ms;
        const int ready = socket_readable(link.socket, wait_ms);
        if (ready == 0 && kept == 0) {
            if (pumps_must_stop(link)) return 0;
            continue;
        }
        if (ready == 0) {
            if (!ops.to_device(link, buffer.data(), kept, false, writing)) return 0;
        } else {
            int received = recv(link.socket, buffer.data() + kept, static_cast<int>(receive_max - kept), 0);
            const int error = received < 0 ? WSAGetLastError() : 0;
            if (received < 0 && is_would_block(error)) {
                make_blocking(link.socket);
            } else if (received <= 0) {
                // What the client sent before it left reaches the device first.
                if (kept > 0 && !ops.to_device(link, buffer.data(), kept, true, writing)) return 0;
                // A reset or failed connection ends the link like the end of
                // the stream; retrying it would only spin.
                if (received == 0) raise_link_end(link, LinkEnd::client_left);  // the client has left
                else raise_link_end(link, LinkEnd::receive_failed, error);
                return 0;
            } else {
                kept += static_cast<DWORD>(received);
                if (!ops.to_device(link, buffer.data(), kept, false, writing)) return 0;
            }
        }
        // Every byte received is the device's before a takeover or stop.
        if (pumps_must_stop(link)) {
            if (kept > 0) ops.to_device(link, buffer.data(), kept, true, writing);
            return 0;
        }
    }
}

namespace {

// How often a link looks at the modem lines while data flows:
// every this many reads (a silent read, every 50 ms, looks too).
constexpr unsigned line_look_every_reads = 16;
constexpr DWORD suspended_look_ms = 50;

// Before each read: the replies queued, what the lines did, and while the
// client holds the data back (an RFC 2217 client's FLOWCONTROL-SUSPEND) no
// read at all, only replies and the stop.
SendEnd before_read(Link& link, ClientSend& sending, bool look, int* error) {
    for (;;) {
        SendEnd sent = send_replies(link, sending, error);
        if (sent == SendEnd::sent && look) sent = send_line_news(link, sending, error);
        if (sent != SendEnd::sent || !link.ops->suspended(link)) return sent;
        HANDLE waits[2] = {link.wake, link.stop_pumps};
        if (WaitForMultipleObjects(2, waits, FALSE, suspended_look_ms) == WAIT_OBJECT_0 + 1) return SendEnd::stopped;
    }
}

// Ends the link for a send that failed; true when the pump is to return.
bool send_ended(Link& link, SendEnd sent, int error) {
    if (sent == SendEnd::sent) return false;
    if (sent == SendEnd::failed) {
        // The client has gone: reading on would pour the device into nothing.
        raise_link_end(link, LinkEnd::send_failed, error);
    }
    return true;
}

}  // namespace

DWORD WINAPI serial_to_net_pump(LPVOID parameter) {
    Link& link = *static_cast<Link*>(parameter);
    if (pumps_must_stop(link)) return 0;
    std::array<char, chunk_size> buffer;
    std::array<char, 2 * chunk_size> wire;  // a chunk framed for the wire (an RFC 2217 link's: 0xFF doubled)
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = link.read_done;
    ClientSend sending;
    std::memset(&sending.overlapped, 0, sizeof sending.overlapped);
    sending.period_start = std::chrono::steady_clock::now();
    sending.period_bytes = 0;
    sending.buffer = 0;
    sending.overlapped.hEvent = WSACreateEvent();
    if (sending.overlapped.hEvent == WSA_INVALID_EVENT) {
        // Without it nothing could be sent: the link cannot run.
        raise_link_end(link, LinkEnd::send_failed, WSAGetLastError());
        return 0;
    }
    unsigned reads = 0;
    bool look = true;
    for (;;) {
        int error = 0;
        // Each send's result first, then its error: an argument list would
        // leave the order in which they are read open.
        if (send_ended(link, before_read(link, sending, look, &error), error)) break;
        DWORD count = 0;
        if (!ReadFile(link.device, buffer.data(), chunk_size, &count, &overlapped)) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                // No device open, or the device has gone.
                report_device_error("Error %d reading from COM port\n", static_cast<int>(error));
                link.read_failed = true;
                raise_link_end(link, LinkEnd::device_failed, static_cast<int>(error));
                break;
            }
            // Waiting on stop_pumps too: a device held without read time-outs
            // (after a failed configuration) would otherwise hold this read,
            // and the supervisor's join, for ever.
            SendEnd replies = SendEnd::sent;
            int send_error = 0;
            const BOOL read = finish_read(link, overlapped, &count, sending, &replies, &send_error);
            if (send_ended(link, replies, send_error)) break;
            if (!read) {
                error = GetLastError();
                if (error == ERROR_TIMEOUT) {
                    count = 0;  // wine's report of a read that timed out empty; Windows reports success
                } else if (error != ERROR_OPERATION_ABORTED) {
                    // The device failed after the read started (unplugged, or
                    // gone): each further read would fail the same way at once.
                    report_device_error("Error %d (overlapped) reading from COM port\n", static_cast<int>(error));
                    link.read_failed = true;
                    raise_link_end(link, LinkEnd::device_failed, static_cast<int>(error));
                    break;
                }
            }
        }
        look = count == 0 || ++reads % line_look_every_reads == 0;
        if (count > 0) {
            // The trail counts the device's bytes, never the framing around them.
            DWORD wire_count = count;
            const char* bytes = link.ops->to_wire(link, buffer.data(), &wire_count, wire.data());
            DWORD moved = 0;
            const SendEnd sent = send_to_client(link, bytes, wire_count, sending, &error, &moved);
            link.trail.bytes.to_client += moved == wire_count ? count : link.ops->data_in_wire(bytes, moved);
            if (send_ended(link, sent, error)) break;
        }
        if (pumps_must_stop(link)) break;
    }
    WSACloseEvent(sending.overlapped.hEvent);
    return 0;
}
