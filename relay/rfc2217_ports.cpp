// The RFC 2217 listeners, each with the one link it serves, side by side
// with the console and with each other; and who holds a device.
//
// One holder per device, decided here and only here, on the supervisor's
// thread: an RFC 2217 link on it, or the console's port (its relay after
// "open", or a port kept open between its clients with autoclose off). A
// newcomer for a held device gets what the device's listener says: with
// "takeover" the newest wins (the holder's link ends, its device closes), with
// "refuse" the newcomer gets one line and its connection closes. A console
// client's "open" meets the same rule (take_port_for_console). A listener's
// newcomer never touches another port's link, nor the console's session
// unless the console holds its port.
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "relay/link.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

// A storm of connects on a listener: while a newer client waits behind the
// one just accepted, the newer takes it over at once, before its socket is
// set up or the device opened for a link that would not start. A stop ends
// the round.
SOCKET newest_waiting(Rfc2217Port& port, SOCKET accepted) {
    HANDLE waits[2] = {relay_signals.stop_service, port.accept_ready};
    while (WaitForMultipleObjects(2, waits, FALSE, 0) == WAIT_OBJECT_0 + 1) {
        WSAResetEvent(port.accept_ready);
        sockaddr_in peer = {};
        int peer_length = sizeof peer;
        SOCKET newer = accept(port.listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (newer == INVALID_SOCKET) break;
        audit_connected(port.link.trail, peer);
        audit_takeover(port.link.trail);
        audit_link_ended(port.link.trail);
        closesocket(accepted);
        accepted = newer;
    }
    return accepted;
}

// One line to a client before its connection closes (a small send, which
// the socket takes at once).
template <typename... Values>
void tell(SOCKET client, const char* format, Values... values) {
    char line[64];
    const std::string_view text = format_line(line, format, values...);
    send(client, text.data(), static_cast<int>(text.size()), 0);
}

// The line a link on `listener` starts from: the listener's speed and
// framing where given, the console's settings for the rest.
SerialLine starting_line(const Rfc2217Listener& listener) {
    SerialLine line = chosen_line();
    if (listener.speed != 0) line.speed = listener.speed;
    if (listener.has_framing) {
        line.data = listener.data;
        line.parity = listener.parity;
        line.stop = listener.stop;
    }
    return line;
}

// The link's device closed once its pumps are joined: the trail names why.
void close_device(Link& link, PortClose reason) {
    if (link.device == nullptr) return;
    audit_device_closing(link.trail.com_port, link.read_failed ? PortClose::device_failed : reason);
    link.read_failed = false;
    CloseHandle(link.device);
    link.device = nullptr;
}

// Ends the link of a port, on a takeover and when it has ended alike (a
// stop closes its device as the stop's).
void tear_down(Rfc2217Port& port, PortClose reason = PortClose::rfc2217_end) {
    stop_pumps_and_join(port.link);
    let_client_go(port.link);
    close_device(port.link, reason);
}

Rfc2217Port* holder_of(int com_port) {
    for (int i = 0; i < rfc2217_listener_count; ++i)
        if (rfc2217_ports[i].listener->com_port == com_port && rfc2217_ports[i].link.socket != INVALID_SOCKET)
            return &rfc2217_ports[i];
    return nullptr;
}

void set_up_client(SOCKET client) {
    // The accepted socket inherits the listener's event association, which
    // refuses blocking mode; removing it first makes the socket blocking.
    WSAEventSelect(client, nullptr, 0);
    make_blocking(client);
    int no_delay = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    watch_client_liveness(client);
}

}  // namespace

void audit_rfc2217_ports() {
    for (int i = 0; i < rfc2217_listener_count; ++i) {
        const Rfc2217Listener& l = *rfc2217_ports[i].listener;
        const SerialLine framing = {0, l.data, l.parity, l.stop};
        audit_rfc2217_listening(l.port, l.com_port, l.speed, l.has_framing ? &framing : nullptr, l.refuse);
    }
}

void take_rfc2217_client(int index) {
    Rfc2217Port& port = rfc2217_ports[index];
    Link& link = port.link;
    const Rfc2217Listener& listener = *port.listener;
    const int com = listener.com_port;
    WSAResetEvent(port.accept_ready);
    sockaddr_in peer = {};
    int peer_length = sizeof peer;
    SOCKET newcomer = accept(port.listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (newcomer == INVALID_SOCKET) return;
    const bool held = link.socket != INVALID_SOCKET || console_holds(com);
    if (held && listener.refuse) {
        // The holder is not disturbed: the newcomer hears why and goes.
        audit_refused(peer, com, listener.port);
        tell(newcomer, "ttyhub: COM%d is in use\r\n", com);
        closesocket(newcomer);
        return;
    }
    audit_connected(link.trail, peer);
    if (link.socket != INVALID_SOCKET) {
        // Takeover: the previous client is dropped without a message, and its
        // device closes with its link.
        audit_takeover(link.trail);
        tear_down(port);
    }
    newcomer = newest_waiting(port, newcomer);
    if (console_holds(com)) let_console_port_go(PortClose::rfc2217_client);
    link.socket = newcomer;
    set_up_client(newcomer);
    // No console: the device opens at once, and a device that cannot be
    // opened ends the link before it starts, after one line that says why.
    const SerialLine line = starting_line(listener);
    int error = 0;
    const int result = open_device(com, line, &link.device, &error);
    audit_device_opened(com, line, result, error);
    if (result != 0) {
        tell(newcomer, "ttyhub: can't open COM%d: error %d\r\n", com, error);
        raise_link_end(link, LinkEnd::device_failed, error);
        return;
    }
    rfc2217_link_begin(link, line);
    start_pumps(link);
}

void end_rfc2217_link(int index) { tear_down(rfc2217_ports[index]); }

void release_rfc2217_ports() {
    for (int i = 0; i < rfc2217_listener_count; ++i) {
        Rfc2217Port& port = rfc2217_ports[i];
        if (port.link.socket != INVALID_SOCKET) note_link_end(port.link.trail, LinkEnd::stop);
        tear_down(port, PortClose::stop);
        if (port.listen_socket != INVALID_SOCKET) closesocket(port.listen_socket);
        port.listen_socket = INVALID_SOCKET;
    }
}

int rfc2217_waits(HANDLE* waits) {
    for (int i = 0; i < rfc2217_listener_count; ++i) waits[i] = rfc2217_ports[i].accept_ready;
    for (int i = 0; i < rfc2217_listener_count; ++i)
        waits[rfc2217_listener_count + i] = rfc2217_ports[i].link.link_ended;
    return 2 * rfc2217_listener_count;
}

void serve_rfc2217(int which) {
    if (which < rfc2217_listener_count) take_rfc2217_client(which);
    else end_rfc2217_link(which - rfc2217_listener_count);
}

bool take_port_for_console(int com_port) {
    Rfc2217Port* holder = holder_of(com_port);
    if (holder == nullptr) return true;
    if (holder->listener->refuse) return false;
    note_link_end(holder->link.trail, LinkEnd::takeover);
    tear_down(*holder);
    return true;
}
