// What telnet_receive (receive.cpp) hands on: a negotiation command to the
// option states (negotiation.cpp) and a finished COM-PORT-OPTION
// subnegotiation to its commands (com_port.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "telnet/telnet.h"

// Answers WILL, WONT, DO or DONT for `option` into out.wire, and records
// com_port_on in out.actions when the client agrees to COM-PORT-OPTION.
void negotiate(TelnetSession& session, std::uint8_t verb, std::uint8_t option, ClientChunk& out);

// A subnegotiation of `option` has come from the client: for one the server
// has asked for and not yet heard back about, the client has taken it as on.
void subnegotiation_seen(TelnetSession& session, std::uint8_t option, ClientChunk& out);

// The line action of a COM-PORT-OPTION command (its code, then its value),
// or false for a command that asks nothing of the server.
bool com_port_command(std::span<const std::uint8_t> command, LineAction& action);
