// Start-up: the sockets library, the signals and the listening socket.
#include <cstring>

#include "relay/relay.h"

RelaySignals relay_signals = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
SOCKET listen_socket = INVALID_SOCKET;
SOCKET client_socket = INVALID_SOCKET;
LineControlListener line_control_listener = {0, 0};
SOCKET line_control_listen_socket = INVALID_SOCKET;

namespace {

// Manual reset, not signalled, unnamed, default security.
bool create_signal(HANDLE& signal, int* error) {
    signal = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (signal == nullptr) *error = static_cast<int>(GetLastError());
    return signal != nullptr;
}

// A listening socket on `port` of every local IPv4 address whose waiting
// connections raise `ready`. Returns 0, or which of socket, bind, listen
// and the event selection failed (1 to 4), with the error in *error.
int listen_on(unsigned short port, WSAEVENT ready, SOCKET& listener, int* error) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return 1;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = INADDR_ANY;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = WSAGetLastError();
        return 2;
    }
    if (listen(listener, 1) != 0) {
        *error = WSAGetLastError();
        return 3;
    }
    if (WSAEventSelect(listener, ready, FD_ACCEPT) != 0) {
        *error = WSAGetLastError();
        return 4;
    }
    return 0;
}

}  // namespace

int server_start(int* error) {
    WSADATA wsa;
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) {
        *error = started;
        return 1;
    }
    if (LOBYTE(wsa.wVersion) != 2 || HIBYTE(wsa.wVersion) != 2) {
        WSACleanup();
        *error = wsa.wVersion;  // no system error exists: show what was granted
        return 2;
    }
    if (!create_signal(relay_signals.stop_service, error)) return 3;
    if (!create_signal(relay_signals.link_ended, error)) return 4;
    if (!create_signal(relay_signals.stop_pumps, error)) return 5;
    if (!create_signal(relay_signals.serial_read_done, error)) return 6;
    if (!create_signal(relay_signals.serial_write_done, error)) return 7;
    relay_signals.accept_ready = WSACreateEvent();
    if (relay_signals.accept_ready == WSA_INVALID_EVENT) {
        *error = WSAGetLastError();
        return 8;
    }
    if (int step = listen_on(server_port, relay_signals.accept_ready, listen_socket, error); step != 0) return 8 + step;
    relay_signals.line_control_accept_ready = WSACreateEvent();
    if (relay_signals.line_control_accept_ready == WSA_INVALID_EVENT) {
        *error = WSAGetLastError();
        return 17;
    }
    if (!create_signal(relay_signals.line_control_wake, error)) return 17;
    if (!create_signal(relay_signals.line_control_room, error)) return 17;
    if (line_control_listener.port == 0) return 0;
    if (int step = listen_on(line_control_listener.port, relay_signals.line_control_accept_ready,
                             line_control_listen_socket, error);
        step != 0)
        return 17 + step;
    return 0;
}
