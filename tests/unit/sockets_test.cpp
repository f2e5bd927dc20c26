// Windows Sockets on BSD sockets, over loopback; the far end of each
// connection is a plain socket of the system's own.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_fixture.h"
#include "os_peer.h"

namespace {

using namespace winapi;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

using os_peer::fd;
using os_peer::loopback;
using os_peer::OverlappedSend;

// A pattern in which a byte's place shows, so that a lost or doubled piece shows too.
std::vector<char> numbered(std::size_t count) {
    std::vector<char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// More than loopback's buffers hold while the peer reads nothing.
constexpr std::size_t overfull = 16 << 20;

class Sockets : public os_peer::LoopbackSockets {
protected:
    void TearDown() override {
        close_all();
        LoopbackSockets::TearDown();
    }

    // Everything the fixture opened, closed, so that a case can connect anew.
    void close_all() {
        if (second != INVALID_SOCKET) closesocket(second);
        second = INVALID_SOCKET;
        close_sockets();
        if (event != nullptr) CloseHandle(event);
        event = nullptr;
    }

    // Listener selected for FD_ACCEPT, a client connected, the connection accepted.
    void connect_and_accept() {
        listen_on_free_port();
        event = WSACreateEvent();
        ASSERT_NE(event, WSA_INVALID_EVENT);
        ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT), 0) << WSAGetLastError();
        client = os_peer::tcp_connect_loopback(port);
        ASSERT_GE(client, 0);
        ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
        WSAResetEvent(event);
        accepted = accept(listener, nullptr, nullptr);
        ASSERT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
    }

    // A connection accepted and no longer selected, and on it an overlapped
    // send of `bytes` (overfull: more than loopback holds while the client
    // reads nothing), pending.
    void connect_with_pending_send(OverlappedSend& op, const std::vector<char>& bytes) {
        connect_and_accept();
        ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
        start_pending_send(op, bytes);
    }
    void start_pending_send(OverlappedSend& op, const std::vector<char>& bytes) {
        ASSERT_EQ(op.start(accepted, bytes.data(), bytes.size()), SOCKET_ERROR);
        ASSERT_EQ(op.error, WSA_IO_PENDING);
    }

    SOCKET second = INVALID_SOCKET;
    WSAEVENT event = nullptr;
};

TEST_F(Sockets, StartupGrantsTwoTwo) {
    WSADATA data;
    std::memset(&data, 0xff, sizeof data);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(LOBYTE(data.wVersion), 2);
    EXPECT_EQ(HIBYTE(data.wVersion), 2);
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(SocketsLibrary, SocketNeedsStartup) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// Network order is the most significant byte first, whatever the machine's order.
TEST(SocketsLibrary, HtonsGivesNetworkOrder) {
    for (u_short value : {u_short{0x1234}, u_short{9600}, u_short{0}, u_short{0xffff}}) {
        SCOPED_TRACE(value);
        const u_short network = htons(value);
        unsigned char bytes[2];
        std::memcpy(bytes, &network, sizeof bytes);
        EXPECT_EQ(bytes[0], value >> 8);
        EXPECT_EQ(bytes[1], value & 0xff);
    }
}

TEST_F(Sockets, AcceptEventRaisedWhenAClientConnects) {
    listen_on_free_port();
    event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT), 0) << WSAGetLastError();
    // Nobody has connected: the wait runs out.
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);

    std::thread connector([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client = os_peer::tcp_connect_loopback(port);
    });
    auto t0 = Clock::now();
    DWORD r = WaitForSingleObject(event, 3000);
    long long took = ms_since(t0);
    connector.join();
    ASSERT_GE(client, 0);
    EXPECT_EQ(r, WAIT_OBJECT_0);
    EXPECT_LT(took, 2000);
    // A manual-reset event: it stays raised until reset.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(WSAResetEvent(event));

    sockaddr_in peer;
    int length = sizeof peer;
    accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(length, static_cast<int>(sizeof peer));
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(peer.sin_addr.s_addr, loopback(0).sin_addr.s_addr);
    // Nothing more is queued: the event stays down.
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
}

// A connection queued on the listener counts at the moment of the wait,
// whether or not a waiter has looked at the listener yet: its event wins
// over a raised event behind it, as on Windows, where the network event is
// set when the connection arrives.
TEST_F(Sockets, QueuedConnectionBeatsARaisedEventBehindIt) {
    listen_on_free_port();
    event = WSACreateEvent();
    ASSERT_NE(event, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT), 0) << WSAGetLastError();
    HANDLE behind = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(behind, nullptr);
    const HANDLE waits[2] = {event, behind};
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 0), WAIT_OBJECT_0 + 1);  // nothing queued yet
    client = os_peer::tcp_connect_loopback(port);
    ASSERT_GE(client, 0);
    // The handshake is done when connect returns on loopback: the connection is queued.
    for (DWORD timeout : {0u, INFINITE}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, timeout), WAIT_OBJECT_0);
    }
    WSAResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // still queued: raised again at once
    accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
    WSAResetEvent(event);
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(behind);
}

TEST_F(Sockets, AcceptedSocketIsBlockingOnlyAfterTheAssociationIsRemoved) {
    connect_and_accept();
    // Inherited association: non-blocking, and blocking mode is refused.
    ASSERT_TRUE(os_peer::is_nonblocking(fd(accepted)));  // else the recv below would wait for ever
    char buffer[16];
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    winapi::u_long blocking = 0;
    EXPECT_EQ(ioctlsocket(accepted, FIONBIO, &blocking), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0) << WSAGetLastError();
    EXPECT_EQ(ioctlsocket(accepted, FIONBIO, &blocking), 0) << WSAGetLastError();
    EXPECT_FALSE(os_peer::is_nonblocking(fd(accepted)));

    // A blocking recv waits for the bytes (sent 50 ms later).
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        os_peer::send_bytes(client, "ping", 4);
    });
    auto t0 = Clock::now();
    int n = recv(accepted, buffer, sizeof buffer, 0);
    long long took = ms_since(t0);
    sender.join();
    ASSERT_EQ(n, 4) << WSAGetLastError();
    EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
    EXPECT_GE(took, 30);

    // And non-blocking again on request.
    winapi::u_long nonblocking = 1;
    EXPECT_EQ(ioctlsocket(accepted, FIONBIO, &nonblocking), 0);
    EXPECT_TRUE(os_peer::is_nonblocking(fd(accepted)));
}

TEST_F(Sockets, ZeroEventsRemovesTheAssociationWhateverTheEvent) {
    // As on Windows: with no network events the event handle is ignored.
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, event, 0), 0) << WSAGetLastError();
    winapi::u_long blocking = 0;
    EXPECT_EQ(ioctlsocket(accepted, FIONBIO, &blocking), 0) << WSAGetLastError();
}

TEST_F(Sockets, SecondListenerOnThePortIsRefused) {
    listen_on_free_port();
    second = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(second, INVALID_SOCKET);
    sockaddr_in a = loopback(port);
    int r = bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r == 0) r = listen(second, 1);
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(Sockets, BadBindArguments) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a - 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(bind(listener, nullptr, sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(Sockets, SelectSeesAReadableSocket) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);

    // Nothing sent: a zero time-out returns 0 at once with the set emptied.
    winapi::fd_set readable;
    readable.fd_count = 1;
    readable.fd_array[0] = accepted;
    winapi::timeval zero{0, 0};
    auto t0 = Clock::now();
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &zero), 0);
    EXPECT_EQ(readable.fd_count, 0u);
    EXPECT_LT(ms_since(t0), 20);

    // A finite time-out is honoured.
    readable.fd_count = 1;
    readable.fd_array[0] = accepted;
    winapi::timeval short_wait{0, 60000};
    t0 = Clock::now();
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &short_wait), 0);
    long long took = ms_since(t0);
    EXPECT_GE(took, 55);
    EXPECT_LT(took, 500);

    // Bytes waiting: readable, and the socket stays in the set.
    ASSERT_EQ(os_peer::send_bytes(client, "abc", 3), 3);
    readable.fd_count = 1;
    readable.fd_array[0] = accepted;
    winapi::timeval bound{2, 0};
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &bound), 1);
    ASSERT_EQ(readable.fd_count, 1u);
    EXPECT_EQ(readable.fd_array[0], accepted);
    EXPECT_TRUE(WSAFDIsSet(accepted, &readable));
    char buffer[8];
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 3);
}

TEST_F(Sockets, RecvAtEndOfStreamReturnsZero) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    winapi::u_long blocking = 0;
    ASSERT_EQ(ioctlsocket(accepted, FIONBIO, &blocking), 0);
    ASSERT_EQ(os_peer::send_bytes(client, "last", 4), 4);
    os_peer::close_fd(client);
    client = -1;
    // The bytes before the end come first, then the end itself.
    char buffer[16];
    ASSERT_EQ(recv(accepted, buffer, sizeof buffer, 0), 4);
    // End of stream makes the socket readable too.
    winapi::fd_set readable;
    readable.fd_count = 1;
    readable.fd_array[0] = accepted;
    winapi::timeval bound{2, 0};
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &bound), 1);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 0);
}

TEST_F(Sockets, RecvAfterAResetFails) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    os_peer::close_with_reset(client);
    client = -1;
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    char buffer[16];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(Sockets, SendAfterAResetFailsWithoutASignal) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    os_peer::close_with_reset(client);
    client = -1;
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    // Reaching here at all means no SIGPIPE ended the process.
    EXPECT_EQ(send(accepted, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(Sockets, ShutdownSendEndsThePeersStream) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    ASSERT_EQ(shutdown(accepted, SD_SEND), 0);
    ASSERT_TRUE(os_peer::wait_readable(client, 2000));
    char c;
    EXPECT_EQ(os_peer::send_bytes(client, "x", 1), 1);  // the other direction still works
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    EXPECT_EQ(recv(accepted, &c, 1, 0), 1);
}

TEST_F(Sockets, ClosedSocketIsNoSocket) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_EQ(closesocket(listener), 0);
    SOCKET closed = listener;
    listener = INVALID_SOCKET;
    char c;
    EXPECT_EQ(recv(closed, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace

namespace {

struct KeepaliveCase {
    ULONG idle_ms;
    ULONG interval_ms;
    int idle_s;  // rounded up to whole seconds, as wine does
    int interval_s;
};

}  // namespace

TEST_F(Sockets, KeepaliveValuesSetIdleIntervalAndWindowsProbeCount) {
    connect_and_accept();
    const KeepaliveCase cases[] = {{10000, 2000, 10, 2}, {3000, 2000, 3, 2}, {1500, 500, 2, 1}, {0, 0, 1, 1}};
    for (const KeepaliveCase& c : cases) {
        SCOPED_TRACE(c.idle_ms);
        tcp_keepalive values = {1, c.idle_ms, c.interval_ms};
        DWORD returned = 99;
        ASSERT_EQ(
            WSAIoctl(accepted, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr), 0)
            << WSAGetLastError();
        EXPECT_EQ(returned, 0u);
        os_peer::TcpLiveness live;
        ASSERT_TRUE(os_peer::tcp_liveness(fd(accepted), live));
        EXPECT_EQ(live.keepalive, 1);
        EXPECT_EQ(live.idle_s, c.idle_s);
        EXPECT_EQ(live.interval_s, c.interval_s);
        EXPECT_EQ(live.probes, 10);  // Windows' fixed count
    }
    tcp_keepalive off = {0, 10000, 2000};
    DWORD returned = 0;
    ASSERT_EQ(WSAIoctl(accepted, SIO_KEEPALIVE_VALS, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr), 0);
    os_peer::TcpLiveness live;
    ASSERT_TRUE(os_peer::tcp_liveness(fd(accepted), live));
    EXPECT_EQ(live.keepalive, 0);

    // Too short an input, another code, overlapped use: refused as Windows does.
    EXPECT_EQ(WSAIoctl(accepted, SIO_KEEPALIVE_VALS, &off, 4, nullptr, 0, &returned, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAIoctl(accepted, 0x12345678, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    EXPECT_EQ(WSAIoctl(accepted, SIO_KEEPALIVE_VALS, &off, sizeof off, nullptr, 0, &returned, &overlapped, nullptr),
              SOCKET_ERROR);
}

TEST_F(Sockets, RetransmissionLimitAndSendTimeoutInWindowsUnits) {
    connect_and_accept();
    DWORD seconds = 30;
    ASSERT_EQ(setsockopt(accepted, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds), 0)
        << WSAGetLastError();
    DWORD ms = 1500;
    ASSERT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0)
        << WSAGetLastError();
    os_peer::TcpLiveness live;
    ASSERT_TRUE(os_peer::tcp_liveness(fd(accepted), live));
    EXPECT_EQ(live.user_timeout_ms, 30000);
    EXPECT_EQ(live.send_timeout_ms, 1500);
    // -1: no limit of our own, the system's retransmission count.
    int unlimited = -1;
    ASSERT_EQ(setsockopt(accepted, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&unlimited), sizeof unlimited),
              0);
    ASSERT_TRUE(os_peer::tcp_liveness(fd(accepted), live));
    EXPECT_EQ(live.user_timeout_ms, 0);
    int below = -2;
    EXPECT_EQ(setsockopt(accepted, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&below), sizeof below),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // An option the layer does not know.
    EXPECT_EQ(setsockopt(accepted, IPPROTO_TCP, 0x77, reinterpret_cast<const char*>(&ms), sizeof ms), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
}

TEST_F(Sockets, BlockedSendFailsWithTimedOutAfterTheSendTimeout) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    winapi::u_long blocking = 0;
    ASSERT_EQ(ioctlsocket(accepted, FIONBIO, &blocking), 0);
    os_peer::set_receive_buffer(client, 4096);
    DWORD ms = 300;
    ASSERT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    // The peer takes nothing: the buffers fill and a send blocks, then fails.
    static char chunk[65536];
    auto t0 = Clock::now();
    int result = 0;
    for (int i = 0; i < 4096 && result != SOCKET_ERROR; ++i) result = send(accepted, chunk, sizeof chunk, 0);
    long long took = ms_since(t0);
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 10000);
}

TEST_F(Sockets, ReadEventRaisedForDataAndForTheEndOfTheStream) {
    connect_and_accept();
    WSAEVENT readable = WSACreateEvent();
    ASSERT_NE(readable, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(accepted, readable, FD_READ | FD_CLOSE), 0) << WSAGetLastError();
    EXPECT_TRUE(os_peer::is_nonblocking(fd(accepted)));
    EXPECT_EQ(WaitForSingleObject(readable, 50), WAIT_TIMEOUT);  // nothing yet
    os_peer::send_bytes(client, "ab", 2);
    ASSERT_EQ(WaitForSingleObject(readable, 2000), WAIT_OBJECT_0);
    WSAResetEvent(readable);
    char buffer[8];
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(WaitForSingleObject(readable, 50), WAIT_TIMEOUT);
    os_peer::close_fd(client);
    client = -1;
    ASSERT_EQ(WaitForSingleObject(readable, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 0);
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    EXPECT_EQ(WSACloseEvent(readable), TRUE);
}

TEST_F(Sockets, OverlappedSendThatCompletesAtOnceRaisesItsEvent) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    OverlappedSend op;
    ASSERT_EQ(op.start(accepted, "hello", 5), 0) << op.error;
    EXPECT_EQ(op.sent, 5u);
    EXPECT_EQ(WaitForSingleObject(op.overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD count = 0;
    DWORD flags = 99;
    EXPECT_TRUE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, FALSE, &flags));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(flags, 0u);
    // Nothing is pending any more: a cancel finds nothing and the result stands.
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), &op.overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, FALSE, &flags));
    char got[5];
    ASSERT_EQ(os_peer::recv_bytes(client, got, sizeof got, 2000), 5u);
    EXPECT_EQ(std::memcmp(got, "hello", 5), 0);
}

TEST_F(Sockets, PendingOverlappedSendCompletesWhenThePeerTakesEverything) {
    const std::vector<char> bytes = numbered(overfull);
    OverlappedSend op;
    ASSERT_NO_FATAL_FAILURE(connect_with_pending_send(op, bytes));
    EXPECT_EQ(WaitForSingleObject(op.overlapped.hEvent, 50), WAIT_TIMEOUT);
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, FALSE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);
    std::vector<char> got(bytes.size());
    std::size_t received = 0;
    std::thread reader([&] { received = os_peer::recv_bytes(client, got.data(), got.size(), 5000); });
    // Waiting for the result drives the send.
    EXPECT_TRUE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, TRUE, nullptr)) << WSAGetLastError();
    reader.join();
    EXPECT_EQ(count, bytes.size());
    ASSERT_EQ(received, bytes.size());
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(WaitForSingleObject(op.overlapped.hEvent, 0), WAIT_OBJECT_0);
}

// A cancel from another thread wakes the thread that waits on the send at
// once, and reports exactly the bytes the peer will get.
TEST_F(Sockets, CancelledSendReportsWhatItMovedAndWakesItsWaiter) {
    const std::vector<char> bytes = numbered(overfull);
    OverlappedSend op;
    ASSERT_NO_FATAL_FAILURE(connect_with_pending_send(op, bytes));
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE waits[2] = {op.overlapped.hEvent, stop};
    DWORD which = WAIT_FAILED;
    Clock::time_point woke;
    std::thread waiter([&] {
        which = WaitForMultipleObjects(2, waits, FALSE, 10000);
        woke = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto cancelled = Clock::now();
    EXPECT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), &op.overlapped));
    waiter.join();
    EXPECT_EQ(which, WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(woke - cancelled).count(), 100);
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, TRUE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, bytes.size());
    // Once cancelled, the send is over: a second cancel finds nothing.
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    ASSERT_EQ(shutdown(accepted, SD_SEND), 0);
    std::vector<char> got(bytes.size());
    ASSERT_EQ(os_peer::recv_bytes(client, got.data(), got.size(), 2000), count);
    EXPECT_EQ(std::memcmp(got.data(), bytes.data(), count), 0);
    CloseHandle(stop);
}

TEST_F(Sockets, PendingSendFailsWhenThePeerResets) {
    const std::vector<char> bytes = numbered(overfull);
    OverlappedSend op;
    ASSERT_NO_FATAL_FAILURE(connect_with_pending_send(op, bytes));
    os_peer::close_with_reset(client);
    client = -1;
    ASSERT_EQ(WaitForSingleObject(op.overlapped.hEvent, 2000), WAIT_OBJECT_0);
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, FALSE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, bytes.size());
}

TEST_F(Sockets, ClosingTheSocketCompletesItsPendingSend) {
    const std::vector<char> bytes = numbered(overfull);
    OverlappedSend op;
    ASSERT_NO_FATAL_FAILURE(connect_with_pending_send(op, bytes));
    const SOCKET closed = accepted;
    ASSERT_EQ(closesocket(accepted), 0);
    accepted = INVALID_SOCKET;
    EXPECT_EQ(WaitForSingleObject(op.overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(closed, &op.overlapped, &count, FALSE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(closed), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Sockets, WSASendRefusesWhatTheLayerDoesNotDo) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    OverlappedSend op;
    char two[2] = {'a', 'b'};
    WSABUF buffers[2] = {{1, two}, {1, two + 1}};
    DWORD sent = 0;
    EXPECT_EQ(WSASend(accepted, buffers, 2, &sent, 0, &op.overlapped, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(WSASend(accepted, buffers, 1, &sent, MSG_PEEK, &op.overlapped, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    // Without an OVERLAPPED it is a plain send.
    ASSERT_EQ(WSASend(accepted, buffers, 1, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 1u);
    // Only one send at a time.
    const std::vector<char> bytes = numbered(overfull);
    ASSERT_NO_FATAL_FAILURE(start_pending_send(op, bytes));
    OverlappedSend second;
    EXPECT_EQ(second.start(accepted, "x", 1), SOCKET_ERROR);
    EXPECT_EQ(second.error, WSAEINPROGRESS);
    EXPECT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), nullptr));
    DWORD count = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &count, TRUE, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSA_OPERATION_ABORTED);
}

namespace {

// Small overlapped sends from the calling thread, each checked to complete at
// once with all its bytes, as sends into the socket's send buffer do.
void send_small_pieces(SOCKET s, const std::vector<char>& bytes, std::size_t piece) {
    OverlappedSend op;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t count = std::min(piece, bytes.size() - at);
        ASSERT_EQ(op.start(s, bytes.data() + at, count), 0) << op.error;
        ASSERT_EQ(op.sent, count);
        ASSERT_EQ(WaitForSingleObject(op.overlapped.hEvent, 0), WAIT_OBJECT_0);
    }
}

DWORD WINAPI send_pieces_and_end(LPVOID parameter) {
    auto* job = static_cast<std::pair<SOCKET, const std::vector<char>*>*>(parameter);
    send_small_pieces(job->first, *job->second, 100);
    return 0;
}

}  // namespace

// Sends that complete at once may wait in the send buffer while their sender
// has more to send, but never once it does anything else: each of these
// hands them to the peer, in order. The peer is read natively, so nothing the
// test thread does afterwards sends them.
TEST_F(Sockets, BufferedSendsGoOutWhenTheSenderDoesAnythingElse) {
    const std::vector<char> tail = numbered(300);
    const std::vector<char> large(20000, 'L');  // more than the buffer holds
    struct Case {
        const char* what;
        // What the sender does after the pieces; nullptr: its thread ends.
        void (*then)(SOCKET s, const std::vector<char>& tail, const std::vector<char>& large);
        bool sends_large;
        bool sends_tail;
    };
    const Case cases[] = {
        {"a wait that sleeps",
         [](SOCKET, const std::vector<char>&, const std::vector<char>&) {
             HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
             EXPECT_EQ(WaitForSingleObject(never, 20), WAIT_TIMEOUT);
             CloseHandle(never);
         },
         false, false},
        {"a sleep", [](SOCKET, const std::vector<char>&, const std::vector<char>&) { Sleep(1); }, false, false},
        {"a plain send after them",
         [](SOCKET s, const std::vector<char>& more, const std::vector<char>&) {
             EXPECT_EQ(send(s, more.data(), static_cast<int>(more.size()), 0), static_cast<int>(more.size()));
         },
         false, true},
        {"a send larger than the buffer after them",
         [](SOCKET s, const std::vector<char>& more, const std::vector<char>& big) {
             OverlappedSend op;
             ASSERT_EQ(op.start(s, big.data(), big.size()), 0) << op.error;
             EXPECT_EQ(op.sent, big.size());
             EXPECT_EQ(send(s, more.data(), static_cast<int>(more.size()), 0), static_cast<int>(more.size()));
         },
         true, true},
        {"a look at a send's result",
         [](SOCKET s, const std::vector<char>&, const std::vector<char>&) {
             OVERLAPPED done;
             std::memset(&done, 0, sizeof done);
             DWORD count = 0;
             WSAGetOverlappedResult(s, &done, &count, FALSE, nullptr);
         },
         false, false},
        {"shutting the sending side down",
         [](SOCKET s, const std::vector<char>&, const std::vector<char>&) { EXPECT_EQ(shutdown(s, SD_SEND), 0); },
         false, false},
        {"its thread ending", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connect_and_accept();
        ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
        const std::vector<char> pieces = numbered(4000);
        if (c.then == nullptr) {
            std::pair<SOCKET, const std::vector<char>*> job{accepted, &pieces};
            HANDLE sender = CreateThread(nullptr, 0, send_pieces_and_end, &job, 0, nullptr);
            ASSERT_NE(sender, nullptr);
            EXPECT_EQ(WaitForSingleObject(sender, 2000), WAIT_OBJECT_0);
            CloseHandle(sender);
        } else {
            send_small_pieces(accepted, pieces, 100);
            c.then(accepted, tail, large);
        }
        std::vector<char> expected = pieces;
        if (c.sends_large) expected.insert(expected.end(), large.begin(), large.end());
        if (c.sends_tail) expected.insert(expected.end(), tail.begin(), tail.end());
        std::vector<char> got(expected.size() + 1);
        EXPECT_EQ(os_peer::recv_bytes(client, got.data(), got.size(), 500), expected.size());
        got.resize(expected.size());
        EXPECT_TRUE(got == expected);
        close_all();
    }
    // Closing the socket hands them over too, before the end of the stream.
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    const std::vector<char> pieces = numbered(4000);
    send_small_pieces(accepted, pieces, 100);
    ASSERT_EQ(closesocket(accepted), 0);
    accepted = INVALID_SOCKET;
    std::vector<char> got(pieces.size() + 1);
    EXPECT_EQ(os_peer::recv_bytes(client, got.data(), got.size(), 500), pieces.size());
    got.resize(pieces.size());
    EXPECT_TRUE(got == pieces);
}

// A peer that takes nothing for a while: sends complete into the buffer
// until it and the socket are full, then one is pending. What the buffer
// still holds goes out while the sender waits for anything at all, ahead of
// what the pending send moves, so the peer gets exactly the bytes that the
// sends report, in order.
TEST_F(Sockets, BufferedBytesGoOutWhileTheSenderWaitsOnSomethingElse) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    const std::vector<char> bytes = numbered(overfull);
    OverlappedSend op;
    std::size_t completed = 0;
    while (completed < bytes.size() && op.start(accepted, bytes.data() + completed, 1000) == 0) completed += op.sent;
    ASSERT_LT(completed, bytes.size()) << "the socket never filled";
    ASSERT_EQ(op.error, WSA_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), &op.overlapped));
    DWORD moved = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(accepted, &op.overlapped, &moved, TRUE, nullptr));
    const std::size_t promised = completed + moved;
    HANDLE all_in = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> got(promised + 1);
    std::size_t received = 0;
    std::thread reader([&] {
        received = os_peer::recv_bytes(client, got.data(), promised, 5000);
        SetEvent(all_in);
        received += os_peer::recv_bytes(client, got.data() + promised, 1, 200);
    });
    EXPECT_EQ(WaitForSingleObject(all_in, 10000), WAIT_OBJECT_0);
    reader.join();
    EXPECT_EQ(received, promised);
    EXPECT_EQ(std::memcmp(got.data(), bytes.data(), promised), 0);
    CloseHandle(all_in);
}

// Bytes that were in the send buffer when the peer reset the connection are
// lost with it, and the next send says so.
TEST_F(Sockets, SendAfterBufferedBytesMetAResetFails) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    OverlappedSend op;
    ASSERT_EQ(op.start(accepted, "lost", 4), 0);
    os_peer::close_with_reset(client);
    client = -1;
    Sleep(20);  // the buffer meets the reset
    EXPECT_EQ(op.start(accepted, "more", 4), SOCKET_ERROR);
    EXPECT_EQ(op.error, WSAECONNRESET);
}

// The layer reads a socket a wake-up's worth at a time into a receive queue
// of its own: what one recv does not take comes with the next ones, in
// order, and while bytes are queued the socket is readable for select and
// FD_READ alike, without the kernel holding any.
TEST_F(Sockets, ReceiveQueueHandsOutEveryByteInOrder) {
    connect_and_accept();
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    const std::vector<char> bytes = numbered(10000);
    ASSERT_EQ(os_peer::send_bytes(client, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    ASSERT_TRUE(os_peer::wait_readable(fd(accepted), 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // loopback has delivered all
    std::vector<char> got;
    char piece[1024];
    // A peek takes nothing away.
    ASSERT_EQ(recv(accepted, piece, 10, MSG_PEEK), 10);
    EXPECT_EQ(std::memcmp(piece, bytes.data(), 10), 0);
    while (got.size() < bytes.size()) {
        winapi::fd_set readable;
        readable.fd_count = 1;
        readable.fd_array[0] = accepted;
        winapi::timeval bound{2, 0};
        ASSERT_EQ(select(0, &readable, nullptr, nullptr, &bound), 1) << "after " << got.size();
        const int n = recv(accepted, piece, sizeof piece, 0);
        ASSERT_GT(n, 0) << WSAGetLastError();
        if (!got.empty() && got.size() + static_cast<std::size_t>(n) < bytes.size()) {
            // Queued in the layer: the kernel's side has been read whole.
            EXPECT_FALSE(os_peer::wait_readable(fd(accepted), 0));
        }
        char next;
        ASSERT_EQ(recv(accepted, &next, 1, MSG_PEEK) == 1, got.size() + static_cast<std::size_t>(n) < bytes.size())
            << "a peek sees the queue";
        got.insert(got.end(), piece, piece + n);
    }
    EXPECT_TRUE(got == bytes);
    // Empty again: a zero-time select finds nothing.
    winapi::fd_set readable;
    readable.fd_count = 1;
    readable.fd_array[0] = accepted;
    winapi::timeval zero{0, 0};
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &zero), 0);
}

TEST_F(Sockets, ReadEventStaysRaisedWhileBytesAreQueued) {
    connect_and_accept();
    WSAEVENT ready = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(accepted, ready, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(os_peer::send_bytes(client, "0123456789", 10), 10);
    ASSERT_EQ(WaitForSingleObject(ready, 2000), WAIT_OBJECT_0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char piece[4];
    WSAResetEvent(ready);
    ASSERT_EQ(recv(accepted, piece, sizeof piece, 0), 4);
    // Six bytes wait in the layer's queue: the event comes again at once.
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    WSAResetEvent(ready);
    ASSERT_EQ(recv(accepted, piece, sizeof piece, 0), 4);
    WSAResetEvent(ready);
    ASSERT_EQ(recv(accepted, piece, sizeof piece, 0), 2);
    WSAResetEvent(ready);
    EXPECT_EQ(WaitForSingleObject(ready, 30), WAIT_TIMEOUT);
    EXPECT_EQ(recv(accepted, piece, sizeof piece, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(WSAEventSelect(accepted, nullptr, 0), 0);
    WSACloseEvent(ready);
}
