// The connection supervisor: on the console's listener one client at a time,
// the newest wins; beside it every RFC 2217 listener with its own link
// (rfc2217_ports.cpp), all served from this one thread.
//
// A takeover, step by step:
// 1. A newcomer connects to the console's listener, which raises
//    accept_ready (an RFC 2217 listener's newcomer is its own: see
//    rfc2217_ports.cpp). A client in the console is let go at once:
//    the console looks for newcomers between receives and between lines
//    (console/line_editor.cpp, pending_interrupt and wait_for_client), notes
//    the end as a takeover, raises link_ended and returns without relaying.
// 2. The wait below puts the listeners before link_ended, so take_client
//    accepts the newcomer and writes its "connected" and "takes over" lines.
// 3. tear_down_console_link (links.cpp) raises stop_pumps and shuts the old
//    socket down. In
//    relay/pumps.cpp, net_to_serial_pump's select wakes on the shutdown; a
//    device write it has pending is let drain while it moves and cancelled
//    once it stalls (relay/stalled_write.cpp); serial_to_net_pump cancels its
//    pending read (finish_read) and its pending send to the client
//    (send_to_client), so a client that stopped reading holds nothing.
// 4. With both pumps joined: the old link's trail line, then its socket is
//    closed (its client sees the stream end), link_ended and stop_pumps are
//    cleared, and a failed device is closed; otherwise the port stays open
//    and configured.
// 5. The newcomer becomes client_socket and gets the console; then its
//    pumps start.
#include "relay/link.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

// The slots of the supervisor's wait. When several are raised at once, the
// first in this order wins: the stop, then newcomers, then links' ends.
constexpr DWORD stop_service_slot = 0;   // the service must stop
constexpr DWORD accept_slot = 1;         // a client is waiting to be accepted
constexpr DWORD link_end_slot = 2;       // the console client's link has ended
constexpr DWORD rfc2217_first_slot = 3;  // then each RFC 2217 listener's newcomers, then each one's link end

void take_client(int (*console)()) {
    WSAResetEvent(relay_signals.accept_ready);
    sockaddr_in peer = {};
    int peer_length = sizeof peer;
    SOCKET newcomer = accept(listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (newcomer == INVALID_SOCKET) return;
    audit_connected(console_link_record.trail, peer);

    if (client_socket != INVALID_SOCKET) {
        // Takeover: the previous client is dropped without a message; the
        // serial port stays open and configured.
        audit_takeover(console_link_record.trail);
        tear_down_console_link();
    }
    client_socket = newcomer;
    // The accepted socket inherits the listener's event association, which
    // refuses blocking mode; removing it first makes the socket blocking.
    WSAEventSelect(client_socket, nullptr, 0);
    make_blocking(client_socket);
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
    Link& link = console_link_record;
    link.socket = client_socket;
    link.device = port_state.handle;
    start_pumps(link);
}

void release_all() {
    Link& link = console_link_record;
    if (!pumps_started(link)) link.socket = client_socket;  // as tear_down_console_link has it
    if (client_socket != INVALID_SOCKET) note_link_end(link.trail, LinkEnd::stop);
    if (pumps_started(link)) {
        stop_pumps_and_join(link);
    } else if (client_socket != INVALID_SOCKET) {
        shutdown(client_socket, SD_BOTH);
    }
    let_client_go(link);
    client_socket = INVALID_SOCKET;
    release_rfc2217_ports();
    audit_port_closing(PortClose::stop);
    close_port();
    closesocket(listen_socket);
    listen_socket = INVALID_SOCKET;
    WSACleanup();
}

}  // namespace

void run_supervisor(int (*console)()) {
    audit_rfc2217_ports();
    HANDLE waits[rfc2217_first_slot + rfc2217_waits_max];
    waits[stop_service_slot] = relay_signals.stop_service;
    waits[accept_slot] = relay_signals.accept_ready;
    waits[link_end_slot] = relay_signals.link_ended;
    for (;;) {
        // The RFC 2217 events change as links stop and start: taken afresh.
        const DWORD count = rfc2217_first_slot + static_cast<DWORD>(rfc2217_waits(waits + rfc2217_first_slot));
        DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + stop_service_slot) {
            ResetEvent(relay_signals.stop_service);
            audit_stop_requested();
            break;
        }
        if (which == WAIT_OBJECT_0 + accept_slot) take_client(console);
        else if (which == WAIT_OBJECT_0 + link_end_slot) end_console_link();
        else if (which >= WAIT_OBJECT_0 + rfc2217_first_slot && which < WAIT_OBJECT_0 + count)
            serve_rfc2217(static_cast<int>(which - WAIT_OBJECT_0 - rfc2217_first_slot));
        else break;  // a failed wait ends the loop through the release steps
    }
    release_all();
}
