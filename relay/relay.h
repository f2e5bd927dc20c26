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
};

extern RelaySignals relay_signals;
extern SOCKET listen_socket;  // INVALID_SOCKET until created
extern SOCKET client_socket;  // INVALID_SOCKET when there is no client
// Set by serial_to_net_pump when a serial read has failed (the device has
// gone) before it raises link_ended; read and cleared by the supervisor once
// the pumps are joined.
extern bool serial_read_failed;

constexpr unsigned short server_port = 9600;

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
// the system error code in *error (for 2, the version word granted).
int server_start(int* error);

// The main loop: accepts clients (the newest wins), runs `console` with
// each (the command console; it returns 0 when the client enters the relay,
// 1 when it has left or the service is to stop, 2 when a newcomer waits to
// take it over), starts and stops the pumps and releases everything on
// stop_service.
void run_supervisor(int (*console)());

// Sets the accepted client's keep-alive and send limits, so that a client
// whose host has vanished ends its link within about 30 s.
void watch_client_liveness(SOCKET client);

// Pump threads; each returns 0.
DWORD WINAPI net_to_serial_pump(LPVOID unused);
DWORD WINAPI serial_to_net_pump(LPVOID unused);
