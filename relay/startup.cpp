// Start-up: the sockets library, the signals and the listening socket.
#include <cstring>

#include "relay/link.h"
#include "relay/relay.h"

RelaySignals relay_signals = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
SOCKET listen_socket = INVALID_SOCKET;
SOCKET client_socket = INVALID_SOCKET;
Rfc2217Listener rfc2217_listeners[rfc2217_listener_max] = {};
int rfc2217_listener_count = 0;
Rfc2217Port rfc2217_ports[rfc2217_listener_max] = {};

namespace {

// Manual reset, not signalled, unnamed, default security.
bool create_signal(HANDLE& signal, int* error) {
    signal = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (signal == nullptr) *error = static_cast<int>(GetLastError());
    return signal != nullptr;
}

// A listener's backlog and the result codes of its four steps, in their order.
struct ListenSteps {
    int backlog;
    int socket, bind, listen, event_select;
};
// The console's listener holds one connection waiting. The RFC 2217
// listener holds as many as the system allows: a storm of connects is then
// all waiting at once, and the supervisor gets through it in one go (each
// client with a newer one behind it is let go at once), where a short
// backlog leaves most of it in the kernel's SYN retries, to come in one by
// one for seconds and take over whoever came after the storm.
constexpr ListenSteps console_listen_steps = {1, start_failed_socket, start_failed_bind, start_failed_listen,
                                              start_failed_event_select};
constexpr ListenSteps rfc2217_listen_steps = {SOMAXCONN, start_failed_rfc2217_socket, start_failed_rfc2217_bind,
                                              start_failed_rfc2217_listen, start_failed_rfc2217_event_select};

// A listening socket on `port` of every local IPv4 address whose waiting
// connections raise `ready`. Returns 0, or the code of the step that failed,
// with the error in *error.
int listen_on(unsigned short port, WSAEVENT ready, SOCKET& listener, const ListenSteps& steps, int* error) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return steps.socket;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = INADDR_ANY;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = WSAGetLastError();
        return steps.bind;
    }
    if (listen(listener, steps.backlog) != 0) {
        *error = WSAGetLastError();
        return steps.listen;
    }
    if (WSAEventSelect(listener, ready, FD_ACCEPT) != 0) {
        *error = WSAGetLastError();
        return steps.event_select;
    }
    return 0;
}

// One RFC 2217 listener and its link's record: the listener's event and
// socket, the link's signals.
int start_rfc2217_port(Rfc2217Port& port, const Rfc2217Listener& listener, int index, int* error) {
    port.listener = &listener;
    port.listen_socket = INVALID_SOCKET;
    port.stopping = false;
    port.newcomer = INVALID_SOCKET;
    port.accept_ready = WSACreateEvent();
    if (port.accept_ready == WSA_INVALID_EVENT) {
        *error = WSAGetLastError();
        return start_failed_rfc2217_accept_ready;
    }
    if (int failed = listen_on(listener.port, port.accept_ready, port.listen_socket, rfc2217_listen_steps, error);
        failed != 0)
        return failed;
    Link& link = port.link;
    for (HANDLE* signal : {&link.link_ended, &link.stop_pumps, &link.read_done, &link.write_done, &link.wake,
                           &link.room, &link.pumps_done})
        if (!create_signal(*signal, error)) return start_failed_rfc2217_link_signals;
    link.ops = &rfc2217_link;
    link.socket = INVALID_SOCKET;
    link.device = nullptr;
    link.first_bytes = nullptr;
    link_trail_init(link.trail, listener.port, listener.com_port);
    rfc2217_link_make(link, index);
    return 0;
}

}  // namespace

int server_start(int* error) {
    WSADATA wsa;
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) {
        *error = started;
        return start_failed_library;
    }
    if (LOBYTE(wsa.wVersion) != 2 || HIBYTE(wsa.wVersion) != 2) {
        WSACleanup();
        *error = wsa.wVersion;  // no system error exists: show what was granted
        return start_failed_version;
    }
    if (!create_signal(relay_signals.stop_service, error)) return start_failed_stop_service;
    if (!create_signal(relay_signals.link_ended, error)) return start_failed_link_ended;
    if (!create_signal(relay_signals.stop_pumps, error)) return start_failed_stop_pumps;
    if (!create_signal(relay_signals.serial_read_done, error)) return start_failed_serial_read_done;
    if (!create_signal(relay_signals.serial_write_done, error)) return start_failed_serial_write_done;
    relay_signals.accept_ready = WSACreateEvent();
    if (relay_signals.accept_ready == WSA_INVALID_EVENT) {
        *error = WSAGetLastError();
        return start_failed_accept_ready;
    }
    if (int failed = listen_on(server_port, relay_signals.accept_ready, listen_socket, console_listen_steps, error);
        failed != 0)
        return failed;
    if (!create_signal(relay_signals.link_wake, error)) return start_failed_link_wake;
    if (!create_signal(relay_signals.link_room, error)) return start_failed_link_room;
    Link& console = console_link_record;
    console.ops = &console_link;
    console.socket = INVALID_SOCKET;
    console.link_ended = relay_signals.link_ended;
    console.stop_pumps = relay_signals.stop_pumps;
    console.read_done = relay_signals.serial_read_done;
    console.write_done = relay_signals.serial_write_done;
    console.wake = relay_signals.link_wake;
    console.room = relay_signals.link_room;
    if (!create_signal(console.pumps_done, error)) return start_failed_console_pumps_done;
    console.first_bytes = &relay_first_bytes;
    link_trail_init(console.trail, 0, 0);
    for (int i = 0; i < rfc2217_listener_count; ++i)
        if (int failed = start_rfc2217_port(rfc2217_ports[i], rfc2217_listeners[i], i, error); failed != 0)
            return failed;
    return 0;
}
