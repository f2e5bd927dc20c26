// The network relay: start-up, the connection supervisor and the pump
// threads that move bytes between a client and a serial device: two for the
// console's link, and two for each RFC 2217 listener's link, side by side.
//
// Order without locks: the supervisor changes client_socket and port_state
// only while no pump runs (it raises stop_pumps and joins both first), and
// the pumps only read them; each RFC 2217 link likewise (relay/link.h).
// Every signal is a manual-reset event that stays raised until it is cleared.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"
#include "relay/audit.h"

struct RelaySignals {
    HANDLE stop_service;       // the service must stop
    HANDLE link_ended;         // the current client's link has ended
    HANDLE stop_pumps;         // both pump threads must return
    HANDLE serial_read_done;   // completion event of serial_to_net_pump's reads
    HANDLE serial_write_done;  // completion event of net_to_serial_pump's writes
    WSAEVENT accept_ready;     // listen_socket has a connection waiting
    // What a link of the RFC 2217 kind uses to have its replies sent; the
    // console's link has them too, never raised, so that its pumps wait as
    // every link's do.
    HANDLE link_wake;
    HANDLE link_room;
};

extern RelaySignals relay_signals;
extern SOCKET listen_socket;  // INVALID_SOCKET until created
extern SOCKET client_socket;  // INVALID_SOCKET when there is no client

constexpr unsigned short server_port = 9600;

// The RFC 2217 listeners ("--rfc2217 COMn[:PORT][,WORD]...", one for each COM
// port at most): a client of one gets no console; the server opens its COMn
// at once, with the listener's speed and framing where given and otherwise
// the console's settings at the time, and relays Telnet-framed, the client
// setting the line of its own link. Set from the command line before
// server_start; never changed after it.
struct Rfc2217Listener {
    int com_port;         // n of COMn
    unsigned short port;  // its TCP port
    std::int32_t speed;   // the speed its links start from; 0: the console's
    bool has_framing;     // data, parity and stop are the framing its links start from; else the console's
    std::uint8_t data;    // 5 to 8
    std::uint8_t parity;  // NOPARITY .. SPACEPARITY
    std::uint8_t stop;    // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    bool refuse;          // a newcomer for the port while it is held is refused; else it takes the port over
};
constexpr unsigned short rfc2217_default_port = 2217;
constexpr int rfc2217_listener_max = 16;  // one for each COM port, COM1 to COM16
extern Rfc2217Listener rfc2217_listeners[rfc2217_listener_max];
extern int rfc2217_listener_count;

// The bytes that followed the CR of "open" in the receive that held it: the
// client's first bytes for the device. The console sets them as it hands
// the client over to the relay and empties them when it starts;
// net_to_serial_pump writes them to the device before it receives anything.
struct RelayFirstBytes {
    std::array<char, 1024> bytes;  // a receive's worth; the CR leaves at most 1023
    int count;
};
extern RelayFirstBytes relay_first_bytes;

// Result codes of server_start: the step that failed. 1 to 12 set up the
// sockets library, the signals and the console's listener; 13 to 16 are
// open_port's (serial/serial.h).
constexpr int start_failed_library = 1;       // WSAStartup
constexpr int start_failed_version = 2;       // not version 2.2 (the version word is handed back)
constexpr int start_failed_stop_service = 3;  // the signals, in RelaySignals' order
constexpr int start_failed_link_ended = 4;
constexpr int start_failed_stop_pumps = 5;
constexpr int start_failed_serial_read_done = 6;
constexpr int start_failed_serial_write_done = 7;
constexpr int start_failed_accept_ready = 8;
constexpr int start_failed_socket = 9;  // the console's listener on TCP port 9600
constexpr int start_failed_bind = 10;
constexpr int start_failed_listen = 11;
constexpr int start_failed_event_select = 12;
// Each RFC 2217 listener's, in the same steps for each: its event, then its
// socket, bind, listen and event selection (17 + the step, as for the
// console's), then its link's signals.
constexpr int start_failed_rfc2217_accept_ready = 17;
constexpr int start_failed_rfc2217_socket = 18;
constexpr int start_failed_rfc2217_bind = 19;
constexpr int start_failed_rfc2217_listen = 20;
constexpr int start_failed_rfc2217_event_select = 21;
// The link signals: the console link's two spare ones, and each RFC 2217
// link's seven.
constexpr int start_failed_link_wake = 22;
constexpr int start_failed_link_room = 23;
constexpr int start_failed_rfc2217_link_signals = 24;
constexpr int start_failed_console_pumps_done = 25;  // the console link's: its pumps have returned

// Sets up the sockets library, the signals and the listening socket on TCP
// port 9600, then each RFC 2217 listener of rfc2217_listeners. Returns 0, or
// the code of the step that failed with the system error code in *error.
int server_start(int* error);

// How the command console's run with a client ends: its result.
constexpr int console_entered_relay = 0;  // "open" succeeded
constexpr int console_client_left = 1;    // the client left, or the service is to stop
constexpr int console_taken_over = 2;     // a newcomer waits to take the client over

// The main loop: accepts clients (on each listener the newest wins, or an
// RFC 2217 listener that refuses keeps the one it has), runs `console` with
// each console client, starts and stops the pumps of every link and releases
// everything on stop_service.
void run_supervisor(int (*console)());

// While the console runs (on the supervisor's thread), the RFC 2217
// listeners and links go on being served: the console waits on these
// events too, in this order, and hands the one raised to serve_rfc2217.
// Returns how many it stored (at most rfc2217_waits_max).
constexpr int rfc2217_waits_max = 2 * rfc2217_listener_max;
int rfc2217_waits(HANDLE* waits);
void serve_rfc2217(int which);
// The console's "open" of COMn: true when it may open it. A device an RFC
// 2217 link holds is let go (that link ends, taken over) unless its listener
// refuses newcomers; then false, and the console shows its error screen.
bool take_port_for_console(int com_port);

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

// Pump threads, each given its link (a Link*, relay/link.h); each returns 0.
DWORD WINAPI net_to_serial_pump(LPVOID link);
DWORD WINAPI serial_to_net_pump(LPVOID link);

// Notes why the console's link ends, then raises link_ended; from any thread.
void raise_link_end(LinkEnd reason, int error = 0);
// The same, without raising link_ended: a stop that the supervisor is acting
// on already.
void note_console_link_end(LinkEnd reason, int error = 0);
