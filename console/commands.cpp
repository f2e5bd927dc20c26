// The command interpreter: twelve command words; anything else is echoed
// back on the debug screen.
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/screens.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

// A device left open by an earlier client (autoclose off) may have gone since
// (unplugged, its far end closed): it is looked at before the console shows
// it as open or hands it to the relay, and released when it no longer
// answers, so that "open" opens it afresh.
void release_gone_device() {
    // The serial read's completion event of the relay is free: no pump runs
    // while the console does.
    if (port_state.is_open != 1 || device_answers(relay_signals.serial_read_done)) return;
    audit_port_closing(PortClose::device_failed);
    close_port();
}

void send_status() {
    release_gone_device();
    char text[160];
    int n = std::snprintf(text, sizeof text, screens::status_settings_format, port_settings.port, port_settings.speed,
                          port_settings.data, port_settings.parity, port_settings.stop);
    send(client_socket, text, n, 0);
    n = std::snprintf(text, sizeof text,
                      port_state.is_open == 1 ? screens::status_open_format : screens::status_closed_format,
                      port_settings.autoclose);
    send(client_socket, text, n, 0);
}

// The client's own bytes go into the text as they are, never as a format,
// and in full: each part holds at most 1023 bytes.
void send_debug(std::string_view command, std::string_view parameter) {
    std::array<char, 2 * 1023 + 64> text;
    std::size_t n = 0;
    for (std::string_view piece :
         {screens::debug_command, command, screens::debug_parameter, parameter, screens::debug_end}) {
        piece = piece.substr(0, text.size() - n);
        if (piece.empty()) continue;  // an empty view may hold no pointer at all
        std::memcpy(text.data() + n, piece.data(), piece.size());
        n += piece.size();
    }
    send(client_socket, text.data(), static_cast<int>(n), 0);
    send_text(screens::debug_rows);
}

struct Word {
    std::string_view text;
    std::uint8_t value;
};

// Sets `setting` from the first word that matches the parameter as a whole;
// no match leaves it unchanged, without a message.
template <std::size_t N>
void set_from_words(std::uint8_t& setting, std::string_view parameter, const std::array<Word, N>& words) {
    for (const Word& w : words)
        if (parameter == w.text) {
            setting = w.value;
            return;
        }
}

constexpr std::array<Word, 4> data_words = {{{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}};
constexpr std::array<Word, 8> parity_words = {{{"no", NOPARITY},
                                               {"0", NOPARITY},
                                               {"odd", ODDPARITY},
                                               {"1", ODDPARITY},
                                               {"even", EVENPARITY},
                                               {"2", EVENPARITY},
                                               {"mark", MARKPARITY},
                                               {"space", SPACEPARITY}}};
constexpr std::array<Word, 6> stop_words = {{{"one", ONESTOPBIT},
                                             {"1", ONESTOPBIT},
                                             {"one5", ONE5STOPBITS},
                                             {"1.5", ONE5STOPBITS},
                                             {"two", TWOSTOPBITS},
                                             {"2", TWOSTOPBITS}}};
constexpr std::array<Word, 6> autoclose_words = {
    {{"true", 1}, {"1", 1}, {"yes", 1}, {"false", 0}, {"0", 0}, {"no", 0}}};

// The device the relay runs on is the one the console shows: an open device
// on another port is closed first, one on this port takes the line settings
// in place (and is left untouched when they are the same).
int bring_up_port(int* error) {
    if (port_state.is_open == 1 && port_state.port == port_settings.port) {
        const SerialLine before = port_state.line;
        const int result = apply_line_settings(error);
        audit_port_reconfigured(before, result, *error);
        return result;
    }
    if (port_state.is_open == 1) {
        audit_port_closing(PortClose::other_port);
        close_port();
    }
    const int result = open_port(error);
    audit_port_opened(port_settings.port, result, *error);
    return result;
}

CommandResult open_command(std::string_view parameter) {
    // No upper limit here, unlike the "port" command.
    if (int n = parameter_number(parameter); n > 0) port_settings.port = n;
    release_gone_device();
    int error = 0;
    // A port an RFC 2217 link holds is the console's only if that link's
    // listener lets a newcomer take it over.
    if (take_port_for_console(port_settings.port) && bring_up_port(&error) == 0) {
        send_text(screens::relay_start);
        return CommandResult::enter_relay;
    }
    send_text(screens::error_open);
    return CommandResult::stay;
}

}  // namespace

int parameter_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;  // clamp, keep going
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

CommandResult run_command(std::string_view command, std::string_view parameter) {
    if (command == "help" || command == "?") {
        send_text(screens::command_list);
    } else if (command == "status") {
        send_status();
    } else if (command == "copyright") {
        send_text(screens::copyright_notice);
    } else if (command == "port") {
        if (int n = parameter_number(parameter); n >= 1 && n <= 16) port_settings.port = n;
        send_status();
    } else if (command == "speed") {
        if (int n = parameter_number(parameter); n > 0) port_settings.speed = n;
        send_status();
    } else if (command == "data") {
        set_from_words(port_settings.data, parameter, data_words);
        send_status();
    } else if (command == "parity") {
        set_from_words(port_settings.parity, parameter, parity_words);
        send_status();
    } else if (command == "stop") {
        set_from_words(port_settings.stop, parameter, stop_words);
        send_status();
    } else if (command == "open") {
        return open_command(parameter);
    } else if (command == "close") {
        audit_port_closing(PortClose::close_command);
        close_port();
        send_text(screens::info_closed);
    } else if (command == "autoclose") {
        std::uint8_t value = port_settings.autoclose != 0 ? 1 : 0;
        set_from_words(value, parameter, autoclose_words);
        port_settings.autoclose = value;
        send_status();
    } else {
        send_debug(command, parameter);
    }
    return CommandResult::stay;
}
