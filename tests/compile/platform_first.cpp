// The platform header before the standard headers that bring the C
// library's sockets and select names (<sys/select.h>): both compile in one
// file, and the server's calls keep their Windows meaning.
#include "platform/platform.h"
#include "relay/relay.h"
#include "telnet/telnet.h"

#include <atomic>
#include <cstdlib>
#include <string>

int platform_first_readable(SOCKET s) { return socket_readable(s, 0) + static_cast<int>(std::string("x").size()); }
