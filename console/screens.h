// The console's fixed screen texts, byte for byte.
//
// Every screen is the title, a body, then the prompt. Each body holds
// exactly 18 LF bytes (its lines end in CR LF, the rows below are bare LF),
// so that with the title on row 1 the prompt lands on row 22.
#pragma once

#include <cstddef>
#include <string_view>

namespace screens {

constexpr std::size_t line_feeds(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

constexpr std::size_t body_line_feeds = 18;

// A form feed clears the screen; the title line is exactly 80 columns
// (TTYHUB_VERSION, the project's version, comes from the build).
constexpr std::string_view title =
    "\fttyhub " TTYHUB_VERSION "                                                  a serial port server\r\n\n\n";
static_assert(title.size() == 1 + 80 + 4, "the title line must stay 80 columns wide: pad it for the version");
constexpr std::string_view command_list =
    "available commands:\r\n\n"
    "  port, speed, data, parity, stop\r\n"
    "  help, status, copyright\r\n"
    "  open, close, autoclose\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::string_view prompt = "> ";
constexpr std::string_view delete_echo = "\x7f";
constexpr std::string_view bell = "\a";
// Sent instead of a body and prompt when the relay starts.
constexpr std::string_view relay_start = "\r\n\f";

// The status screen, in two sends. Its format fields: port, speed, data,
// parity, stop; then autoclose.
constexpr const char* status_settings_format =
    "status:\r\n\n  port=%d\r\n  speed=%d\r\n  data=%d\r\n  parity=%d\r\n  stop=%d\r\n\n";
constexpr const char* status_open_format = "  state=open\r\n  autoclose=%d\r\n\n\n\n\n\n\n\n\n";
constexpr const char* status_closed_format = "  state=closed\r\n  autoclose=%d\r\n\n\n\n\n\n\n\n\n";

constexpr std::string_view info_closed = "info:\r\n\n  actual com port closed.\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::string_view error_open = "error:\r\n\n  can't open port.\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::string_view copyright_notice =
    "copyright:\r\n\n"
    "  ttyhub " TTYHUB_VERSION
    ", a serial port server.\r\n"
    "  Copyright (c) 2026 the ttyhub developers.\r\n"
    "  MIT license: it comes with no warranty of any kind.\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n";

// The debug screen echoes an unrecognised line: its first send is these
// pieces around the command and the parameter, its second the rows below.
constexpr std::string_view debug_command = "debug:\r\n\n  command: '";
constexpr std::string_view debug_parameter = "'        \r\n  parameter: '";
constexpr std::string_view debug_end = "'        \r\n";
constexpr std::string_view debug_rows = "\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n";

static_assert(title.size() == 85);
static_assert(command_list.size() == 123);
static_assert(line_feeds(command_list) == body_line_feeds);
static_assert(line_feeds(info_closed) == body_line_feeds);
static_assert(line_feeds(error_open) == body_line_feeds);
static_assert(line_feeds(copyright_notice) == body_line_feeds);
static_assert(line_feeds(status_settings_format) + line_feeds(status_open_format) == body_line_feeds);
static_assert(line_feeds(status_settings_format) + line_feeds(status_closed_format) == body_line_feeds);
static_assert(line_feeds(debug_command) + line_feeds(debug_parameter) + line_feeds(debug_end) +
                  line_feeds(debug_rows) ==
              body_line_feeds);

}  // namespace screens
