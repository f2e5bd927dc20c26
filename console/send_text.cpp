// The console's one way to send: a whole text in one send, for the screens
// of the line editor and the command interpreter alike.
#include "console/console.h"
#include "relay/relay.h"

void send_text(std::string_view text) { send(client_socket, text.data(), static_cast<int>(text.size()), 0); }
