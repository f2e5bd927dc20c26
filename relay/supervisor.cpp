// The connection supervisor: one client at a time, the newest wins.
//
// A takeover, step by step:
// 1. A newcomer connects to either listener, which raises accept_ready (or
//    rfc2217_accept_ready). A client in the console is let go at once:
//    the console looks for newcomers between receives and between lines
//    (console/line_editor.cpp, pending_interrupt and wait_for_client), notes
//    the end as a takeover, raises link_ended and returns without relaying.
// 2. The wait below puts the listeners before link_ended, so take_client
//    accepts the newcomer and writes its "connected" and "takes over" lines.
// 3. tear_down_link raises stop_pumps and shuts the old socket down. In
//    relay/pumps.cpp, net_to_serial_pump's select wakes on the shutdown; a
//    device write it has pending is let drain while it moves and cancelled
//    once it stalls (relay/stalled_write.cpp); serial_to_net_pump cancels its
//    pending read (finish_read) and its pending send to the client
//    (send_to_client), so a client that stopped reading holds nothing.
// 4. With both pumps joined: the old link's trail line, then its socket is
//    closed (its client sees the stream end), link_ended and stop_pumps are
//    cleared, and a failed device or an RFC 2217 link's own is closed;
//    otherwise the port stays open and configured.
// 5. The newcomer becomes client_socket and gets the console (or, on the
//    RFC 2217 listener, its device at once); then its pumps start.
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "relay/link_kinds.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

// The current link's kind: an RFC 2217 client's from its accept until it is
// torn down, else a console client's. Changed only while no pump runs.
const LinkOps* link_ops = &console_link;

// The slots of the supervisor's wait. When several are raised at once, the
// first in this order wins.
constexpr DWORD stop_service_slot = 0;  // the service must stop
constexpr DWORD accept_slot = 1;        // a client is waiting to be accepted
constexpr DWORD rfc2217_slot = 2;  // a client is waiting on the RFC 2217 listener
constexpr DWORD link_end_slot = 3;      // the current client's link has ended
constexpr DWORD slot_count = 4;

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

// A link whose device is its own (an RFC 2217 client's) closes it when it
// ends, whatever autoclose says. Called once the pumps are joined.
void close_own_device() {
    const bool own = link_ops->device_is_its_own;
    link_ops = &console_link;
    if (!own) return;
    audit_port_closing(PortClose::rfc2217_end);
    close_port();
}

// The RFC 2217 client's device: COMn of the listener, opened with the
// console's line settings; the console's port setting stays as it is.
bool open_rfc2217_device(int* error) {
    if (port_state.handle != nullptr) {
        // A device the console holds open (autoclose off) is let go first.
        audit_port_closing(PortClose::rfc2217_client);
        close_port();
    }
    const int result = open_port_number(rfc2217_listeners[0].com_port, error);
    audit_port_opened(rfc2217_listeners[0].com_port, result, *error);
    return result == 0;
}

// The one line an RFC 2217 client gets when its device cannot be opened,
// before its connection closes: the port and the system error, so that the
// client's user sees why (the trail has it too).
void tell_unopened(int com_port, int error) {
    char line[64];
    const std::string_view text = format_line(line, "ttyhub: can't open COM%d: error %d\r\n", com_port, error);
    send(client_socket, text.data(), static_cast<int>(text.size()), 0);
}

// Ends the current link, on a takeover and when it has ended alike: the
// pumps stopped and joined, then its trail line, then its socket closed.
void tear_down_link(PumpThreads& pumps) {
    stop_pumps_and_join(pumps);
    if (client_socket != INVALID_SOCKET) {
        // Written once the pumps are joined (its reason and counts are known
        // only then), and so after the shutdown that ended them: a client
        // may see its end a moment before this line is queued.
        audit_link_ended();
        closesocket(client_socket);
        client_socket = INVALID_SOCKET;
    }
    ResetEvent(relay_signals.link_ended);
    ResetEvent(relay_signals.stop_pumps);
    close_failed_device();
    close_own_device();
}

// A storm of connects on the RFC 2217 listener: while a newer client waits
// behind the one just accepted, the newer takes it over at once, before its
// socket is set up or the device opened for a link that would not start.
// The console's newcomers get the same from the console (it lets its client
// go when one waits). A stop ends the round.
SOCKET newest_waiting(SOCKET accepted) {
    HANDLE waits[2] = {relay_signals.stop_service, relay_signals.rfc2217_accept_ready};
    while (WaitForMultipleObjects(2, waits, FALSE, 0) == WAIT_OBJECT_0 + 1) {
        WSAResetEvent(relay_signals.rfc2217_accept_ready);
        sockaddr_in peer = {};
        int peer_length = sizeof peer;
        SOCKET newer = accept(rfc2217_listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (newer == INVALID_SOCKET) break;
        audit_connected_rfc2217(peer);
        audit_takeover();
        audit_link_ended();
        closesocket(accepted);
        accepted = newer;
    }
    return accepted;
}

void take_client(PumpThreads& pumps, int (*console)(), bool rfc2217) {
    WSAEVENT ready = rfc2217 ? relay_signals.rfc2217_accept_ready : relay_signals.accept_ready;
    WSAResetEvent(ready);
    sockaddr_in peer = {};
    int peer_length = sizeof peer;
    SOCKET newcomer = accept(rfc2217 ? rfc2217_listen_socket : listen_socket,
                             reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (newcomer == INVALID_SOCKET) return;
    if (rfc2217) audit_connected_rfc2217(peer);
    else audit_connected(peer);

    if (client_socket != INVALID_SOCKET) {
        // Takeover: the previous client is dropped without a message; the
        // serial port stays open and configured, unless it was a
        // RFC 2217 link's.
        audit_takeover();
        tear_down_link(pumps);
    }
    if (rfc2217) newcomer = newest_waiting(newcomer);
    client_socket = newcomer;
    // The accepted socket inherits the listener's event association, which
    // refuses blocking mode; removing it first makes the socket blocking.
    WSAEventSelect(client_socket, nullptr, 0);
    make_blocking(client_socket);
    // Echoes and screens are small sends that must not wait for an ACK.
    int no_delay = 1;
    setsockopt(client_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    watch_client_liveness(client_socket);

    if (rfc2217) {
        // No console: the device opens at once, and a device that cannot
        // be opened ends the link before it starts.
        link_ops = &rfc2217_link;
        relay_first_bytes.count = 0;  // a console client's, written when its relay started
        int error = 0;
        if (!open_rfc2217_device(&error)) {
            tell_unopened(rfc2217_listeners[0].com_port, error);
            raise_link_end(LinkEnd::device_failed, error);
            return;
        }
        rfc2217_link_begin();
    } else {
        const int console_end = console();
        // A stop ended the console: the stop steps release this client.
        if (WaitForSingleObject(relay_signals.stop_service, 0) == WAIT_OBJECT_0) return;
        // A newcomer ended it: the next wait takes this client over, in the
        // console as in the relay; it never relays.
        if (console_end == console_taken_over) return;
    }

    // The client sees only bytes that arrive after the relay starts.
    PurgeComm(port_state.handle, PURGE_RXABORT | PURGE_RXCLEAR);
    // Each pump is given its link's kind.
    const LPVOID kind = const_cast<LinkOps*>(link_ops);
    pumps.net_to_serial = CreateThread(nullptr, 0, net_to_serial_pump, kind, 0, nullptr);
    pumps.serial_to_net = CreateThread(nullptr, 0, serial_to_net_pump, kind, 0, nullptr);
}

void end_link(PumpThreads& pumps) {
    tear_down_link(pumps);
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
    link_ops = &console_link;
    closesocket(listen_socket);
    listen_socket = INVALID_SOCKET;
    if (rfc2217_listen_socket != INVALID_SOCKET) closesocket(rfc2217_listen_socket);
    rfc2217_listen_socket = INVALID_SOCKET;
    WSACleanup();
}

}  // namespace

void run_supervisor(int (*console)()) {
    if (rfc2217_listen_socket != INVALID_SOCKET) audit_rfc2217_listening();
    PumpThreads pumps = {nullptr, nullptr};
    HANDLE waits[slot_count];
    waits[stop_service_slot] = relay_signals.stop_service;
    waits[accept_slot] = relay_signals.accept_ready;
    waits[link_end_slot] = relay_signals.link_ended;
    waits[rfc2217_slot] = relay_signals.rfc2217_accept_ready;
    for (;;) {
        DWORD which = WaitForMultipleObjects(slot_count, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + stop_service_slot) {
            ResetEvent(relay_signals.stop_service);
            audit_stop_requested();
            break;
        }
        if (which == WAIT_OBJECT_0 + accept_slot) take_client(pumps, console, false);
        else if (which == WAIT_OBJECT_0 + rfc2217_slot) take_client(pumps, console, true);
        else if (which == WAIT_OBJECT_0 + link_end_slot) end_link(pumps);
        else break;  // a failed wait ends the loop through the release steps
    }
    release_all(pumps);
}
