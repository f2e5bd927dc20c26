// How the server notices a client whose host has vanished (cable pulled,
// machine asleep, a NAT that forgot the connection): no end of stream and no
// reset ever arrive, so without this the supervisor would wait in the
// console, or the pumps in the relay, for ever.
//
// - A silent connection is probed: keep-alive after 10 s of silence, then
//   every 2 s; an unanswered series ends it with WSAETIMEDOUT after about
//   30 s (10 probes on Windows and here, the system's count under wine).
// - Data the client does not acknowledge stops the probes, so the sends are
//   bounded too: TCP_MAXRT ends the connection after 30 s of unanswered
//   retransmission (TCP_USER_TIMEOUT on Linux; refused by wine), and a send
//   that cannot hand over its bytes for 30 s fails with WSAETIMEDOUT, which
//   ends the link like a reset. The console's blocking sends get that limit
//   from SO_SNDTIMEO; the relay's overlapped sends from the pump's own wait
//   (SO_SNDTIMEO bounds no overlapped send, and under wine nothing else
//   bounds a send toward a vanished client).
// - A client whose window stays closed (its host answers every probe, but
//   it takes nothing) is a vanished one too, and the same limits end it:
//   Linux counts a closed window against TCP_MAXRT, and the pump keeps the
//   system's send buffer to about a second of the link's data, so that a
//   send soon has to wait and then waits out the limit (under wine, which
//   refuses TCP_MAXRT, the only bound).
// A live client answers the probes and acknowledges what it gets, however
// long it stays silent.
#include "relay/relay.h"

namespace {

constexpr ULONG keepalive_idle_ms = 10000;
constexpr ULONG keepalive_interval_ms = 2000;
constexpr DWORD retransmission_limit_s = 30;

}  // namespace

void watch_client_liveness(SOCKET client) {
    // Each is best effort: a system that refuses one still has the others.
    int on = 1;
    setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive keepalive = {1, keepalive_idle_ms, keepalive_interval_ms};
    DWORD returned = 0;
    WSAIoctl(client, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
    DWORD limit_s = retransmission_limit_s;
    setsockopt(client, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&limit_s), sizeof limit_s);
    DWORD send_ms = client_send_limit_ms;
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof send_ms);
}
