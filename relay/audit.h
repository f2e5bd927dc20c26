// The audit trail: one line on the debugger channel for each event of a
// client's session, so that whoever runs the server can see who connected,
// to what and why a link ended (relay/audit.cpp holds the lines' texts).
// Each link keeps a trail record of its own (LinkTrail): its client, why it
// ended, what it moved and the line changes it holds back. Every procedure
// runs on the supervisor's thread but note_link_end (any thread), the line
// changes and byte counts (the link's pumps), and audit_stop_requested (the
// service control handler's as well).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"

struct SerialLine;

enum class LinkEnd {
    client_left,     // end of the stream, or a stalled write after the client left
    receive_failed,  // with the receive's error: a reset, or a keep-alive time-out
    send_failed,     // with the send's error: a reset, or the send time-out
    device_failed,   // with the serial read's error
    takeover,
    stop,
};
enum class PortClose { close_command, autoclose, device_failed, other_port, stop, rfc2217_client, rfc2217_end };

// Data bytes a link has moved, never the Telnet framing. Each pump adds what
// it moves to its own count; the supervisor reads and clears them only while
// no pump runs.
struct LinkBytes {
    alignas(64) unsigned long long to_device;
    alignas(64) unsigned long long to_client;
};

// What an RFC 2217 client changes of its link's line: each has its own
// trail line at most once a second.
enum class LineChange { speed, data_bits, parity, stop_bits, flow_control, dtr, rts, break_state, purge };
constexpr int line_change_kinds = 9;

// "255.255.255.255:65535"
struct ClientName {
    char text[24];
};

// The trail of one kind of line change on a link. A client can change its
// line as fast as it can send (a million changes a few seconds): one line a
// second for each kind keeps the trail readable and its queue from dropping
// the lines of other events, and every change is still counted.
struct ChangeTrail {
    char last[48];       // the last change, as its line names it
    unsigned long held;  // changes since the last line of this kind
    std::chrono::steady_clock::time_point written_at;
    bool written;  // a line of this kind on this link
};

// One link's trail record. Set up once with link_trail_init.
struct LinkTrail {
    ClientName client;    // the link's client; empty when there is none
    ClientName newcomer;  // accepted while another client holds the link
    // 0 while the link has no end noted, else its LinkEnd plus 1: set by
    // InterlockedCompareExchange, since both pumps may note at once, and
    // read or cleared only while no pump runs. end_error is written only by
    // the thread whose note won.
    LONG end;
    int end_error;
    LinkBytes bytes;
    // An RFC 2217 link's: its listener's TCP port and COM port (0 for the
    // console's link), which its lines name.
    unsigned short rfc2217_port;
    int com_port;
    // Both pumps of a link and then the supervisor use the change trails: the
    // lock makes them take turns (each holds it only to format a line).
    CRITICAL_SECTION changes_lock;
    std::array<ChangeTrail, line_change_kinds> changes;
    std::atomic<unsigned long> changes_held;  // over all kinds: audit_line_changes_due's quick look
};
void link_trail_init(LinkTrail& trail, unsigned short rfc2217_port, int com_port);

// The accepted client, by its IPv4 address and port; for an RFC 2217 link
// the line names its listener.
void audit_connected(LinkTrail& trail, const sockaddr_in& peer);
// An RFC 2217 client's change of its link's line ("speed 19200",
// "DTR off"); from the client-reading pump. The first change of its kind on
// a link is written at once; later ones a second or more after the last
// line of their kind too, and the others are held: the next line of the
// kind names the last of them and how many changes it stands for
// ("speed 9600 (last of 5000 changes)").
void audit_line_change(LinkTrail& trail, LineChange which, const char* change);
// Writes the held changes whose second is over; from the device-reading
// pump, which looks often enough when nothing else happens (and costs only
// an atomic load when nothing is held).
void audit_line_changes_due(LinkTrail& trail);
// The newcomer takes over from the link's client (and so ends its link).
void audit_takeover(LinkTrail& trail);
// An RFC 2217 newcomer refused: its port is held and its listener refuses.
void audit_refused(const sockaddr_in& peer, int com_port, unsigned short rfc2217_port);
// Why the link ends; from any thread. The first note of a link wins: what
// follows it (the other pump seeing the stop, say) is its consequence.
void note_link_end(LinkTrail& trail, LinkEnd reason, int error = 0);
// The link has ended (its pumps joined, its socket not yet closed): the line
// changes still held, then the reason noted and the bytes moved each way. A
// newcomer that took over is the link's client from then on.
void audit_link_ended(LinkTrail& trail);
// The console's port: after open_port, and after apply_line_settings with
// the line the device ran on before (a reconfiguration that changed nothing
// writes nothing).
void audit_port_opened(std::int32_t port, int result, int error);
void audit_port_reconfigured(const SerialLine& before, int result, int error);
// Just before close_port: names the device it releases, if an "opened" line
// named it (a device held after a failed open gets no line).
void audit_port_closing(PortClose reason);
// An RFC 2217 link's own device: opened (with the line it runs on), and
// closing once it was opened.
void audit_device_opened(int port, const SerialLine& line, int result, int error);
void audit_device_closing(int port, PortClose reason);
// Once stop_service is raised: by the control handler, and by the supervisor
// as it acts on it, before any line of what the stop ends. Whichever comes
// first writes the line; it is written once.
void audit_stop_requested();
// An RFC 2217 listener is up: its TCP port, its COM port, the line its links
// start from and what a newcomer gets. Once for each, when the supervisor
// starts.
void audit_rfc2217_listening(unsigned short port, int com_port, std::int32_t speed, const SerialLine* framing,
                             bool refuse);
// The foreground mode: its operator reads the trail on standard error as
// well, where the debugger channel does not lead on every system.
void echo_audit_trail_to_stderr();
