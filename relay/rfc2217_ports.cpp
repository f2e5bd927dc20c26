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

// The port whose link holds COMn (running, or still being stopped).
Rfc2217Port* holder_of(int com_port) {
    for (int i = 0; i < rfc2217_listener_count; ++i) {
        Rfc2217Port& port = rfc2217_ports[i];
        if (port.listener->com_port == com_port && (port.link.socket != INVALID_SOCKET || port.stopping)) return &port;
    }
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

namespace {

// The link of `port` starts for `client`: a console port on its COM port is
// let go, the client set up, the device opened at once with the listener's
// line (one that cannot be opened ends the link before it starts, after one
// line that says why), the session begun and the pumps started.
void start_link(Rfc2217Port& port, SOCKET client) {
    Link& link = port.link;
    const int com = port.listener->com_port;
    if (console_holds(com)) let_console_port_go(PortClose::rfc2217_client);
    link.socket = client;
    set_up_client(client);
    const SerialLine line = starting_line(*port.listener);
    int error = 0;
    const int result = open_device(com, line, &link.device, &error);
    audit_device_opened(com, line, result, error);
    if (result != 0) {
        tell(client, "ttyhub: can't open COM%d: error %d\r\n", com, error);
        raise_link_end(link, LinkEnd::device_failed, error);
        return;
    }
    rfc2217_link_begin(link, line);
    start_pumps(link);
}

void finish_stop(Rfc2217Port& port, bool start_newcomer = true);

// Begins to end the link of a port, on a takeover and when it has ended
// alike: its pumps are told to stop, and the supervisor goes on serving
// until they have returned (finish_stop). A write that moves may drain, a
// stalled one is given its budget: it holds only this port.
void begin_stop(Rfc2217Port& port) {
    if (!pumps_started(port.link)) {
        finish_stop(port);
        return;
    }
    tell_pumps_to_stop(port.link);
    port.stopping = true;
}

// The pumps have returned: joined (at once now), the client let go, the
// device closed; then the newcomer that took the link over gets it (or,
// when the console has taken the port meanwhile, is let go).
void finish_stop(Rfc2217Port& port, bool start_newcomer) {
    join_pumps(port.link);
    let_client_go(port.link);
    close_device(port.link, PortClose::rfc2217_end);
    port.stopping = false;
    const SOCKET newcomer = port.newcomer;
    port.newcomer = INVALID_SOCKET;
    if (newcomer == INVALID_SOCKET) return;
    if (start_newcomer) {
        start_link(port, newest_waiting(port, newcomer));
        return;
    }
    note_link_end(port.link.trail, LinkEnd::takeover);
    audit_link_ended(port.link.trail);
    closesocket(newcomer);
}

// What each of the events rfc2217_waits gave last stands for.
struct WaitSlot {
    int port;
    bool accept;  // else the link's end, or its pumps' return while it stops
};
WaitSlot wait_slots[rfc2217_waits_max];

}  // namespace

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
        // device closes with its link; the newcomer waits for that.
        audit_takeover(link.trail);
        port.newcomer = newcomer;
        begin_stop(port);
        return;
    }
    start_link(port, newest_waiting(port, newcomer));
}

void end_rfc2217_link(int index) { begin_stop(rfc2217_ports[index]); }

void release_rfc2217_ports() {
    for (int i = 0; i < rfc2217_listener_count; ++i) {
        Rfc2217Port& port = rfc2217_ports[i];
        Link& link = port.link;
        if (link.socket != INVALID_SOCKET && !port.stopping) note_link_end(link.trail, LinkEnd::stop);
        stop_pumps_and_join(link);
        let_client_go(link);
        close_device(link, PortClose::stop);
        port.stopping = false;
        if (port.newcomer != INVALID_SOCKET) {
            note_link_end(link.trail, LinkEnd::stop);
            audit_link_ended(link.trail);
            closesocket(port.newcomer);
            port.newcomer = INVALID_SOCKET;
        }
        if (port.listen_socket != INVALID_SOCKET) closesocket(port.listen_socket);
        port.listen_socket = INVALID_SOCKET;
    }
}

int rfc2217_waits(HANDLE* waits) {
    int n = 0;
    // Newcomers first; a port whose link is stopping takes none until it has.
    for (int i = 0; i < rfc2217_listener_count; ++i) {
        if (rfc2217_ports[i].stopping) continue;
        waits[n] = rfc2217_ports[i].accept_ready;
        wait_slots[n++] = {i, true};
    }
    for (int i = 0; i < rfc2217_listener_count; ++i) {
        const Rfc2217Port& port = rfc2217_ports[i];
        waits[n] = port.stopping ? port.link.pumps_done : port.link.link_ended;
        wait_slots[n++] = {i, false};
    }
    return n;
}

void serve_rfc2217(int which) {
    const WaitSlot slot = wait_slots[which];
    Rfc2217Port& port = rfc2217_ports[slot.port];
    if (slot.accept) take_rfc2217_client(slot.port);
    else if (port.stopping) finish_stop(port);
    else begin_stop(port);
}

bool take_port_for_console(int com_port) {
    for (Rfc2217Port* holder = holder_of(com_port); holder != nullptr; holder = holder_of(com_port)) {
        if (!holder->stopping) {
            if (holder->listener->refuse) return false;
            note_link_end(holder->link.trail, LinkEnd::takeover);
            begin_stop(*holder);
            continue;
        }
        // The console's open waits for the port, every other port served
        // meanwhile; a newcomer waiting for it is let go: the console's open
        // is the newest.
        HANDLE waits[rfc2217_waits_max];
        const DWORD count = static_cast<DWORD>(rfc2217_waits(waits));
        const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (which >= WAIT_OBJECT_0 + count) return false;  // a failed wait must not spin
        const WaitSlot slot = wait_slots[which - WAIT_OBJECT_0];
        if (&rfc2217_ports[slot.port] == holder && !slot.accept) finish_stop(*holder, false);
        else serve_rfc2217(static_cast<int>(which - WAIT_OBJECT_0));
    }
    return true;
}
