// A fixture base for the sockets tests: Windows Sockets started, a listener
// on 127.0.0.1 at a port the system picks, the far end of a connection a
// plain socket of the system's own, and everything closed again whatever the
// test's end. A fixture built on it with a SetUp of its own calls this one
// first and returns when that failed.
#pragma once

#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "os_peer.h"

namespace os_peer {

inline int fd(winapi::SOCKET s) { return static_cast<int>(s); }

inline winapi::sockaddr_in loopback(winapi::u_short port) {
    winapi::sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = winapi::AF_INET;
    a.sin_port = winapi::htons(port);
    const unsigned char address[4] = {127, 0, 0, 1};  // network order: as the bytes go on the wire
    std::memcpy(&a.sin_addr.s_addr, address, sizeof address);
    return a;
}

// An overlapped send on the accepted socket of a fixture, with its own event.
struct OverlappedSend {
    OverlappedSend() {
        std::memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = winapi::WSACreateEvent();
    }
    ~OverlappedSend() { winapi::WSACloseEvent(overlapped.hEvent); }
    OverlappedSend(const OverlappedSend&) = delete;
    OverlappedSend& operator=(const OverlappedSend&) = delete;
    // WSASend's result and, when it failed, its error.
    int start(winapi::SOCKET s, const char* bytes, std::size_t count) {
        winapi::WSABUF buffer = {static_cast<winapi::ULONG>(count), const_cast<char*>(bytes)};
        sent = 12345;
        result = winapi::WSASend(s, &buffer, 1, &sent, 0, &overlapped, nullptr);
        error = result == 0 ? 0 : winapi::WSAGetLastError();
        return result;
    }
    winapi::OVERLAPPED overlapped;
    winapi::DWORD sent = 0;
    int result = 0;
    int error = 0;
};

class LoopbackSockets : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::WSADATA data;
        ASSERT_EQ(winapi::WSAStartup(MAKEWORD(2, 2), &data), 0);
        started = true;
    }
    void TearDown() override {
        close_sockets();
        if (started) winapi::WSACleanup();
    }

    // The listener, the accepted socket and the client, closed.
    void close_sockets() {
        for (winapi::SOCKET* s : {&accepted, &listener})
            if (*s != winapi::INVALID_SOCKET) winapi::closesocket(*s);
        accepted = listener = winapi::INVALID_SOCKET;
        close_fd(client);
        client = -1;
    }

    // A listener on 127.0.0.1 at a port the system picks (never the server's).
    void listen_on_free_port() {
        listener = winapi::socket(winapi::AF_INET, winapi::SOCK_STREAM, 0);
        ASSERT_NE(listener, winapi::INVALID_SOCKET) << winapi::WSAGetLastError();
        winapi::sockaddr_in a = loopback(0);
        ASSERT_EQ(winapi::bind(listener, reinterpret_cast<winapi::sockaddr*>(&a), sizeof a), 0)
            << winapi::WSAGetLastError();
        ASSERT_EQ(winapi::listen(listener, 1), 0) << winapi::WSAGetLastError();
        port = local_port(fd(listener));
        ASSERT_NE(port, 0);
        ASSERT_NE(port, 9600);
    }

    bool started = false;
    winapi::SOCKET listener = winapi::INVALID_SOCKET;
    winapi::SOCKET accepted = winapi::INVALID_SOCKET;
    int client = -1;  // the far end: the system's own socket
    winapi::u_short port = 0;
};

}  // namespace os_peer
