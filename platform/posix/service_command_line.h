// A service's binary path, a Windows command line, and the ExecStart= line
// of its unit: pure functions over texts, so that every rule of the
// splitting and of systemd's quoting can be checked from a table.
#pragma once

#include <string>
#include <vector>

namespace winapi::detail {

// The program as CreateProcess takes it (up to the closing quote when it
// starts with one, else up to the first blank), then the arguments as the
// C runtime splits them (blanks separate words outside double quotes; 2n
// backslashes before a quote make n and the quote delimits, 2n+1 make n and a
// literal quote; "" inside quotes is a literal quote; other backslashes are
// literal).
std::vector<std::string> split_command_line(const char* line);

// False for a program name systemd refuses to run: one with a backslash, a
// quote or a control character.
bool runnable_program(const std::string& program);

// One word of ExecStart= as systemd parses it: written bare when that is
// unambiguous, else in double quotes with C escapes. Specifiers expand
// everywhere, so "%" is always doubled. Environment variables expand in the
// arguments but not in the program's path, so "$" is doubled only there.
// A bare program must not start with one of systemd's prefix characters
// ("@", "-", ":", "+", "!").
void append_exec_word(std::string& out, const std::string& word, bool program);

// Description= takes the text as it is but for specifiers ("%" is doubled);
// a line break or other control character, or a trailing backslash (which
// would continue the line), cannot be written: false.
bool append_description(std::string& out, const char* text);

}  // namespace winapi::detail
