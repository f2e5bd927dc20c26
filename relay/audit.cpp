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
constexpr const char* rfc2217_listening = "ttyhub: RFC 2217 port %u for COM%d: console's line, takeover";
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

// "255.255.255.255:65535"
struct ClientName {
    char text[24];
};

struct AuditRecord {
    ClientName client;    // the client of client_socket; empty when there is none
    ClientName newcomer;  // accepted while another client holds client_socket
    // 0 while the current link has no end noted, else its LinkEnd plus 1:
    // set by InterlockedCompareExchange, since both pumps may note at once,
    // and read or cleared only while no pump runs. link_end_error is
    // written only by the thread whose note won.
    LONG link_end;
    int link_end_error;
    // The COM number of the device an "opened" line named while port_state
    // still holds it, else 0: only such a device gets a "closed" line.
    int opened_port;
};

AuditRecord audit = {{""}, {""}, 0, 0, 0};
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

LinkBytes link_bytes = {0, 0};

namespace {

// The accepted client's name: the current client's, or the newcomer's while
// another client holds client_socket.
const char* name_client(const sockaddr_in& peer) {
    const auto* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr);  // network order
    ClientName& name = audit.client.text[0] == '\0' ? audit.client : audit.newcomer;
    std::snprintf(name.text, sizeof name.text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                  static_cast<unsigned>(ntohs(peer.sin_port)));
    return name.text;
}

}  // namespace

void audit_connected(const sockaddr_in& peer) { write_line(texts::connected, name_client(peer)); }

void audit_connected_rfc2217(const sockaddr_in& peer) {
    const char* name = name_client(peer);
    write_line(texts::connected_rfc2217, name, static_cast<unsigned>(rfc2217_listeners[0].port), rfc2217_listeners[0].com_port);
}

namespace {

// The trail of one kind of line change on the current link. A client can
// change its line as fast as it can send (a million changes a few seconds):
// one line a second for each kind keeps the trail readable and its queue
// from dropping the lines of other events, and every change is still counted.
struct ChangeTrail {
    char last[48];       // the last change, as its line names it
    unsigned long held;  // changes since the last line of this kind
    std::chrono::steady_clock::time_point written_at;
    bool written;  // a line of this kind on this link
};

constexpr std::chrono::seconds change_interval{1};

// Both pumps of a link and then the supervisor use it: the lock makes the
// pumps take turns (each holds it only to format a line).
struct ChangeTrails {
    CRITICAL_SECTION lock;
    std::array<ChangeTrail, line_change_kinds> kinds;
    std::atomic<unsigned long> held;  // over all kinds: audit_line_changes_due's quick look
};

ChangeTrails trails_of_link;

// Made by the first thread that needs it (the language makes any other wait
// until it is made).
ChangeTrails& change_trails() {
    static const bool made = [] {
        InitializeCriticalSection(&trails_of_link.lock);
        return true;
    }();
    (void)made;
    return trails_of_link;
}

// audit.client changes only once the pumps are joined, so a pump that
// writes this reads it whole.
void write_change(const ChangeTrail& t, unsigned long changes) {
    if (changes == 1) write_line(texts::line_change, audit.client.text, rfc2217_listeners[0].com_port, t.last);
    else write_line(texts::line_changes, audit.client.text, rfc2217_listeners[0].com_port, t.last, changes);
}

// Under the lock: the held changes of every kind whose second is over (all of
// them with `all`), each as one line.
void write_held(ChangeTrails& trails, bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (ChangeTrail& t : trails.kinds) {
        if (t.held == 0 || (!all && now - t.written_at < change_interval)) continue;
        write_change(t, t.held);
        trails.held.fetch_sub(t.held);
        t.held = 0;
        t.written_at = now;
    }
}

}  // namespace

void audit_line_change(LineChange which, const char* change) {
    ChangeTrails& trails = change_trails();
    EnterCriticalSection(&trails.lock);
    ChangeTrail& t = trails.kinds[static_cast<int>(which)];
    std::snprintf(t.last, sizeof t.last, "%s", change);
    const auto now = std::chrono::steady_clock::now();
    if (!t.written || now - t.written_at >= change_interval) {
        write_change(t, t.held + 1);
        trails.held.fetch_sub(t.held);
        t.held = 0;
        t.written_at = now;
        t.written = true;
    } else {
        ++t.held;
        trails.held.fetch_add(1);
    }
    LeaveCriticalSection(&trails.lock);
}

void audit_line_changes_due() {
    ChangeTrails& trails = change_trails();
    if (trails.held.load() == 0) return;
    EnterCriticalSection(&trails.lock);
    write_held(trails, false);
    LeaveCriticalSection(&trails.lock);
}

void audit_takeover() {
    write_line(texts::takeover, audit.newcomer.text, audit.client.text);
    note_link_end(LinkEnd::takeover);
}

void note_link_end(LinkEnd reason, int error) {
    if (InterlockedCompareExchange(&audit.link_end, static_cast<LONG>(reason) + 1, 0) == 0)
        audit.link_end_error = error;
}

void audit_link_ended() {
    // What the link's client changed last is told before its end; the next
    // link starts a trail of its own.
    ChangeTrails& trails = change_trails();
    EnterCriticalSection(&trails.lock);
    write_held(trails, true);
    for (ChangeTrail& t : trails.kinds) t.written = false;
    LeaveCriticalSection(&trails.lock);
    char reason[48];
    const LONG noted = audit.link_end;
    const int error = audit.link_end_error;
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
    write_line(texts::link_ended, audit.client.text, reason, link_bytes.to_device, link_bytes.to_client);
    audit.client = audit.newcomer;
    audit.newcomer.text[0] = '\0';
    audit.link_end = 0;
    audit.link_end_error = 0;
    link_bytes.to_device = 0;
    link_bytes.to_client = 0;
}

void audit_port_opened(std::int32_t port, int result, int error) {
    // Past CreateFileA, open_port has released whatever was held before.
    if (result != open_failed_create) audit.opened_port = result == 0 ? port : 0;
    if (result != 0) {
        write_line(texts::port_open_failed, static_cast<int>(port), error);
        return;
    }
    // On Windows the kernel's name of the device, elsewhere its path.
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", static_cast<int>(port_state.port));
    char device[1024];
    if (QueryDosDeviceA(name, device, sizeof device) == 0) std::snprintf(device, sizeof device, "\\\\.\\%s", name);
    const SerialLine& line = port_state.line;
    write_line(texts::port_opened, static_cast<int>(port_state.port), static_cast<long>(line.speed),
               framing(line.data, line.parity, line.stop).text, device);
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
    if (audit.opened_port == 0 || !port_holds_device()) return;
    char text[32];
    switch (reason) {
    case PortClose::close_command: std::snprintf(text, sizeof text, "%s", texts::close_command); break;
    case PortClose::autoclose: std::snprintf(text, sizeof text, "%s", texts::autoclose); break;
    case PortClose::device_failed: std::snprintf(text, sizeof text, "%s", texts::read_failed); break;
    case PortClose::other_port:
        std::snprintf(text, sizeof text, texts::other_port, static_cast<int>(port_settings.port));
        break;
    case PortClose::stop: std::snprintf(text, sizeof text, "%s", texts::by_stop); break;
    case PortClose::rfc2217_client: std::snprintf(text, sizeof text, "%s", texts::rfc2217_client); break;
    case PortClose::rfc2217_end: std::snprintf(text, sizeof text, "%s", texts::rfc2217_end); break;
    }
    write_line(texts::port_closed, audit.opened_port, text);
    audit.opened_port = 0;
}

void audit_rfc2217_listening() {
    write_line(texts::rfc2217_listening, static_cast<unsigned>(rfc2217_listeners[0].port), rfc2217_listeners[0].com_port);
}

void audit_stop_requested() {
    if (InterlockedCompareExchange(&stop_line_written, 1, 0) == 0) write_trail_line(texts::stop_requested);
}

void echo_audit_trail_to_stderr() { echo_to_stderr = true; }
