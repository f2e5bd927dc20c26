// The network relay: start-up, the connection supervisor and the two pump
// threads that move bytes between the client and the serial device.
//
// Order without locks: the supervisor changes client_socket and port_state
// only while no pump runs (it raises stop_pumps and joins both first), and
// the pumps only read them. Every signal is a manual-reset event that stays
// raised until it is cleared.
#pragma once

#include <array>

#include "platform/platform.h"

struct RelaySignals {
    HANDLE stop_service;       // the service must stop
    HANDLE link_ended;         // the current client's link has ended
    HANDLE stop_pumps;         // both pump threads must return
    HANDLE serial_read_done;   // completion event of serial_to_net_pump's reads
    HANDLE serial_write_done;  // completion event of net_to_serial_pump's writes
    WSAEVENT accept_ready;     // listen_socket has a connection waiting
    // line_control_listen_socket has a connection waiting; created whether or
    // not that listener runs, so that every wait may name it.
    WSAEVENT line_control_accept_ready;
    // A line-control link's replies wait for serial_to_net_pump to send them
    // (line_control_wake), and it has taken some, making room
    // (line_control_room).
    HANDLE line_control_wake;
    HANDLE line_control_room;
};

extern RelaySignals relay_signals;
extern SOCKET listen_socket;  // INVALID_SOCKET until created
extern SOCKET client_socket;  // INVALID_SOCKET when there is no client
// Set by serial_to_net_pump when a serial read has failed (the device has
// gone) before it raises link_ended; read and cleared by the supervisor once
// the pumps are joined.
extern bool serial_read_failed;

constexpr unsigned short server_port = 9600;

// The line-control listener (RFC 2217, "--rfc2217 COMn[:PORT]"): a client
// there gets no console; the server opens COMn with the console's line
// settings at once and relays Telnet-framed, the client setting the line of
// its own link. port 0: the listener does not run.
struct LineControlListener {
    int com_port;               // n of COMn
    unsigned short port;        // its TCP port
};
constexpr unsigned short line_control_default_port = 2217;
extern LineControlListener line_control_listener;
extern SOCKET line_control_listen_socket;  // INVALID_SOCKET when it does not run

// What the current link relays: bytes unchanged (a console client after
// "open"), or Telnet and COM-PORT-OPTION (a line-control client). Set by the
// supervisor while no pump runs.
enum class LinkKind { console, line_control };
extern LinkKind link_kind;

// The bytes that followed the CR of "open" in the receive that held it: the
// client's first bytes for the device. The console sets them as it hands
// the client over to the relay and empties them when it starts;
// net_to_serial_pump writes them to the device before it receives anything.
struct RelayFirstBytes {
    std::array<char, 1024> bytes;  // a receive's worth; the CR leaves at most 1023
    int count;
};
extern RelayFirstBytes relay_first_bytes;

// Sets up the sockets library, the signals and the listening socket on TCP
// port 9600. Returns 0, or the number (1 to 12) of the step that failed with
// the system error code in *error (for 2, the version word granted). With
// line_control_listener set, that listener follows (17 to 21).
int server_start(int* error);

// How the command console's run with a client ends: its result.
constexpr int console_entered_relay = 0;  // "open" succeeded
constexpr int console_client_left = 1;    // the client left, or the service is to stop
constexpr int console_taken_over = 2;     // a newcomer waits to take the client over

// The main loop: accepts clients (the newest wins), runs `console` with
// each, starts and stops the pumps and releases everything on stop_service.
void run_supervisor(int (*console)());

// Sets the accepted client's keep-alive and send limits, so that a client
// whose host has vanished ends its link within about 30 s.
void watch_client_liveness(SOCKET client);
// How long a send to the client may take nothing over before the client
// counts as vanished: the console's sends through SO_SNDTIMEO, the relay's
// through serial_to_net_pump's wait for its send.
constexpr DWORD client_send_limit_ms = 30000;

// Asks for blocking mode on a client socket (a socket still selected for
// events refuses it and stays non-blocking; the callers retry their receive).
void make_blocking(SOCKET client);
// A receive or send that failed only because nothing could be done at once
// (non-blocking) or a signal came: try again, the link goes on.
bool is_would_block(int error);

// Pump threads; each returns 0.
DWORD WINAPI net_to_serial_pump(LPVOID unused);
DWORD WINAPI serial_to_net_pump(LPVOID unused);

// The audit trail: one line on the debugger channel for each event of a
// client's session, so that whoever runs the server can see who connected,
// to what and why a link ended (relay/audit.cpp holds the lines' texts).
// Every procedure but note_link_end runs on the supervisor's thread, and
// audit_stop_requested on the service control handler's as well.
struct DeviceLine;

enum class LinkEnd {
    client_left,     // end of the stream, or a stalled write after the client left
    receive_failed,  // with the receive's error: a reset, or a keep-alive time-out
    send_failed,     // with the send's error: a reset, or the send time-out
    device_failed,   // with the serial read's error
    takeover,
    stop,
};
enum class PortClose { close_command, autoclose, device_failed, other_port, stop, line_control_client, line_control_end };

// Bytes the current link has moved. Each pump adds what it moves to its own
// count; the supervisor reads and clears them only while no pump runs.
struct LinkBytes {
    alignas(64) unsigned long long to_device;
    alignas(64) unsigned long long to_client;
};
extern LinkBytes link_bytes;

// The accepted client, by its IPv4 address and port.
void audit_connected(const sockaddr_in& peer);
// The same for a client of the line-control listener: the line names it.
void audit_connected_line_control(const sockaddr_in& peer);
// A line-control client's change of its link's line ("speed 19200",
// "DTR off"); from the client-reading pump.
void audit_line_change(const char* change);
// The newcomer takes over from the current client (and so ends its link).
void audit_takeover();
// Why the current link ends; from any thread. The first note of a link wins:
// what follows it (the other pump seeing the stop, say) is its consequence.
void note_link_end(LinkEnd reason, int error = 0);
// Notes why the current link ends, then raises link_ended; from any thread.
void raise_link_end(LinkEnd reason, int error = 0);
// The current client's link has ended (its pumps joined, its socket not yet closed):
// the reason noted and the bytes moved each way. A newcomer that took over
// is the current client from then on.
void audit_link_ended();
// After open_port, and after apply_line_settings with the line the device ran
// on before; a reconfiguration that changed nothing writes nothing.
void audit_port_opened(int result, int error);
void audit_port_reconfigured(const DeviceLine& before, int result, int error);
// Just before close_port: names the device it releases, if an "opened" line
// named it (a device held after a failed open gets no line).
void audit_port_closing(PortClose reason);
// Once stop_service is raised: by the control handler, and by the supervisor
// as it acts on it, before any line of what the stop ends. Whichever comes
// first writes the line; it is written once.
void audit_stop_requested();
// The foreground mode: its operator reads the trail on standard error as
// well, where the debugger channel does not lead on every system.
void echo_audit_trail_to_stderr();
