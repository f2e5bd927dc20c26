// Windows Sockets on BSD sockets, toward a peer that takes nothing: the
// send buffer a connection may hold (SO_SNDBUF), and how a connection that
// has failed reports it to both sides, whichever call met it first.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include <vector>

#include "loopback_fixture.h"
#include "os_peer.h"

namespace {

using namespace winapi;

using os_peer::fd;
using os_peer::OverlappedSend;

// More than any send buffer the system grows to on loopback.
constexpr std::size_t overfull = 16 << 20;

// A connection over loopback whose far end (`client`, the system's own
// socket) reads nothing, with a small receive buffer: once that is full its
// window stays closed.
class StalledPeer : public os_peer::LoopbackSockets {
protected:
    void SetUp() override {
        LoopbackSockets::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(listen_on_free_port());
        client = os_peer::tcp_connect_loopback(port);
        ASSERT_GE(client, 0);
        os_peer::set_receive_buffer(client, 4096);
        accepted = accept(listener, nullptr, nullptr);
        ASSERT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
    }

    // A send of more than the connection can hold: pending, once what fits
    // has been handed over.
    void send_overfull(OverlappedSend& op) {
        bytes.assign(overfull, 'z');
        ASSERT_EQ(op.start(accepted, bytes.data(), bytes.size()), SOCKET_ERROR);
        ASSERT_EQ(op.error, WSA_IO_PENDING);
    }

    // The connection fails as the system's limit on unacknowledged data
    // (TCP_MAXRT, one second) runs out with the peer's window closed.
    void fail_by_time_out(OverlappedSend& op) {
        DWORD limit_s = 1;
        ASSERT_EQ(setsockopt(accepted, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&limit_s), sizeof limit_s),
                  0)
            << WSAGetLastError();
        send_overfull(op);
    }

    std::vector<char> bytes;
};

TEST_F(StalledPeer, SendBufferIsTheSystems) {
    const int asked = 65536;
    ASSERT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&asked), sizeof asked), 0)
        << WSAGetLastError();
    // Linux doubles it for its bookkeeping, and grows it no more by itself.
    EXPECT_EQ(os_peer::send_buffer(fd(accepted)), 2 * asked);
    const int negative = -1;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&negative), sizeof negative),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// What a small send buffer is for: toward a peer that takes nothing, a send
// soon has to wait, where the system's own buffer grows to take megabytes
// first.
TEST_F(StalledPeer, SmallSendBufferMakesASendWait) {
    const int small = 2048;
    ASSERT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
    bytes.assign(1 << 20, 'z');
    OverlappedSend op;
    ASSERT_EQ(op.start(accepted, bytes.data(), bytes.size()), SOCKET_ERROR);
    EXPECT_EQ(op.error, WSA_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(op.overlapped.hEvent, 500), WAIT_TIMEOUT);
    EXPECT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), &op.overlapped));
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, TRUE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
    // What the peer's window took before it closed, and the few KiB the
    // system holds.
    EXPECT_LT(count, 256u * 1024);
}

// The system reports a failure once: a pending send that meets it leaves
// the receive an end of stream, which would read as the peer leaving.
TEST_F(StalledPeer, ReceiveReportsATimeOutThePendingSendMet) {
    OverlappedSend op;
    fail_by_time_out(op);
    ASSERT_EQ(WaitForSingleObject(op.overlapped.hEvent, 10000), WAIT_OBJECT_0);
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, FALSE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    char buffer[16];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);  // and stays so
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

// The other way round: the receive meets the time-out first, and the
// send, which the system then tells only of a broken pipe, reports it too.
TEST_F(StalledPeer, SendReportsATimeOutTheReceiveMet) {
    OverlappedSend op;
    fail_by_time_out(op);
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), &op.overlapped));
    DWORD count = 0;
    WSAGetOverlappedResult(accepted, &op.overlapped, &count, TRUE, nullptr);
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 10000));  // readable: the failure
    char buffer[16];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(send(accepted, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

// A reset met by a send first: the receive reports it too, not an end of
// stream.
TEST_F(StalledPeer, ReceiveReportsAResetASendMet) {
    os_peer::close_with_reset(client);
    client = -1;
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(send(accepted, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    char buffer[16];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// A socket that gets a failed one's descriptor number starts without its
// failure.
TEST_F(StalledPeer, NewSocketStartsWithoutTheFailure) {
    os_peer::close_with_reset(client);
    client = -1;
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    char buffer[16];
    ASSERT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    // The next connection's far end first, so that the number freed is the
    // one the accept takes.
    client = os_peer::tcp_connect_loopback(os_peer::local_port(fd(listener)));
    ASSERT_GE(client, 0);
    const int number = fd(accepted);
    closesocket(accepted);
    accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    ASSERT_EQ(fd(accepted), number);
    ASSERT_EQ(os_peer::send_bytes(client, "y", 1), 1);
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 1);
}

}  // namespace
