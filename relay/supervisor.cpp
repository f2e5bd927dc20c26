// The connection supervisor: one client at a time, the newest wins.
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

// The slots of the supervisor's wait. When several are raised at once, the
// first in this order wins.
constexpr DWORD stop_service_slot = 0;  // the service must stop
constexpr DWORD accept_slot = 1;        // a client is waiting to be accepted
constexpr DWORD link_end_slot = 2;      // the current client's link has ended
constexpr DWORD slot_count = 3;

// The pump threads of the current client; nullptr when not started.
struct PumpThreads {
    HANDLE net_to_serial;
    HANDLE serial_to_net;
};

bool pumps_started(const PumpThreads& pumps) { return pumps.net_to_serial != nullptr || pumps.serial_to_net != nullptr; }

void join_pumps(PumpThreads& pumps) {
    for (HANDLE* thread : {&pumps.net_to_serial, &pumps.serial_to_net}) {
        if (*thread == nullptr) continue;  // a thread that failed to start
        WaitForSingleObject(*thread, INFINITE);
        CloseHandle(*thread);
        *thread = nullptr;
    }
}

// Stops both pumps: raising stop_pumps alone does not wake net_to_serial_pump
// from its wait for socket data; shutting the socket down does.
void stop_pumps_and_join(PumpThreads& pumps) {
    SetEvent(relay_signals.stop_pumps);
    if (client_socket != INVALID_SOCKET) shutdown(client_socket, SD_BOTH);
    join_pumps(pumps);
}

// A device whose read failed (unplugged, gone) is of no use any more,
// whatever autoclose says: closed, the next "open" opens it again. Called
// once the pumps are joined.
void close_failed_device() {
    if (!serial_read_failed) return;
    serial_read_failed = false;
    audit_port_closing(PortClose::device_failed);
    close_port();
}

void take_client(PumpThreads& pumps, int (*console)()) {
    WSAResetEvent(relay_signals.accept_ready);
    sockaddr_in peer = {};
    int peer_length = sizeof peer;
    SOCKET newcomer = accept(listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (newcomer == INVALID_SOCKET) return;
    audit_connected(peer);

    if (client_socket != INVALID_SOCKET) {
        // Takeover: the previous client is dropped without a message; the
        // serial port stays open and configured.
        audit_takeover();
        stop_pumps_and_join(pumps);
        audit_link_ended();  // before the close: a client that sees its end finds it written
        closesocket(client_socket);
        ResetEvent(relay_signals.link_ended);
        ResetEvent(relay_signals.stop_pumps);
        close_failed_device();
    }
    client_socket = newcomer;
    // The accepted socket inherits the listener's event association, which
    // refuses blocking mode; removing it first makes the socket blocking.
    WSAEventSelect(client_socket, nullptr, 0);
    u_long blocking = 0;
    ioctlsocket(client_socket, FIONBIO, &blocking);
    // Echoes and screens are small sends that must not wait for an ACK.
    int no_delay = 1;
    setsockopt(client_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    watch_client_liveness(client_socket);

    const int console_end = console();
    // A stop ended the console: the stop steps release this client.
    if (WaitForSingleObject(relay_signals.stop_service, 0) == WAIT_OBJECT_0) return;
    // A newcomer ended it: the next wait takes this client over, in the
    // console as in the relay; it never relays.
    if (console_end == console_taken_over) return;

    // The client sees only bytes that arrive after the relay starts.
    PurgeComm(port_state.handle, PURGE_RXABORT | PURGE_RXCLEAR);
    pumps.net_to_serial = CreateThread(nullptr, 0, net_to_serial_pump, nullptr, 0, nullptr);
    pumps.serial_to_net = CreateThread(nullptr, 0, serial_to_net_pump, nullptr, 0, nullptr);
}

void end_link(PumpThreads& pumps) {
    stop_pumps_and_join(pumps);
    if (client_socket != INVALID_SOCKET) {
        audit_link_ended();
        closesocket(client_socket);
        client_socket = INVALID_SOCKET;
    }
    ResetEvent(relay_signals.link_ended);
    ResetEvent(relay_signals.stop_pumps);
    close_failed_device();
    if (port_settings.autoclose != 0) {
        audit_port_closing(PortClose::autoclose);
        close_port();
    }
}

void release_all(PumpThreads& pumps) {
    const bool started = pumps_started(pumps);
    if (client_socket != INVALID_SOCKET) note_link_end(LinkEnd::stop);
    if (started) SetEvent(relay_signals.stop_pumps);
    if (client_socket != INVALID_SOCKET) shutdown(client_socket, SD_BOTH);
    if (started) join_pumps(pumps);
    if (client_socket != INVALID_SOCKET) {
        audit_link_ended();
        closesocket(client_socket);
        client_socket = INVALID_SOCKET;
    }
    audit_port_closing(PortClose::stop);
    close_port();
    closesocket(listen_socket);
    listen_socket = INVALID_SOCKET;
    WSACleanup();
}

}  // namespace

void run_supervisor(int (*console)()) {
    PumpThreads pumps = {nullptr, nullptr};
    HANDLE waits[slot_count];
    waits[stop_service_slot] = relay_signals.stop_service;
    waits[accept_slot] = relay_signals.accept_ready;
    waits[link_end_slot] = relay_signals.link_ended;
    for (;;) {
        DWORD which = WaitForMultipleObjects(slot_count, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + stop_service_slot) {
            ResetEvent(relay_signals.stop_service);
            audit_stop_requested();
            break;
        }
        if (which == WAIT_OBJECT_0 + accept_slot) take_client(pumps, console);
        else if (which == WAIT_OBJECT_0 + link_end_slot) end_link(pumps);
        else break;  // a failed wait ends the loop through the release steps
    }
    release_all(pumps);
}
