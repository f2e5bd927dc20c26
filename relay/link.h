// Inside the relay: the record of one link (a client, its device and the two
// pumps between them), the table of operations that differ between the kinds
// of link, and the device write that every kind makes.
//
// A console client's link relays bytes unchanged (console_link.cpp); an RFC
// 2217 client's frames them in Telnet and carries COM-PORT-OPTION
// (rfc2217_link.cpp). The pumps never ask which kind they run: the supervisor
// starts them with their link, and they call its table.
//
// Order without locks, as for the console's link: the supervisor changes a
// link's socket, device and kind only while none of its pumps runs (it
// raises the link's stop_pumps and joins both first), and the pumps only
// read them. Links share nothing but the diagnostics queue.
#pragma once

#include <cstddef>
#include <span>

#include "platform/platform.h"
#include "relay/audit.h"
#include "relay/relay.h"
#include "relay/stalled_write.h"

struct LinkOps;

struct Link {
    const LinkOps* ops;
    SOCKET socket;  // its client; INVALID_SOCKET when it has none
    HANDLE device;  // what its pumps read and write
    // Its own manual-reset signals, each with the meaning RelaySignals gives
    // the console link's: the link has ended, both pumps must return, the
    // completion events of the pumps' device operations; and an RFC 2217
    // link's replies wait to be sent (wake), the sender has taken some (room).
    HANDLE link_ended;
    HANDLE stop_pumps;
    HANDLE read_done;
    HANDLE write_done;
    HANDLE wake;
    HANDLE room;
    HANDLE net_to_serial;  // the pump threads; nullptr when not started
    HANDLE serial_to_net;
    // Raised when the last of its pumps has returned (nullptr: the link's
    // end is waited for by joining, as the console's is).
    HANDLE pumps_done;
    LONG pumps_running;
    // Set by serial_to_net_pump when a serial read has failed (the device has
    // gone) before it raises link_ended; read and cleared by the supervisor
    // once the pumps are joined.
    bool read_failed;
    RelayFirstBytes* first_bytes;  // the console link's; nullptr for others
    LinkTrail trail;
    void* kind_state;  // the kind's own record (an RFC 2217 link's session)
};

// The console's link: client_socket, port_state's device and RelaySignals'
// events (set up by server_start; defined in link_end.cpp, which raises its
// end for the console).
extern Link console_link_record;

// One RFC 2217 listener and the one link it serves.
struct Rfc2217Port {
    const Rfc2217Listener* listener;
    SOCKET listen_socket;
    WSAEVENT accept_ready;  // listen_socket has a connection waiting
    Link link;
    // Its link is being stopped: the supervisor waits for pumps_done, never
    // for the pumps themselves, so that a write given its stall budget holds
    // no other port, nor the console. The newcomer that took the link over
    // waits meanwhile, accepted (INVALID_SOCKET: none).
    bool stopping;
    SOCKET newcomer;
};
// The first rfc2217_listener_count are set up by server_start (startup.cpp).
extern Rfc2217Port rfc2217_ports[rfc2217_listener_max];

// Notes why the link ends, then raises its link_ended; from any thread.
void raise_link_end(Link& link, LinkEnd reason, int error = 0);

// The supervisor's, for any link (links.cpp): its pumps started on its socket
// and device (the device's receive side purged first), and whether they were;
// both told to stop (the socket shut down), and joined; then its client let
// go (the trail's line, the socket closed, its signals cleared).
void start_pumps(Link& link);
bool pumps_started(const Link& link);
void tell_pumps_to_stop(Link& link);
void join_pumps(Link& link);
void stop_pumps_and_join(Link& link);
void let_client_go(Link& link);
// The console's link torn down (a takeover or its end): pumps, client, and a
// device whose read failed; end_console_link applies autoclose too.
void tear_down_console_link();
void end_console_link();
// Whether the console's port holds COMn (open, or held after a failed
// configuration); and letting it go for an RFC 2217 newcomer that takes it
// over: a link relaying on it ends as taken over, and the port closes.
bool console_holds(int com_port);
void let_console_port_go(PortClose reason);

// The RFC 2217 listeners' (rfc2217_ports.cpp): their start lines, a newcomer
// on the `index`-th, the end of its link, and all of them released at a stop.
void audit_rfc2217_ports();
void take_rfc2217_client(int index);
void end_rfc2217_link(int index);
void release_rfc2217_ports();

// What net_to_serial_pump's device writes share: their OVERLAPPED and, once a
// takeover or stop has come, one stall budget for all of them, so that the
// bytes still held then wait no longer than one stalled write would.
struct DeviceWriting {
    OVERLAPPED overlapped;
    WriteWatch watch;  // the pending write's; carried from write to write once stopping
    bool given_up;     // a stalled write was cancelled at the stop: later bytes are dropped
};

struct LinkOps {
    // The most wire bytes net_to_serial_pump receives at a time.
    DWORD receive_max;
    // net_to_serial_pump: the `kept` wire bytes at the front of `buffer` to the
    // device through `writing`: a write's worth, or with `all` every one of them.
    // What is left moves to the front, and `kept` counts it. False when
    // stop_pumps came while the link waited for room for its replies.
    bool (*to_device)(Link& link, char* buffer, DWORD& kept, bool all, DeviceWriting& writing);
    // serial_to_net_pump: device bytes as the wire carries them: `bytes`
    // themselves, or `wire` (twice their room) with them framed; *count
    // becomes the wire's count.
    const char* (*to_wire)(Link& link, const char* bytes, DWORD* count, char* wire);
    // How many device bytes the first `moved` bytes of what to_wire made
    // carry (a send cut short): the trail counts data, never the framing.
    DWORD (*data_in_wire)(const char* wire, DWORD moved);
    // What waits to go to the client besides the device's bytes, in one piece
    // (empty when nothing does), and how much of it has gone.
    std::span<const char> (*pending)(Link& link);
    void (*sent)(Link& link, std::size_t count);
    // What the modem lines and the line errors have done since the last look,
    // built into `out` (link_news_max bytes); its length.
    std::size_t (*news)(Link& link, char* out);
    // Whether the client has asked for the device's data to be held back.
    bool (*suspended)(Link& link);
    // Line errors that a ClearCommError made for another reason found.
    void (*errors_seen)(Link& link, DWORD errors);
    // A link of this kind has its device to itself: it closes when the link
    // ends, whatever autoclose says.
    bool device_is_its_own;
};
constexpr std::size_t link_news_max = 64;

extern const LinkOps console_link;
extern const LinkOps rfc2217_link;

// The supervisor, while no pump runs, once an RFC 2217 client's device is
// open on `link.device` with `line`: a new session on the link's record
// (kind_state), its opening queued for the client.
void rfc2217_link_begin(Link& link, const SerialLine& line);
// Gives an RFC 2217 listener's link (the `listener`-th) the record it keeps
// for its sessions; once, at start-up.
void rfc2217_link_make(Link& link, int listener);

// A write to the device as net_to_serial_pump makes it for `link`
// (device_write.cpp): waited for by the stalled-write rule, its bytes
// counted in the link's trail, a failure reported on standard output. After
// a stalled write was given up at a stop, no write is made: the bytes are
// dropped and reported as a write that wrote none.
void write_to_device(Link& link, const char* bytes, DWORD count, DeviceWriting& writing);
// A device error line on standard output, queued: the pump goes on (or
// raises link_ended) without waiting for whoever reads it.
void report_device_error(const char* format, int first, int second = 0);
