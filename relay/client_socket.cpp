// The client socket's modes and the failures of its calls that only mean
// "not now", shared by the console and the pumps.
#include "relay/relay.h"

void make_blocking(SOCKET client) {
    ULONG blocking = 0;  // u_long, as ioctlsocket takes it
    ioctlsocket(client, FIONBIO, &blocking);
}

bool is_would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
