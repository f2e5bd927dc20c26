// The audit trail: one line on the debugger channel for each event of a
// client's session, so that whoever runs the server can see who connected,
// to what and why a link ended (relay/audit.cpp holds the lines' texts).
// Every procedure but note_link_end runs on the supervisor's thread, and
// audit_stop_requested on the service control handler's as well.
#pragma once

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

// Bytes the current link has moved. Each pump adds what it moves to its own
// count; the supervisor reads and clears them only while no pump runs.
struct LinkBytes {
    alignas(64) unsigned long long to_device;
    alignas(64) unsigned long long to_client;
};
extern LinkBytes link_bytes;

// The accepted client, by its IPv4 address and port.
void audit_connected(const sockaddr_in& peer);
// The same for a client of the RFC 2217 listener: the line names it.
void audit_connected_rfc2217(const sockaddr_in& peer);
// What an RFC 2217 client changes of its link's line: each has its own
// trail line at most once a second.
enum class LineChange { speed, data_bits, parity, stop_bits, flow_control, dtr, rts, break_state, purge };
constexpr int line_change_kinds = 9;
// An RFC 2217 client's change of its link's line ("speed 19200",
// "DTR off"); from the client-reading pump. The first change of its kind on
// a link is written at once; later ones a second or more after the last
// line of their kind too, and the others are held: the next line of the
// kind names the last of them and how many changes it stands for
// ("speed 9600 (last of 5000 changes)").
void audit_line_change(LineChange which, const char* change);
// Writes the held changes whose second is over; from the device-reading
// pump, which looks often enough when nothing else happens (and costs only
// an atomic load when nothing is held).
void audit_line_changes_due();
// The newcomer takes over from the current client (and so ends its link).
void audit_takeover();
// Why the current link ends; from any thread. The first note of a link wins:
// what follows it (the other pump seeing the stop, say) is its consequence.
void note_link_end(LinkEnd reason, int error = 0);
// The current client's link has ended (its pumps joined, its socket not yet closed):
// the line changes still held, then the reason noted and the bytes moved each way. A newcomer that took over
// is the current client from then on.
void audit_link_ended();
// After open_port, and after apply_line_settings with the line the device ran
// on before; a reconfiguration that changed nothing writes nothing.
void audit_port_opened(std::int32_t port, int result, int error);
void audit_port_reconfigured(const SerialLine& before, int result, int error);
// Just before close_port: names the device it releases, if an "opened" line
// named it (a device held after a failed open gets no line).
void audit_port_closing(PortClose reason);
// Once stop_service is raised: by the control handler, and by the supervisor
// as it acts on it, before any line of what the stop ends. Whichever comes
// first writes the line; it is written once.
void audit_stop_requested();
// The RFC 2217 listener is up: its TCP port, its COM port, the line its links
// start from and what a newcomer gets. Once, when the supervisor starts.
void audit_rfc2217_listening();
// The foreground mode: its operator reads the trail on standard error as
// well, where the debugger channel does not lead on every system.
void echo_audit_trail_to_stderr();
