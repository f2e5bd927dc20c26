// Fuzz target of the console: the line editor, the command interpreter and
// open_port/close_port, fed arbitrary byte streams from a client over the
// played platform of fake_platform.cpp.
//
// A checker follows every byte the console receives and every send it makes,
// with a model of its own of the line being typed and of the settings:
// - each stored byte is echoed by one send of that byte, DEL by one 127 (or a
//   bell on an empty line), a byte beyond 1023 by one bell; CR by the title;
// - every screen is title, body, prompt; each body holds exactly 18 LF bytes
//   (the debug screen's copy of the command and parameter aside) and is the
//   body of its command, byte for byte where the text is fixed;
// - the relay start "\r\n\f" comes only for "open", only with the port open,
//   on the device of the port shown, with the line settings shown, and
//   nothing follows it: no send, no further receive; what followed the CR
//   in its receive is handed to the relay as its first bytes, unchanged;
// - the settings are the model's and within their ranges: port 1 to 16 unless
//   "open N" set it, speed > 0, data 5 to 8, parity 0 to 4, stop 0 to 2,
//   autoclose 0 or 1;
// - at most one device is held, it is the one port_state records, and none is
//   left once close_port has run.
// After a relay start the rest of the stream (past the receive that held the
// CR) is the next client's session, with the settings and the port as the
// previous client left them.
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "relay/relay.h"
#include "serial/serial.h"

#include "fake_platform.h"

// A parameter's number as the C library reads it, clamped to the 32-bit
// range (number_oracle.cpp).
int c_library_number(std::string_view text);

namespace {

constexpr std::string_view title =
    "\fttyhub 0.1                                                  a serial port server\r\n\n\n";
constexpr std::string_view prompt = "> ";
constexpr std::string_view relay_start = "\r\n\f";
constexpr std::string_view command_list =
    "available commands:\r\n\n"
    "  port, speed, data, parity, stop\r\n"
    "  help, status, copyright\r\n"
    "  open, close, autoclose\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::string_view info_screen = "info:\r\n\n  actual com port closed.\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::string_view error_screen = "error:\r\n\n  can't open port.\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::string_view debug_rows = "\r\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
constexpr std::size_t line_max = 1023;
constexpr std::size_t body_lf = 18;

std::size_t line_feeds(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

struct Model {
    int port, speed, data, parity, stop, autoclose;
    int opened_number;  // the last "open N" with N > 0, which may exceed 16
};

enum class Phase { title, body, editing, relayed };

struct Checker {
    Phase phase;
    std::array<char, fake::receive_limit> chunk;  // the last receive
    int chunk_size, chunk_pos;                    // and how much of it the console has answered
    std::array<char, line_max> line;
    std::size_t line_length;
    // The line being run, split as the console splits it.
    std::array<char, line_max> text;
    std::string_view command, parameter;
    bool greeting;  // the body is the first screen's command list
    std::array<char, 8 * 1024> body;
    std::size_t body_length, first_send;
    int body_sends;
    Model model;
};
Checker c;

// Up to 90 bytes of s, escaped; each call uses the next of four buffers, so
// that one message can show several.
const char* printable(std::string_view s) {
    static char buffers[4][96];
    static unsigned next = 0;
    char* out = buffers[next++ % 4];
    constexpr std::size_t size = sizeof buffers[0];
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size() && n + 5 < size; ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        n += static_cast<std::size_t>(b >= 32 && b < 127 && b != '\\' ? std::snprintf(out + n, size - n, "%c", b)
                                                                      : std::snprintf(out + n, size - n, "\\x%02x", b));
    }
    out[n] = 0;
    return out;
}

void expect(std::string_view got, std::string_view want, const char* what) {
    if (got != want)
        fake::fail("%s: sent %zu bytes \"%s\"; due: \"%s\"", what, got.size(), printable(got), printable(want));
}

void check_settings(const char* when) {
    const Model& m = c.model;
    const PortSettings& s = port_settings;
    if (s.port != m.port || s.speed != m.speed || s.data != m.data || s.parity != m.parity || s.stop != m.stop ||
        s.autoclose != m.autoclose)
        fake::fail("%s: settings %d/%d/%u/%u/%u/%d, due %d/%d/%d/%d/%d/%d", when, s.port, s.speed, s.data, s.parity,
                   s.stop, s.autoclose, m.port, m.speed, m.data, m.parity, m.stop, m.autoclose);
    if (!((s.port >= 1 && s.port <= 16) || (m.opened_number > 0 && s.port == m.opened_number)))
        fake::fail("%s: port %d out of range", when, s.port);
    if (s.speed <= 0 || s.data < 5 || s.data > 8 || s.parity > 4 || s.stop > 2 ||
        (s.autoclose != 0 && s.autoclose != 1))
        fake::fail("%s: a setting out of range", when);
}

void check_devices(const char* when) {
    const int held = fake::held_devices();
    if (held > 1) fake::fail("%s: %d devices held at once", when, held);
    if (held == 1 && port_state.handle != fake::held_device())
        fake::fail("%s: a device is held that port_state does not record", when);
    if (port_state.is_open == 1 && held != 1) fake::fail("%s: is_open with no device held", when);
    if (port_state.is_open != 0 && port_state.is_open != 1) fake::fail("%s: is_open is %d", when, port_state.is_open);
}

// The settings a line changes, as the console is to change them.
void apply_to_model(std::string_view command, std::string_view parameter) {
    Model& m = c.model;
    auto word = [&](std::initializer_list<std::pair<std::string_view, int>> words, int& setting) {
        for (const auto& [w, value] : words)
            if (parameter == w) {
                setting = value;
                return;
            }
    };
    if (command == "port") {
        if (int n = c_library_number(parameter); n >= 1 && n <= 16) m.port = n;
    } else if (command == "speed") {
        if (int n = c_library_number(parameter); n > 0) m.speed = n;
    } else if (command == "data") {
        word({{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}, m.data);
    } else if (command == "parity") {
        word({{"no", 0}, {"0", 0}, {"odd", 1}, {"1", 1}, {"even", 2}, {"2", 2}, {"mark", 3}, {"space", 4}}, m.parity);
    } else if (command == "stop") {
        word({{"one", 0}, {"1", 0}, {"one5", 1}, {"1.5", 1}, {"two", 2}, {"2", 2}}, m.stop);
    } else if (command == "autoclose") {
        word({{"true", 1}, {"1", 1}, {"yes", 1}, {"false", 0}, {"0", 0}, {"no", 0}}, m.autoclose);
    } else if (command == "open") {
        if (int n = c_library_number(parameter); n > 0) m.port = m.opened_number = n;
    }
}

std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

void run_line_in_model() {
    std::memcpy(c.text.data(), c.line.data(), c.line_length);
    std::string_view text(c.text.data(), c.line_length);
    std::size_t space = text.find(' ');
    c.command = up_to_nul(space == std::string_view::npos ? text : text.substr(0, space));
    c.parameter = up_to_nul(space == std::string_view::npos ? std::string_view() : text.substr(space + 1));
    c.greeting = false;
    apply_to_model(c.command, c.parameter);
    ++fake::stats.lines;
}

bool is_status_command(std::string_view command) {
    for (std::string_view w : {"status", "port", "speed", "data", "parity", "stop", "autoclose"})
        if (command == w) return true;
    return false;
}

void check_fixed_layout(std::string_view body, const char* what) {
    if (line_feeds(body) != body_lf) fake::fail("%s body holds %zu LF bytes", what, line_feeds(body));
    std::size_t column = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(body[i]);
        if (b >= 0x80 || (b < 0x20 && b != '\r' && b != '\n')) fake::fail("%s body holds byte %u", what, b);
        if (b == '\r' && (i + 1 == body.size() || body[i + 1] != '\n')) fake::fail("%s body: CR without LF", what);
        if (b == '\n') column = 0;
        else if (b != '\r' && ++column > 80) fake::fail("%s body: a row wider than 80 columns", what);
    }
}

void finish_body() {
    const std::string_view body(c.body.data(), c.body_length);
    check_settings("after a line");
    check_devices("after a line");
    const std::string_view command = c.greeting ? std::string_view("help") : c.command;
    if (command == "help" || command == "?") {
        expect(body, command_list, "command list");
        if (c.body_sends != 1) fake::fail("command list in %d sends", c.body_sends);
    } else if (is_status_command(command)) {
        char want[256];
        const PortSettings& s = port_settings;
        int n = std::snprintf(want, sizeof want,
                              "status:\r\n\n  port=%d\r\n  speed=%d\r\n  data=%d\r\n  parity=%d\r\n  stop=%d\r\n\n",
                              s.port, s.speed, s.data, s.parity, s.stop);
        if (c.first_send != static_cast<std::size_t>(n))
            fake::fail("status screen: first send of %zu bytes", c.first_send);
        n += std::snprintf(want + n, sizeof want - static_cast<std::size_t>(n),
                           "  state=%s\r\n  autoclose=%d\r\n\n\n\n\n\n\n\n\n",
                           port_state.is_open == 1 ? "open" : "closed", s.autoclose);
        expect(body, std::string_view(want, static_cast<std::size_t>(n)), "status screen");
        if (c.body_sends != 2) fake::fail("status screen in %d sends", c.body_sends);
    } else if (command == "copyright") {
        if (body.substr(0, 12) != "copyright:\r\n") fake::fail("copyright notice begins \"%s\"", printable(body));
        check_fixed_layout(body, "copyright");
        if (c.body_sends != 1) fake::fail("copyright notice in %d sends", c.body_sends);
    } else if (command == "open") {
        expect(body, error_screen, "error screen after a failed open");
        if (port_state.is_open != 0) fake::fail("open failed with the port open");
    } else if (command == "close") {
        expect(body, info_screen, "info screen");
        if (port_state.is_open != 0 || fake::held_devices() != 0) fake::fail("close left a device held or open");
    } else {
        ++fake::stats.debug_screens;
        // The first send frames the command and the parameter, in full.
        std::array<char, 2 * line_max + 64> want;
        std::size_t n = 0;
        for (std::string_view piece :
             {std::string_view("debug:\r\n\n  command: '"), c.command, std::string_view("'        \r\n  parameter: '"),
              c.parameter, std::string_view("'        \r\n")}) {
            if (piece.empty()) continue;  // an empty view may have no data at all
            std::memcpy(want.data() + n, piece.data(), piece.size());
            n += piece.size();
        }
        if (c.body_sends != 2 || c.first_send != n)
            fake::fail("debug screen: %d sends, the first of %zu bytes; due 2 sends, the first of %zu", c.body_sends,
                       c.first_send, n);
        expect(body.substr(0, n), std::string_view(want.data(), n), "debug screen");
        expect(body.substr(n), debug_rows, "debug screen rows");
        const std::size_t own = line_feeds(body) - line_feeds(c.command) - line_feeds(c.parameter);
        if (own != body_lf) fake::fail("debug screen holds %zu LF bytes of its own", own);
        return;
    }
    if (line_feeds(body) != body_lf) fake::fail("body holds %zu LF bytes", line_feeds(body));
}

void begin_session() {
    c.phase = Phase::title;
    c.chunk_size = c.chunk_pos = 0;
    c.line_length = 0;
    ++fake::stats.sessions;
}

}  // namespace

namespace fake {

void on_receive_call() {
    if (c.phase == Phase::relayed) fail("a receive after the relay started");
    if (c.phase != Phase::editing) fail("a receive in the middle of a screen");
    if (c.chunk_pos != c.chunk_size)
        fail("a receive with %d bytes of the last one unanswered", c.chunk_size - c.chunk_pos);
}

void on_received(const char* bytes, int count) {
    std::memcpy(c.chunk.data(), bytes, static_cast<std::size_t>(count));
    c.chunk_size = count;
    c.chunk_pos = 0;
}

void on_send(const char* bytes, int count) {
    const std::string_view s(bytes, static_cast<std::size_t>(count));
    switch (c.phase) {
    case Phase::relayed: fail("%d bytes sent after the relay start: \"%s\"", count, printable(s));
    case Phase::title:
        expect(s, title, "first screen title");
        c.phase = Phase::body;
        c.greeting = true;
        c.body_length = c.first_send = 0;
        c.body_sends = 0;
        return;
    case Phase::editing: {
        if (c.chunk_pos == c.chunk_size) fail("a send that answers no typed byte: \"%s\"", printable(s));
        const char b = c.chunk[static_cast<std::size_t>(c.chunk_pos++)];
        if (b == '\x7f') {
            if (c.line_length > 0) {
                expect(s, "\x7f", "delete echo");
                --c.line_length;
            } else {
                expect(s, "\a", "bell for DEL on an empty line");
            }
        } else if (b == '\r') {
            expect(s, title, "title after CR");
            run_line_in_model();
            c.phase = Phase::body;
            c.body_length = c.first_send = 0;
            c.body_sends = 0;
        } else if (c.line_length < line_max) {
            expect(s, std::string_view(&b, 1), "echo");
            c.line[c.line_length++] = b;
        } else {
            expect(s, "\a", "bell for a byte beyond the line's 1023");
        }
        return;
    }
    case Phase::body:
        if (s == prompt) {
            finish_body();
            c.phase = Phase::editing;
            c.line_length = 0;
            return;
        }
        if (s == relay_start) {
            if (c.greeting || c.command != "open" || c.body_length != 0)
                fail("relay start after the line \"%s\"", printable(c.command));
            if (port_state.is_open != 1) fail("relay start with the port not open");
            check_settings("at the relay start");
            check_devices("at the relay start");
            if (const fake::HeldLine l = fake::held_line(); !l.configured || l.port != c.model.port ||
                                                            l.speed != static_cast<std::uint32_t>(c.model.speed) ||
                                                            l.data != static_cast<std::uint32_t>(c.model.data) ||
                                                            l.parity != static_cast<std::uint32_t>(c.model.parity) ||
                                                            l.stop != static_cast<std::uint32_t>(c.model.stop))
                fail("relay start on COM%lld at %u/%u/%u/%u (%s); the console shows COM%d at %d/%d/%d/%d", l.port,
                     l.speed, l.data, l.parity, l.stop, l.configured ? "configured" : "never configured", c.model.port,
                     c.model.speed, c.model.data, c.model.parity, c.model.stop);
            c.phase = Phase::relayed;  // what is left of the receive goes to the relay
            ++stats.relay_starts;
            return;
        }
        if (c.body_length + s.size() > c.body.size()) fail("a body of more than %zu bytes", c.body.size());
        std::memcpy(c.body.data() + c.body_length, s.data(), s.size());
        c.body_length += s.size();
        if (++c.body_sends == 1) c.first_send = s.size();
        return;
    }
}

}  // namespace fake

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < fake::header_size) return 0;
    ++fake::stats.runs;
    port_settings = {1, 9600, 8, NOPARITY, ONESTOPBIT, 1};
    port_state = {nullptr, 0, 0, {}};
    c.model = {1, 9600, 8, 0, 0, 1, 0};
    fake::start(data, size);
    for (;;) {
        begin_session();
        const int result = run_console();
        if (result == 0) {
            if (c.phase != Phase::relayed) fake::fail("run_console returned 0 without a relay start");
            if (fake::link_ended_raised()) fake::fail("the relay started with link_ended raised");
            const std::string_view rest(c.chunk.data() + c.chunk_pos,
                                        static_cast<std::size_t>(c.chunk_size - c.chunk_pos));
            const std::string_view first(relay_first_bytes.bytes.data(),
                                         static_cast<std::size_t>(relay_first_bytes.count));
            if (relay_first_bytes.count < 0 || first != rest)
                fake::fail("the relay's first bytes are %d bytes \"%s\"; the rest of the receive was \"%s\"",
                           relay_first_bytes.count, printable(first.substr(0, 90)), printable(rest));
        } else if (result == 1) {
            if (c.phase == Phase::relayed) fake::fail("run_console returned 1 after a relay start");
            if (!fake::link_ended_raised()) fake::fail("the client left and link_ended was not raised");
            if (relay_first_bytes.count != 0) fake::fail("the client left with bytes for the relay");
            if (fake::stream_left() != 0) fake::fail("run_console returned with %zu bytes unread", fake::stream_left());
            fake::clear_link_ended();
        } else {
            fake::fail("run_console returned %d", result);
        }
        // The client's link ends (the relay's part of it is not played here);
        // the supervisor applies autoclose.
        if (port_settings.autoclose != 0) {
            close_port();
            if (fake::held_devices() != 0 || port_state.is_open != 0) fake::fail("autoclose left a device held");
        }
        check_devices("after the link ended");
        if (result == 1 || fake::stream_left() == 0) break;
        // What is left of the stream is the next client's.
    }
    // A stop releases the device.
    close_port();
    if (fake::held_devices() != 0) fake::fail("a device is still held after close_port");
    return 0;
}
