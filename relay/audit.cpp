// The audit trail: who connected, to what, and why a link ended, one line
// per event on the debugger channel (the journal, under systemd). The texts
// below are what a log watcher matches; the manual page lists them.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

namespace texts {
constexpr const char* connected = "ttyhub: client %s connected";
constexpr const char* takeover = "ttyhub: client %s takes over from client %s";
constexpr const char* link_ended = "ttyhub: client %s link ended: %s, %llu bytes to device, %llu bytes to client";
constexpr const char* port_opened = "ttyhub: COM%d opened: %ld %s on %s";
constexpr const char* port_open_failed = "ttyhub: COM%d open failed: error %d";
constexpr const char* port_reconfigured = "ttyhub: COM%d reconfigured: %ld %s";
constexpr const char* port_reconfigure_failed = "ttyhub: COM%d reconfigure failed: error %d";
constexpr const char* port_closed = "ttyhub: COM%d closed: %s";
constexpr const char* stop_requested = "ttyhub: stop requested";
// An RFC 2217 client: the connected line with the listener named, and
// its changes of the line, one a line.
constexpr const char* connected_rfc2217 = "ttyhub: client %s connected to RFC 2217 port %u for COM%d";
constexpr const char* line_change = "ttyhub: client %s set COM%d %s";
// The listener at start: its links start from the console's line, and the
// newest client takes the port over.
constexpr const char* rfc2217_listening = "ttyhub: RFC 2217 port %u for COM%d: %s, %s";
constexpr const char* takeover_rule = "takeover";
constexpr const char* refuse = "refuse";
// A newcomer for a held port whose listener refuses it.
constexpr const char* refused = "ttyhub: client %s refused on RFC 2217 port %u: COM%d is in use";
// A line that stands for more than one change of its kind: the last one named.
constexpr const char* line_changes = "ttyhub: client %s set COM%d %s (last of %lu changes)";

// Link end reasons.
constexpr const char* client_left = "client left";
constexpr const char* client_left_error = "client left (error %d)";
constexpr const char* vanished_keepalive = "client vanished (keep-alive)";
constexpr const char* vanished_send = "client vanished (send time-out)";
constexpr const char* device_failed = "device failed (error %d)";
constexpr const char* by_takeover = "takeover";
constexpr const char* by_stop = "stop";
constexpr const char* unknown = "unknown";

// Port close reasons.
constexpr const char* close_command = "close";
constexpr const char* autoclose = "autoclose";
constexpr const char* read_failed = "device failed";
constexpr const char* other_port = "open of COM%d";
constexpr const char* rfc2217_client = "RFC 2217 client";
constexpr const char* rfc2217_end = "RFC 2217 link ended";
}  // namespace texts

// The COM number of the console's device an "opened" line named while
// port_state still holds it, else 0: only such a device gets a "closed" line.
int opened_port = 0;
bool echo_to_stderr = false;
// Set by the first of the two threads that say a stop was requested.
LONG stop_line_written = 0;

// One line of the trail (control bytes shown as '?', a line end added, at
// most 1023 bytes in all) on the debugger channel, and after
// echo_audit_trail_to_stderr on standard error too; queued, never waited for.
void write_trail_line(std::string_view text) {
    char line[1024];
    text = text.substr(0, sizeof line - 2);
    std::size_t n = 0;
    for (char c : text) line[n++] = static_cast<unsigned char>(c) < 0x20 || c == '\x7f' ? '?' : c;
    line[n++] = '\n';
    post_diagnostic(to_debugger | (echo_to_stderr && !debug_channel_is_stderr ? to_standard_error : 0),
                    std::string_view(line, n));
}

template <typename... Values>
void write_line(const char* format, Values... values) {
    char line[1024];
    if (const std::string_view text = format_line(line, format, values...); !text.empty()) write_trail_line(text);
}

// The framing as it is usually written: data bits, parity letter, stop bits ("8N1", "7E1.5").
struct Framing {
    char text[8];
};

Framing framing(int data, int parity, int stop) {
    constexpr const char* parity_letters = "NOEMS";
    constexpr const char* stop_texts[3] = {"1", "1.5", "2"};
    Framing f;
    std::snprintf(f.text, sizeof f.text, "%d%c%s", data, parity >= 0 && parity <= 4 ? parity_letters[parity] : '?',
                  stop >= 0 && stop <= 2 ? stop_texts[stop] : "?");
    return f;
}

}  // namespace

namespace {

// The accepted client's name: the link's client's, or the newcomer's while
// another client holds the link.
const char* name_client(LinkTrail& trail, const sockaddr_in& peer) {
    ClientName& name = trail.client.text[0] == '\0' ? trail.client : trail.newcomer;
    const auto* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr);  // network order
    std::snprintf(name.text, sizeof name.text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                  static_cast<unsigned>(ntohs(peer.sin_port)));
    return name.text;
}

}  // namespace

void link_trail_init(LinkTrail& trail, unsigned short rfc2217_port, int com_port) {
    trail.client.text[0] = '\0';
    trail.newcomer.text[0] = '\0';
    trail.end = 0;
    trail.end_error = 0;
    trail.bytes = {0, 0};
    trail.rfc2217_port = rfc2217_port;
    trail.com_port = com_port;
    InitializeCriticalSection(&trail.changes_lock);
    for (ChangeTrail& t : trail.changes) t = ChangeTrail{};
    trail.changes_held.store(0);
}

void audit_connected(LinkTrail& trail, const sockaddr_in& peer) {
    const char* name = name_client(trail, peer);
    if (trail.rfc2217_port == 0) write_line(texts::connected, name);
    else write_line(texts::connected_rfc2217, name, static_cast<unsigned>(trail.rfc2217_port), trail.com_port);
}

void audit_refused(const sockaddr_in& peer, int com_port, unsigned short rfc2217_port) {
    const auto* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr);
    char name[24];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                  static_cast<unsigned>(ntohs(peer.sin_port)));
    write_line(texts::refused, name, static_cast<unsigned>(rfc2217_port), com_port);
}

namespace {

constexpr std::chrono::seconds change_interval{1};

// The trail's client changes only once the pumps are joined, so a pump that
// writes this reads it whole.
void write_change(const LinkTrail& trail, const ChangeTrail& t, unsigned long changes) {
    if (changes == 1) write_line(texts::line_change, trail.client.text, trail.com_port, t.last);
    else write_line(texts::line_changes, trail.client.text, trail.com_port, t.last, changes);
}

// Under the lock: the held changes of every kind whose second is over (all of
// them with `all`), each as one line.
void write_held(LinkTrail& trail, bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (ChangeTrail& t : trail.changes) {
        if (t.held == 0 || (!all && now - t.written_at < change_interval)) continue;
        write_change(trail, t, t.held);
        trail.changes_held.fetch_sub(t.held);
        t.held = 0;
        t.written_at = now;
    }
}

}  // namespace

void audit_line_change(LinkTrail& trail, LineChange which, const char* change) {
    EnterCriticalSection(&trail.changes_lock);
    ChangeTrail& t = trail.changes[static_cast<int>(which)];
    std::snprintf(t.last, sizeof t.last, "%s", change);
    const auto now = std::chrono::steady_clock::now();
    if (!t.written || now - t.written_at >= change_interval) {
        write_change(trail, t, t.held + 1);
        trail.changes_held.fetch_sub(t.held);
        t.held = 0;
        t.written_at = now;
        t.written = true;
    } else {
        ++t.held;
        trail.changes_held.fetch_add(1);
    }
    LeaveCriticalSection(&trail.changes_lock);
}

void audit_line_changes_due(LinkTrail& trail) {
    if (trail.changes_held.load() == 0) return;
    EnterCriticalSection(&trail.changes_lock);
    write_held(trail, false);
    LeaveCriticalSection(&trail.changes_lock);
}

void audit_takeover(LinkTrail& trail) {
    write_line(texts::takeover, trail.newcomer.text, trail.client.text);
    note_link_end(trail, LinkEnd::takeover);
}

void note_link_end(LinkTrail& trail, LinkEnd reason, int error) {
    if (InterlockedCompareExchange(&trail.end, static_cast<LONG>(reason) + 1, 0) == 0) trail.end_error = error;
}

void audit_link_ended(LinkTrail& trail) {
    // What the link's client changed last is told before its end; the next
    // link starts a trail of its own.
    EnterCriticalSection(&trail.changes_lock);
    write_held(trail, true);
    for (ChangeTrail& t : trail.changes) t.written = false;
    LeaveCriticalSection(&trail.changes_lock);
    char reason[48];
    const LONG noted = trail.end;
    const int error = trail.end_error;
    const char* text = texts::unknown;
    if (noted != 0) {
        switch (static_cast<LinkEnd>(noted - 1)) {
        case LinkEnd::client_left: text = texts::client_left; break;
        case LinkEnd::receive_failed:
            text = error == WSAETIMEDOUT ? texts::vanished_keepalive : texts::client_left_error;
            break;
        case LinkEnd::send_failed:
            text = error == WSAETIMEDOUT ? texts::vanished_send : texts::client_left_error;
            break;
        case LinkEnd::device_failed: text = texts::device_failed; break;
        case LinkEnd::takeover: text = texts::by_takeover; break;
        case LinkEnd::stop: text = texts::by_stop; break;
        }
    }
    std::snprintf(reason, sizeof reason, text, error);
    write_line(texts::link_ended, trail.client.text, reason, trail.bytes.to_device, trail.bytes.to_client);
    trail.client = trail.newcomer;
    trail.newcomer.text[0] = '\0';
    trail.end = 0;
    trail.end_error = 0;
    trail.bytes.to_device = 0;
    trail.bytes.to_client = 0;
}

namespace {

void write_opened(int port, const SerialLine& line) {
    // On Windows the kernel's name of the device, elsewhere its path.
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", port);
    char device[1024];
    if (QueryDosDeviceA(name, device, sizeof device) == 0) std::snprintf(device, sizeof device, "\\\\.\\%s", name);
    write_line(texts::port_opened, port, static_cast<long>(line.speed), framing(line.data, line.parity, line.stop).text,
               device);
}

const char* close_reason(PortClose reason, char (&text)[32]) {
    switch (reason) {
    case PortClose::close_command: return texts::close_command;
    case PortClose::autoclose: return texts::autoclose;
    case PortClose::device_failed: return texts::read_failed;
    case PortClose::other_port:
        std::snprintf(text, sizeof text, texts::other_port, static_cast<int>(port_settings.port));
        return text;
    case PortClose::stop: return texts::by_stop;
    case PortClose::rfc2217_client: return texts::rfc2217_client;
    case PortClose::rfc2217_end: return texts::rfc2217_end;
    }
    return texts::unknown;
}

}  // namespace

void audit_port_opened(std::int32_t port, int result, int error) {
    // Past CreateFileA, open_port has released whatever was held before.
    if (result != open_failed_create) opened_port = result == 0 ? port : 0;
    if (result != 0) {
        write_line(texts::port_open_failed, static_cast<int>(port), error);
        return;
    }
    write_opened(static_cast<int>(port_state.port), port_state.line);
}

void audit_device_opened(int port, const SerialLine& line, int result, int error) {
    if (result != 0) write_line(texts::port_open_failed, port, error);
    else write_opened(port, line);
}

void audit_port_reconfigured(const SerialLine& before, int result, int error) {
    if (result != 0) {
        write_line(texts::port_reconfigure_failed, static_cast<int>(port_state.port), error);
        return;
    }
    const SerialLine& line = port_state.line;
    if (line == before) return;
    write_line(texts::port_reconfigured, static_cast<int>(port_state.port), static_cast<long>(line.speed),
               framing(line.data, line.parity, line.stop).text);
}

void audit_port_closing(PortClose reason) {
    if (opened_port == 0 || !port_holds_device()) return;
    char text[32];
    write_line(texts::port_closed, opened_port, close_reason(reason, text));
    opened_port = 0;
}

void audit_device_closing(int port, PortClose reason) {
    char text[32];
    write_line(texts::port_closed, port, close_reason(reason, text));
}

void audit_rfc2217_listening(unsigned short port, int com_port, std::int32_t speed, const SerialLine* framed,
                             bool refuse) {
    // Each part of the line its links start from: given, or the console's.
    char line[48];
    if (speed == 0 && framed == nullptr) std::snprintf(line, sizeof line, "console's line");
    else if (framed == nullptr) std::snprintf(line, sizeof line, "%ld console's framing", static_cast<long>(speed));
    else if (speed == 0)
        std::snprintf(line, sizeof line, "console's speed %s",
                      framing(framed->data, framed->parity, framed->stop).text);
    else
        std::snprintf(line, sizeof line, "%ld %s", static_cast<long>(speed),
                      framing(framed->data, framed->parity, framed->stop).text);
    write_line(texts::rfc2217_listening, static_cast<unsigned>(port), com_port, line,
               refuse ? texts::refuse : texts::takeover_rule);
}

void audit_stop_requested() {
    if (InterlockedCompareExchange(&stop_line_written, 1, 0) == 0) write_trail_line(texts::stop_requested);
}

void echo_audit_trail_to_stderr() { echo_to_stderr = true; }
