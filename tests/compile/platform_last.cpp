// The standard headers that bring the C library's sockets and select names
// (<sys/select.h>) before the platform header: both compile in one file.
#include <atomic>
#include <cstdlib>
#include <string>

#include "telnet/telnet.h"
// Blocks of their own, so that the layout's include sorting keeps this order.
#include "relay/relay.h"

#include "platform/platform.h"

int platform_last_readable(SOCKET s) {
    std::atomic<int> n{socket_readable(s, INFINITE)};
    return n.load() + static_cast<int>(std::string("x").size());
}
