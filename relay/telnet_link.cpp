// The Telnet half of a line-control (RFC 2217) link: the client's stream
// through the codec, each line action decided and answered, the reply queue
// to serial_to_net_pump, and the notifications of the modem lines and line
// errors.
//
// What the client sets changes the line of its own link only: the console's
// port_settings stay as its clients chose them. The values asked for are
// kept one setting at a time (serial/line_request.h) and the answers come
// from them as the device took them, never from reading the line back: a pty
// keeps 8 data bits and no parity whatever it is told.
#include "relay/telnet_link.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "serial/line_request.h"
#include "telnet/telnet.h"

namespace {

constexpr std::size_t queue_size = 16384;  // far over the most one chunk can make (about 6.5 KiB)

struct ReplyQueue {
    std::array<char, queue_size> bytes;
    std::atomic<std::size_t> written;  // by net_to_serial_pump (and telnet_link_begin)
    std::atomic<std::size_t> sent;     // by serial_to_net_pump
};

// Owned by net_to_serial_pump while the pumps run; the atomics are what
// serial_to_net_pump reads of it.
struct TelnetLink {
    TelnetSession session;
    ClientChunk chunk;
    LineRequest asked;  // the values asked for, one setting at a time
    ComPortState now;   // what the answers say
    ReplyQueue queue;
    std::array<char, telnet_link_write_max> gathered;  // device bytes for one write
    std::atomic<bool> suspended;
    std::atomic<std::uint8_t> modem_reported;  // the modem lines the client was last told of
    std::atomic<std::uint32_t> errors_seen;
};

TelnetLink tl;

constexpr std::uint32_t line_error_bits = line_overrun_error | line_parity_error | line_framing_error | line_break_detect;

std::size_t queue_room() { return queue_size - (tl.queue.written.load() - tl.queue.sent.load()); }

void put(const void* bytes, std::size_t count) {
    const std::size_t at = tl.queue.written.load();
    for (std::size_t i = 0; i < count; ++i) tl.queue.bytes[(at + i) % queue_size] = static_cast<const char*>(bytes)[i];
    tl.queue.written.store(at + count);
}

// Waits for room for `count` bytes, then queues them and wakes the sender.
bool queue_reply(const void* bytes, std::size_t count) {
    if (count == 0) return true;
    for (;;) {
        link_room_check();
        if (queue_room() >= count) break;
        if (!link_wait_room()) return false;
    }
    put(bytes, count);
    link_wake_sender();
    return true;
}

void audit(const char* format, const char* value) {
    char change[48];
    std::snprintf(change, sizeof change, format, value);
    link_audit(change);
}

void audit_number(const char* format, unsigned long value) {
    char change[48];
    std::snprintf(change, sizeof change, format, value);
    link_audit(change);
}

const char* on_off(bool on) { return on ? "on" : "off"; }

void take_asked_line() {
    tl.now.speed = tl.asked.speed;
    tl.now.data = tl.asked.data;
    tl.now.parity = tl.asked.parity;
    tl.now.stop = tl.asked.stop;
}

void set_line_setting(LineSetting which, std::uint32_t value) {
    const LineRequest before = tl.asked;
    const LineStep step = ask_line_setting(tl.asked, which, value);
    if (step == LineStep::refused) return;  // answered with the value kept
    // A framing no driver takes (5 data bits with 2 stop bits) is held until
    // a later setting makes one it does; the client is told what it asked for.
    if (step == LineStep::apply && !link_set_line(tl.asked.speed, tl.asked.data, tl.asked.parity, tl.asked.stop)) {
        tl.asked = before;  // the device refused it: the answer says what it kept
        return;
    }
    const ComPortState told = tl.now;
    take_asked_line();
    // The trail names changes only: clients send every setting at each open.
    if (told.speed == tl.now.speed && told.data == tl.now.data && told.parity == tl.now.parity && told.stop == tl.now.stop)
        return;
    constexpr const char* parity_names[] = {"none", "odd", "even", "mark", "space"};
    constexpr const char* stop_names[] = {"1", "1.5", "2"};
    switch (which) {
    case LineSetting::speed: audit_number("speed %lu", value); break;
    case LineSetting::data: audit_number("data bits %lu", value); break;
    case LineSetting::parity: audit("parity %s", parity_names[value]); break;
    case LineSetting::stop: audit("stop bits %s", stop_names[value]); break;
    }
}

void set_flow_control(FlowControl flow) {
    if (flow == tl.now.flow) return;
    if (!link_set_flow(static_cast<std::uint8_t>(flow), tl.now.rts)) return;
    tl.now.flow = flow;
    constexpr const char* names[] = {"none", "XON/XOFF", "hardware"};
    audit("flow control %s", names[static_cast<int>(flow)]);
}

void apply(const LineAction& action) {
    if (action.query) {
        if (action.kind == LineActionKind::report_modem_state) tl.now.modem = link_modem_lines();
        return;
    }
    switch (action.kind) {
    case LineActionKind::com_port_on:
        // The first NOTIFY-MODEMSTATE: later ones tell changes from these lines.
        tl.now.modem = link_modem_lines();
        tl.modem_reported.store(tl.now.modem);
        break;
    case LineActionKind::set_speed: set_line_setting(LineSetting::speed, action.value); break;
    case LineActionKind::set_data_bits: set_line_setting(LineSetting::data, action.value); break;
    case LineActionKind::set_parity: set_line_setting(LineSetting::parity, action.value); break;
    case LineActionKind::set_stop_bits: set_line_setting(LineSetting::stop, action.value); break;
    case LineActionKind::set_flow_control: set_flow_control(static_cast<FlowControl>(action.value)); break;
    case LineActionKind::set_break:
        if (link_set_break(action.value != 0) && tl.now.break_on != (action.value != 0)) {
            tl.now.break_on = action.value != 0;
            audit("break %s", on_off(tl.now.break_on));
        }
        break;
    case LineActionKind::set_dtr:
        // The link's DCB records the choice, so a later SetCommState keeps it;
        // a device without the line (a pty) refuses the change, and the
        // session goes on with the choice recorded.
        link_set_dtr(action.value != 0);
        if (tl.now.dtr != (action.value != 0)) audit("DTR %s", on_off(action.value != 0));
        tl.now.dtr = action.value != 0;
        break;
    case LineActionKind::set_rts:
        if (tl.now.flow == FlowControl::hardware) break;  // the handshake drives RTS: answered as it stands
        link_set_rts(action.value != 0);
        if (tl.now.rts != (action.value != 0)) audit("RTS %s", on_off(action.value != 0));
        tl.now.rts = action.value != 0;
        break;
    case LineActionKind::purge: {
        link_purge((action.value & purge_from_device) != 0, (action.value & purge_to_device) != 0);
        constexpr const char* names[] = {"", "purge receive buffer", "purge transmit buffer", "purge both buffers"};
        link_audit(names[action.value & 3]);
        break;
    }
    case LineActionKind::suspend_output:
    case LineActionKind::resume_output:
        tl.suspended.store(action.kind == LineActionKind::suspend_output);
        link_wake_sender();  // serial_to_net_pump looks again
        break;
    case LineActionKind::report_modem_state: tl.now.modem = link_modem_lines(); break;
    case LineActionKind::report_line_state: tl.now.line_state = link_line_errors(); break;
    case LineActionKind::signature:
    case LineActionKind::report_inbound_flow:
    case LineActionKind::set_linestate_mask:
    case LineActionKind::set_modemstate_mask: break;  // telnet_answer has all it needs
    }
}

}  // namespace

void telnet_link_begin(std::uint32_t speed, std::uint8_t data, std::uint8_t parity, std::uint8_t stop) {
    tl.queue.written.store(0);
    tl.queue.sent.store(0);
    tl.suspended.store(false);
    tl.errors_seen.store(0);
    tl.modem_reported.store(0);
    tl.asked = LineRequest{speed, data, parity, stop};
    tl.now = ComPortState{};
    take_asked_line();
    tl.now.flow = FlowControl::none;  // as the device was opened: no flow control, DTR and RTS raised
    tl.now.dtr = true;
    tl.now.rts = true;
    const std::span<const std::uint8_t> opening = telnet_start(tl.session);
    put(opening.data(), opening.size());
}

bool telnet_link_from_client(const char* bytes, std::size_t count, std::size_t* taken) {
    ClientChunk& chunk = tl.chunk;
    std::array<char, telnet_link_write_max>& gathered = tl.gathered;
    std::size_t held = 0;  // device bytes gathered for the next write
    const auto gather = [&](std::size_t from, std::size_t to) {
        std::memcpy(gathered.data() + held, chunk.device.data() + from, to - from);
        held += to - from;
    };
    const auto flush = [&] {
        if (held > 0) link_write_device(gathered.data(), held);
        held = 0;
    };
    // Half the wire can be doubled 0xFF: the codec is fed pieces no longer
    // than the room left in the write (a wire byte makes at most one device
    // byte), so one write gathers what two or more pieces make, up to a
    // write's worth; a write nearly full goes as it is.
    constexpr std::size_t room_min = 32;
    std::size_t used = 0;
    while (used < count && telnet_link_write_max - held >= room_min) {
        std::size_t piece = count - used;
        if (piece > telnet_link_write_max - held) piece = telnet_link_write_max - held;
        static_assert(telnet_link_write_max <= telnet_chunk_max);
        telnet_receive(tl.session, {reinterpret_cast<const std::uint8_t*>(bytes + used), piece}, chunk);
        used += piece;
        if (!queue_reply(chunk.wire.data(), chunk.wire_size)) return false;
        std::size_t written = 0;
        for (std::size_t k = 0; k < chunk.action_count; ++k) {
            const LineAction& action = chunk.actions[k];
            // The data before an action reaches the device before the action does.
            gather(written, action.at);
            flush();
            written = action.at;
            apply(action);
            std::array<std::uint8_t, telnet_answer_max> answer;
            if (!queue_reply(answer.data(), telnet_answer(tl.session, action, tl.now, answer))) return false;
        }
        gather(written, chunk.device_size);
    }
    flush();
    *taken = used;
    return true;
}

std::span<const char> telnet_link_pending() {
    const std::size_t sent = tl.queue.sent.load();
    const std::size_t waiting = tl.queue.written.load() - sent;
    const std::size_t at = sent % queue_size;
    return {tl.queue.bytes.data() + at, waiting < queue_size - at ? waiting : queue_size - at};
}

void telnet_link_sent(std::size_t count) { tl.queue.sent.store(tl.queue.sent.load() + count); }

bool telnet_link_suspended() { return tl.suspended.load(); }

std::size_t telnet_link_escape(const char* bytes, std::size_t count, char* wire) {
    return telnet_escape({reinterpret_cast<const std::uint8_t*>(bytes), count},
                         {reinterpret_cast<std::uint8_t*>(wire), 2 * count})
        .written;
}

std::size_t telnet_link_news(std::uint8_t lines, std::uint8_t errors, char* out) {
    auto* wire = reinterpret_cast<std::uint8_t*>(out);
    std::size_t n = 0;
    const std::uint8_t before = tl.modem_reported.load();
    if (lines != before) {
        // Nothing goes while the client has not agreed to COM-PORT-OPTION; its
        // first notification reads the lines afresh.
        n = telnet_modem_change(tl.session, before, lines, {wire, telnet_answer_max});
        tl.modem_reported.store(lines);
    }
    if ((errors & line_error_bits) != 0)
        n += telnet_line_errors(tl.session, errors & line_error_bits, {wire + n, telnet_answer_max});
    return n;
}

void telnet_link_errors_seen(std::uint32_t errors) { tl.errors_seen.fetch_or(errors & line_error_bits); }

std::uint32_t telnet_link_take_errors() { return tl.errors_seen.exchange(0); }
