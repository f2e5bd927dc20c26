// Start-up: the sockets library, the signals and the listening socket.
#include <cstring>

#include "relay/relay.h"

RelaySignals relay_signals = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
SOCKET listen_socket = INVALID_SOCKET;
SOCKET client_socket = INVALID_SOCKET;

namespace {

// Manual reset, not signalled, unnamed, default security.
bool create_signal(HANDLE& signal, int* error) {
    signal = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (signal == nullptr) *error = static_cast<int>(GetLastError());
    return signal != nullptr;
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
    listen_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_socket == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return 9;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = INADDR_ANY;
    if (bind(listen_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = WSAGetLastError();
        return 10;
    }
    if (listen(listen_socket, 1) != 0) {
        *error = WSAGetLastError();
        return 11;
    }
    if (WSAEventSelect(listen_socket, relay_signals.accept_ready, FD_ACCEPT) != 0) {
        *error = WSAGetLastError();
        return 12;
    }
    return 0;
}
