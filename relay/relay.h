// The network relay: start-up, the connection supervisor and the two pump
// threads that move bytes between the client and the serial device.
//
// Order without locks: the supervisor changes client_socket and port_state
// only while no pump runs (it raises stop_pumps and joins both first), and
// the pumps only read them. Every signal is a manual-reset event that stays
// raised until it is cleared.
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
    // rfc2217_listen_socket has a connection waiting; created whether or
    // not that listener runs, so that every wait may name it.
    WSAEVENT rfc2217_accept_ready;
    // An RFC 2217 link's replies wait for serial_to_net_pump to send them
    // (rfc2217_wake), and it has taken some, making room
    // (rfc2217_room).
    HANDLE rfc2217_wake;
    HANDLE rfc2217_room;
};

extern RelaySignals relay_signals;
extern SOCKET listen_socket;  // INVALID_SOCKET until created
extern SOCKET client_socket;  // INVALID_SOCKET when there is no client
// Set by serial_to_net_pump when a serial read has failed (the device has
// gone) before it raises link_ended; read and cleared by the supervisor once
// the pumps are joined.
extern bool serial_read_failed;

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
extern SOCKET rfc2217_listen_socket;  // the first listener's; INVALID_SOCKET when none runs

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
constexpr int start_failed_library = 1;            // WSAStartup
constexpr int start_failed_version = 2;            // not version 2.2 (the version word is handed back)
constexpr int start_failed_stop_service = 3;       // the signals, in RelaySignals' order
constexpr int start_failed_link_ended = 4;
constexpr int start_failed_stop_pumps = 5;
constexpr int start_failed_serial_read_done = 6;
constexpr int start_failed_serial_write_done = 7;
constexpr int start_failed_accept_ready = 8;
constexpr int start_failed_socket = 9;  // the console's listener on TCP port 9600
constexpr int start_failed_bind = 10;
constexpr int start_failed_listen = 11;
constexpr int start_failed_event_select = 12;
// The RFC 2217 listener's: its event, then its socket, bind, listen and event
// selection (17 + the step, as for the console's), then its link's two signals.
constexpr int start_failed_rfc2217_accept_ready = 17;
constexpr int start_failed_rfc2217_socket = 18;
constexpr int start_failed_rfc2217_bind = 19;
constexpr int start_failed_rfc2217_listen = 20;
constexpr int start_failed_rfc2217_event_select = 21;
constexpr int start_failed_rfc2217_wake = 22;
constexpr int start_failed_rfc2217_room = 23;

// Sets up the sockets library, the signals and the listening socket on TCP
// port 9600, then, with rfc2217_listener set, that listener. Returns 0, or
// the code of the step that failed with the system error code in *error.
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

// Pump threads, each given its link's kind (a const LinkOps*,
// relay/link_kinds.h); each returns 0.
DWORD WINAPI net_to_serial_pump(LPVOID kind);
DWORD WINAPI serial_to_net_pump(LPVOID kind);

// Notes why the current link ends, then raises link_ended; from any thread.
void raise_link_end(LinkEnd reason, int error = 0);
