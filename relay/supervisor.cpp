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

// The console's link being stopped: its pumps have been told to stop, and the
// supervisor goes on serving the RFC 2217 listeners until they have returned
// (console_link_record.pumps_done), so that a write given its stall budget
// holds no other port. No console newcomer is accepted meanwhile; the one
// that took the link over waits, accepted, for its console, which starts
// only once the old link is gone, as a takeover always had it.
struct ConsoleStop {
    bool stopping;
    bool autoclose;   // the link ended (not taken over): autoclose applies once it is gone
    SOCKET newcomer;  // INVALID_SOCKET: none
};
ConsoleStop console_stop = {false, false, INVALID_SOCKET};

// The newcomer's console, then, after "open", its pumps.
void serve_console_client(SOCKET newcomer, int (*console)()) {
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

// Ends the console's link (a takeover by `newcomer`, or its end): at once
// when no pump runs, else in two steps (ConsoleStop).
void stop_console_link(SOCKET newcomer, bool autoclose, int (*console)()) {
    if (pumps_started(console_link_record)) {
        tell_pumps_to_stop(console_link_record);
        console_stop = {true, autoclose, newcomer};
        return;
    }
    if (autoclose) end_console_link();
    else tear_down_console_link();
    if (newcomer != INVALID_SOCKET) serve_console_client(newcomer, console);
}

// The console link's pumps have returned: it is torn down (at once now),
// autoclose applied to an end, and the newcomer gets its console.
void finish_console_stop(int (*console)()) {
    const ConsoleStop stop = console_stop;
    console_stop = {false, false, INVALID_SOCKET};
    if (stop.autoclose) end_console_link();
    else tear_down_console_link();
    if (stop.newcomer != INVALID_SOCKET) serve_console_client(stop.newcomer, console);
}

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
        stop_console_link(newcomer, false, console);
        return;
    }
    serve_console_client(newcomer, console);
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
    if (console_stop.newcomer != INVALID_SOCKET) {
        // The newcomer that waited for its console goes with the stop.
        note_link_end(link.trail, LinkEnd::stop);
        audit_link_ended(link.trail);
        closesocket(console_stop.newcomer);
        console_stop.newcomer = INVALID_SOCKET;
    }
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
    // The slots of the supervisor's wait, taken afresh each time (they change
    // as links stop and start). When several are raised at once, the first
    // in this order wins: the stop, then newcomers, then links' ends.
    HANDLE waits[3 + rfc2217_waits_max];
    for (;;) {
        DWORD count = 0;
        waits[count++] = relay_signals.stop_service;  // the service must stop
        // A client waiting to be accepted, unless the console's link stops.
        const DWORD accept_slot = console_stop.stopping ? MAXDWORD : count;
        if (!console_stop.stopping) waits[count++] = relay_signals.accept_ready;
        // The console client's link has ended, or its pumps have returned.
        const DWORD link_slot = count;
        waits[count++] = console_stop.stopping ? console_link_record.pumps_done : relay_signals.link_ended;
        // Then each RFC 2217 listener's newcomers, then each one's link.
        const DWORD rfc2217_first = count;
        count += static_cast<DWORD>(rfc2217_waits(waits + rfc2217_first));
        const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE) - WAIT_OBJECT_0;
        if (which == 0) {
            ResetEvent(relay_signals.stop_service);
            audit_stop_requested();
            break;
        }
        if (which == accept_slot) take_client(console);
        else if (which == link_slot && console_stop.stopping) finish_console_stop(console);
        else if (which == link_slot) stop_console_link(INVALID_SOCKET, true, console);
        else if (which >= rfc2217_first && which < count) serve_rfc2217(static_cast<int>(which - rfc2217_first));
        else break;  // a failed wait ends the loop through the release steps
    }
    release_all();
}
