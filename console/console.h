// The command console a client meets before the relay starts: full screens
// 80 columns wide with the prompt on row 22, a line editor with echo, bell
// and a delete key, and the command interpreter.
#pragma once

#include <string_view>

// Runs on the supervisor's thread with client_socket. Returns 0 when the
// client has entered the relay ("open" succeeded; relay_first_bytes holds
// what came after its CR), 1 when it disconnected (link_ended is then
// raised) or the service is to stop, 2 when a newcomer waits to take over
// (link_ended is raised; the client must get nothing more). Except after 0,
// relay_first_bytes is empty.
int run_console();

enum class CommandResult { stay, enter_relay };

// Carries out one typed line, split into command and parameter, and sends
// the body of its reply screen (the title is already sent).
CommandResult run_command(std::string_view command, std::string_view parameter);

// Decimal text to integer: leading white space skipped, an optional sign,
// digits up to the first non-digit, 0 when there are none. Values beyond
// the signed 32-bit range are clamped to it.
int parameter_number(std::string_view text);

// Sends a whole text to the client in one send; a failure is not examined.
void send_text(std::string_view text);
