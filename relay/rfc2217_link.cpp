// An RFC 2217 client's link: its stream through the Telnet and
// COM-PORT-OPTION codec, each line action decided, carried out on the port
// and answered, the reply queue to serial_to_net_pump, and the
// notifications of the modem lines and line errors.
//
// What the client sets changes the line of its own link only: the link keeps
// a DCB of its own, and the console's port_settings stay as its clients chose
// them. The values asked for are kept one setting at a time (serial/line.h).
// The speed answered is the one the device runs at, read back once it is set:
// a driver that takes another speed than the one asked for (wine's on a pty
// falls back to 38400) is told as it is. Data bits, parity and stop bits are
// answered from the values asked for as the device took them: a pty keeps 8
// data bits and no parity whatever it is told, and a framing held back (see
// serial/line.h) is one the device does not run yet. A setting equal to the
// one in force is answered without a device call.
//
// One thread sends to the client: serial_to_net_pump. What the client-reading
// pump has to say (negotiation answers, replies to COM-PORT-OPTION commands)
// goes into a reply queue that serial_to_net_pump empties between its own
// sends, so a reply never lands inside a chunk of relayed bytes and no lock
// is held across a send. The queue is a ring with one writer and one reader;
// a writer that finds no room waits for it (or for stop_pumps), which holds
// back only its reading of a client that floods commands and reads nothing.
// Each event set or reset is a call into the wine server under wine, so the
// sender is woken once for what a take of client bytes queued (and before
// anything that may wait), and told of room only while the writer waits.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "relay/link.h"
#include "relay/relay.h"
#include "serial/serial.h"
#include "telnet/telnet.h"

namespace {

constexpr std::size_t queue_size = 16384;  // far over the most one chunk can make (about 6.5 KiB)

struct ReplyQueue {
    std::array<char, queue_size> bytes;
    std::atomic<std::size_t> written;  // by net_to_serial_pump (and rfc2217_link_begin)
    std::atomic<std::size_t> sent;     // by serial_to_net_pump
    std::atomic<bool> writer_waits;    // net_to_serial_pump waits for room
    bool wake_due;                     // net_to_serial_pump's: replies queued since the last wake
};

// The most device bytes one write takes.
constexpr std::size_t write_max = 1024;
// How long Telnet's break (IAC BRK) holds the line in a break.
constexpr DWORD telnet_break_ms = 250;

// Owned by net_to_serial_pump while the pumps run; the atomics are what
// serial_to_net_pump reads of it.
struct Rfc2217Link {
    TelnetSession session;
    ClientChunk chunk;
    SerialLine asked;  // the values asked for, one setting at a time
    ComPortState now;  // what the answers say
    ReplyQueue queue;
    std::array<char, write_max> gathered;  // device bytes for one write
    std::atomic<bool> suspended;
    std::atomic<std::uint8_t> modem_reported;  // the modem lines the client was last told of
    std::atomic<std::uint32_t> errors_seen;
    // The link's own DCB, started from the one open_port set: DTR and RTS as
    // the client set them survive every later SetCommState (which sets both
    // from the DCB).
    DCB dcb;
    DeviceWriting* writing;  // net_to_serial_pump's, while it hands the link wire bytes
    Link* link;              // the link it is the session of
};

// The slots of the wait for room in the reply queue.
constexpr DWORD room_slot = 0;
constexpr DWORD stop_slot = 1;

void write_device(Rfc2217Link& tl, const char* bytes, std::size_t count) {
    write_to_device(*tl.link, bytes, static_cast<DWORD>(count), *tl.writing);
}

// The line onto the device through the link's DCB; false when refused.
// *speed becomes the speed the device runs at afterwards, as it reports it
// (the one asked for if it cannot tell).
bool set_line(Rfc2217Link& tl, const SerialLine& line, std::int32_t* speed) {
    const DCB before = tl.dcb;
    tl.dcb.BaudRate = static_cast<DWORD>(line.speed);
    tl.dcb.ByteSize = line.data;
    tl.dcb.Parity = line.parity;
    tl.dcb.StopBits = line.stop;
    if (!SetCommState(tl.link->device, &tl.dcb)) {
        tl.dcb = before;
        return false;
    }
    DCB got;
    std::memset(&got, 0, sizeof got);
    got.DCBlength = sizeof got;
    *speed =
        GetCommState(tl.link->device, &got) && got.BaudRate != 0 ? static_cast<std::int32_t>(got.BaudRate) : line.speed;
    return true;
}

// 0 none, 1 XON/XOFF, 2 hardware (RTS/CTS); false when refused.
bool set_flow(Rfc2217Link& tl, std::uint8_t flow, bool rts) {
    constexpr std::uint8_t xon_xoff = 1;
    constexpr std::uint8_t hardware = 2;
    const DCB before = tl.dcb;
    tl.dcb.fOutX = flow == xon_xoff;
    tl.dcb.fInX = flow == xon_xoff;
    tl.dcb.XonChar = 0x11;
    tl.dcb.XoffChar = 0x13;
    tl.dcb.fOutxCtsFlow = flow == hardware;
    tl.dcb.fRtsControl = flow == hardware ? RTS_CONTROL_HANDSHAKE : rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (SetCommState(tl.link->device, &tl.dcb)) return true;
    tl.dcb = before;
    return false;
}

void set_dtr(Rfc2217Link& tl, bool on) {
    EscapeCommFunction(tl.link->device, on ? SETDTR : CLRDTR);
    tl.dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
}

void set_rts(Rfc2217Link& tl, bool on) {
    EscapeCommFunction(tl.link->device, on ? SETRTS : CLRRTS);
    tl.dcb.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
}

bool set_break(Rfc2217Link& tl, bool on) { return EscapeCommFunction(tl.link->device, on ? SETBREAK : CLRBREAK) != 0; }

void purge(Rfc2217Link& tl, bool from_device, bool to_device) {
    // Only the buffers: an abort would end the other pump's pending read.
    DWORD flags = 0;
    if (from_device) flags |= PURGE_RXCLEAR;
    if (to_device) flags |= PURGE_TXCLEAR;
    if (flags != 0) PurgeComm(tl.link->device, flags);
}

std::uint8_t modem_lines(Rfc2217Link& tl) {
    DWORD status = 0;
    // A device that cannot tell (wine on a pty) has its lines read as low.
    if (!GetCommModemStatus(tl.link->device, &status)) status = 0;
    return static_cast<std::uint8_t>(status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON));
}

std::uint8_t line_errors(Rfc2217Link& tl) {
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    DWORD errors = 0;
    if (!ClearCommError(tl.link->device, &errors, &status)) errors = 0;
    return static_cast<std::uint8_t>((errors | tl.errors_seen.exchange(0)) &
                                     (CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK));
}

// Waits until serial_to_net_pump has sent something (rfc2217_room) or
// stop_pumps: false on stop_pumps.
bool wait_room(Rfc2217Link& tl) {
    HANDLE waits[2];
    waits[room_slot] = tl.link->room;
    waits[stop_slot] = tl.link->stop_pumps;
    return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + room_slot;
}

// The sender looks at the queue at the next wake_sender_if_due.
void wake_sender_later(Rfc2217Link& tl) { tl.queue.wake_due = true; }

void wake_sender_if_due(Rfc2217Link& tl) {
    if (!tl.queue.wake_due) return;
    tl.queue.wake_due = false;
    SetEvent(tl.link->wake);
}

constexpr std::uint32_t line_error_bits =
    line_overrun_error | line_parity_error | line_framing_error | line_break_detect;

std::size_t queue_room(Rfc2217Link& tl) { return queue_size - (tl.queue.written.load() - tl.queue.sent.load()); }

void put(Rfc2217Link& tl, const void* bytes, std::size_t count) {
    const std::size_t at = tl.queue.written.load();
    for (std::size_t i = 0; i < count; ++i) tl.queue.bytes[(at + i) % queue_size] = static_cast<const char*>(bytes)[i];
    tl.queue.written.store(at + count);
}

// Waits for room for `count` bytes, then queues them; the sender is woken
// later (wake_sender_if_due), or now when the queue is full.
bool queue_reply(Rfc2217Link& tl, const void* bytes, std::size_t count) {
    if (count == 0) return true;
    while (queue_room(tl) < count) {
        // Armed, then the wait said, then the room looked at again: a send
        // that this look misses sees writer_waits and sets the event.
        ResetEvent(tl.link->room);
        tl.queue.writer_waits.store(true);
        if (queue_room(tl) >= count) break;
        wake_sender_if_due(tl);
        const bool room = wait_room(tl);
        tl.queue.writer_waits.store(false);
        if (!room) return false;
    }
    tl.queue.writer_waits.store(false);
    put(tl, bytes, count);
    wake_sender_later(tl);
    return true;
}

void audit(Rfc2217Link& tl, LineChange which, const char* format, const char* value) {
    char change[48];
    std::snprintf(change, sizeof change, format, value);
    audit_line_change(tl.link->trail, which, change);
}

void audit_number(Rfc2217Link& tl, LineChange which, const char* format, unsigned long value) {
    char change[48];
    std::snprintf(change, sizeof change, format, value);
    audit_line_change(tl.link->trail, which, change);
}

const char* on_off(bool on) { return on ? "on" : "off"; }

void set_line_setting(Rfc2217Link& tl, LineSetting which, std::uint32_t value) {
    const SerialLine before = tl.asked;
    const LineStep step = ask_line_setting(tl.asked, which, value);
    if (step == LineStep::refused) return;  // answered with the value kept
    // The same values again: the device runs them already (or holds them
    // back, as before), and the answer is the one given last time.
    if (tl.asked == before) return;
    // A framing no driver takes (5 data bits with 2 stop bits) is held until
    // a later setting makes one it does; the client is told what it asked for.
    std::int32_t speed = tl.now.line.speed;
    if (step == LineStep::apply && !set_line(tl, tl.asked, &speed)) {
        tl.asked = before;  // the device refused it: the answer says what it kept
        return;
    }
    const SerialLine told = tl.now.line;
    tl.now.line = tl.asked;
    tl.now.line.speed = speed;
    // The trail names changes only: clients send every setting at each open.
    if (told == tl.now.line) return;
    constexpr const char* parity_names[] = {"none", "odd", "even", "mark", "space"};
    constexpr const char* stop_names[] = {"1", "1.5", "2"};
    switch (which) {
    case LineSetting::speed: audit_number(tl, LineChange::speed, "speed %lu", static_cast<unsigned long>(speed)); break;
    case LineSetting::data: audit_number(tl, LineChange::data_bits, "data bits %lu", value); break;
    case LineSetting::parity: audit(tl, LineChange::parity, "parity %s", parity_names[value]); break;
    case LineSetting::stop: audit(tl, LineChange::stop_bits, "stop bits %s", stop_names[value]); break;
    }
}

void set_flow_control(Rfc2217Link& tl, FlowControl flow) {
    if (flow == tl.now.flow) return;
    if (!set_flow(tl, static_cast<std::uint8_t>(flow), tl.now.rts)) return;
    tl.now.flow = flow;
    constexpr const char* names[] = {"none", "XON/XOFF", "hardware"};
    audit(tl, LineChange::flow_control, "flow control %s", names[static_cast<int>(flow)]);
}

void apply(Rfc2217Link& tl, const LineAction& action) {
    if (action.query) {
        if (action.kind == LineActionKind::report_modem_state) tl.now.modem = modem_lines(tl);
        return;
    }
    switch (action.kind) {
    case LineActionKind::com_port_on:
        // The first NOTIFY-MODEMSTATE: later ones tell changes from these lines.
        tl.now.modem = modem_lines(tl);
        tl.modem_reported.store(tl.now.modem);
        break;
    case LineActionKind::set_speed: set_line_setting(tl, LineSetting::speed, action.value); break;
    case LineActionKind::set_data_bits: set_line_setting(tl, LineSetting::data, action.value); break;
    case LineActionKind::set_parity: set_line_setting(tl, LineSetting::parity, action.value); break;
    case LineActionKind::set_stop_bits: set_line_setting(tl, LineSetting::stop, action.value); break;
    case LineActionKind::set_flow_control: set_flow_control(tl, static_cast<FlowControl>(action.value)); break;
    case LineActionKind::set_break:
        if (tl.now.break_on == (action.value != 0)) break;  // as it stands: no device call
        if (set_break(tl, action.value != 0)) {
            tl.now.break_on = action.value != 0;
            audit(tl, LineChange::break_state, "break %s", on_off(tl.now.break_on));
        }
        break;
    case LineActionKind::set_dtr:
        // The link's DCB records the choice, so a later SetCommState keeps it;
        // a device without the line (a pty) refuses the change, and the
        // session goes on with the choice recorded.
        if (tl.now.dtr == (action.value != 0)) break;
        set_dtr(tl, action.value != 0);
        audit(tl, LineChange::dtr, "DTR %s", on_off(action.value != 0));
        tl.now.dtr = action.value != 0;
        break;
    case LineActionKind::set_rts:
        if (tl.now.flow == FlowControl::hardware) break;  // the handshake drives RTS: answered as it stands
        if (tl.now.rts == (action.value != 0)) break;
        set_rts(tl, action.value != 0);
        audit(tl, LineChange::rts, "RTS %s", on_off(action.value != 0));
        tl.now.rts = action.value != 0;
        break;
    case LineActionKind::purge: {
        purge(tl, (action.value & purge_from_device) != 0, (action.value & purge_to_device) != 0);
        constexpr const char* names[] = {"", "purge receive buffer", "purge transmit buffer", "purge both buffers"};
        if ((action.value & 3) != 0) audit_line_change(tl.link->trail, LineChange::purge, names[action.value & 3]);
        break;
    }
    case LineActionKind::suspend_output:
    case LineActionKind::resume_output:
        tl.suspended.store(action.kind == LineActionKind::suspend_output);
        wake_sender_later(tl);  // serial_to_net_pump looks again
        break;
    case LineActionKind::report_modem_state: tl.now.modem = modem_lines(tl); break;
    case LineActionKind::report_line_state: tl.now.line_state = line_errors(tl); break;
    case LineActionKind::telnet_break:
        // The length tcsendbreak gives a break, as other servers send
        // Telnet's: the data after it waits (this pump only), and a takeover
        // or stop ends it early.
        if (set_break(tl, true)) {
            WaitForSingleObject(tl.link->stop_pumps, telnet_break_ms);
            set_break(tl, false);
            audit_line_change(tl.link->trail, LineChange::break_state, "break of 250 ms");
        }
        break;
    case LineActionKind::signature:
    case LineActionKind::report_inbound_flow:
    case LineActionKind::set_linestate_mask:
    case LineActionKind::set_modemstate_mask: break;  // telnet_answer has all it needs
    }
}

// The wire bytes of one take: fed to the codec until they have made about a
// write's worth of device bytes (or all of them are fed); their data written
// to the device in writes of at most write_max, their line actions applied
// and answered in order, between the bytes around them. *taken is how many
// were fed. False when stop_pumps came while it waited for room.
bool from_client(Rfc2217Link& tl, const char* bytes, std::size_t count, std::size_t* taken) {
    ClientChunk& chunk = tl.chunk;
    std::array<char, write_max>& gathered = tl.gathered;
    std::size_t held = 0;  // device bytes gathered for the next write
    const auto gather = [&](std::size_t from, std::size_t to) {
        std::memcpy(gathered.data() + held, chunk.device.data() + from, to - from);
        held += to - from;
    };
    const auto flush = [&] {
        if (held > 0) {
            wake_sender_if_due(tl);  // the replies go while the write may wait
            write_device(tl, gathered.data(), held);
        }
        held = 0;
    };
    // Half the wire can be doubled 0xFF: the codec is fed pieces no longer
    // than the room left in the write (a wire byte makes at most one device
    // byte), so one write gathers what two or more pieces make, up to a
    // write's worth; a write nearly full goes as it is.
    constexpr std::size_t room_min = 32;
    std::size_t used = 0;
    while (used < count && write_max - held >= room_min) {
        std::size_t piece = count - used;
        if (piece > write_max - held) piece = write_max - held;
        static_assert(write_max <= telnet_chunk_max);
        telnet_receive(tl.session, {reinterpret_cast<const std::uint8_t*>(bytes + used), piece}, chunk);
        used += piece;
        if (!queue_reply(tl, chunk.wire.data(), chunk.wire_size)) return false;
        std::size_t written = 0;
        for (std::size_t k = 0; k < chunk.action_count; ++k) {
            const LineAction& action = chunk.actions[k];
            // The data before an action reaches the device before the action does.
            gather(written, action.at);
            flush();
            written = action.at;
            apply(tl, action);
            std::array<std::uint8_t, telnet_answer_max> answer;
            if (!queue_reply(tl, answer.data(), telnet_answer(tl.session, action, tl.now, answer))) return false;
        }
        gather(written, chunk.device_size);
    }
    flush();
    wake_sender_if_due(tl);
    *taken = used;
    return true;
}

// The link's operations (link.h), on the session its link holds.

Rfc2217Link& session_of(Link& link) { return *static_cast<Rfc2217Link*>(link.kind_state); }

bool to_device(Link& link, char* buffer, DWORD& kept, bool all, DeviceWriting& writing) {
    Rfc2217Link& tl = session_of(link);
    tl.writing = &writing;
    do {
        std::size_t taken = 0;
        if (!from_client(tl, buffer, kept, &taken)) return false;
        kept -= static_cast<DWORD>(taken);
        std::memmove(buffer, buffer + taken, kept);
    } while (all && kept > 0);
    return true;
}

const char* to_wire(Link&, const char* bytes, DWORD* count, char* wire) {
    *count = static_cast<DWORD>(telnet_escape({reinterpret_cast<const std::uint8_t*>(bytes), *count},
                                              {reinterpret_cast<std::uint8_t*>(wire), 2 * std::size_t{*count}})
                                    .written);
    return wire;
}

// Each doubled 0xFF carries one device byte; half a pair carries none yet.
DWORD data_in_wire(const char* wire, DWORD moved) {
    DWORD data = 0;
    for (DWORD i = 0; i < moved; ++i, ++data) {
        if (static_cast<std::uint8_t>(wire[i]) != telnet_iac) continue;
        if (i + 1 == moved) return data;
        ++i;
    }
    return data;
}

std::span<const char> pending(Link& link) {
    Rfc2217Link& tl = session_of(link);
    const std::size_t sent = tl.queue.sent.load();
    const std::size_t waiting = tl.queue.written.load() - sent;
    const std::size_t at = sent % queue_size;
    return {tl.queue.bytes.data() + at, waiting < queue_size - at ? waiting : queue_size - at};
}

void sent(Link& link, std::size_t count) {
    Rfc2217Link& tl = session_of(link);
    tl.queue.sent.store(tl.queue.sent.load() + count);
    if (tl.queue.writer_waits.load()) SetEvent(tl.link->room);
}

std::size_t news(Link& link, char* out) {
    Rfc2217Link& tl = session_of(link);
    // The looks come at least every 50 ms while the line is silent, and every
    // few reads while it is not: often enough for the trail's held changes.
    audit_line_changes_due(link.trail);
    const std::uint8_t lines = modem_lines(tl);
    const std::uint8_t errors = line_errors(tl);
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
static_assert(2 * telnet_answer_max <= link_news_max);

bool suspended(Link& link) { return session_of(link).suspended.load(); }

void errors_seen(Link& link, DWORD errors) { session_of(link).errors_seen.fetch_or(errors & line_error_bits); }

}  // namespace

const LinkOps rfc2217_link = {
    2048, to_device, to_wire, data_in_wire, pending, sent, news, suspended, errors_seen, true,
};

void rfc2217_link_make(Link& link, int listener) {
    // About 50 KiB each (the codec's chunk and the reply queue); the pages of
    // a listener that never has a client are never touched.
    static Rfc2217Link sessions[rfc2217_listener_max];
    sessions[listener].link = &link;
    link.kind_state = &sessions[listener];
}

void rfc2217_link_begin(Link& link, const SerialLine& line) {
    Rfc2217Link& tl = session_of(link);
    std::memset(&tl.dcb, 0, sizeof tl.dcb);
    tl.dcb.DCBlength = sizeof tl.dcb;
    GetCommState(tl.link->device, &tl.dcb);
    // As the device was opened. Wine reports the lines rather than the control
    // modes, so those are not taken from what it reports.
    set_binary_raised_no_flow(tl.dcb);
    tl.writing = nullptr;
    tl.queue.written.store(0);
    tl.queue.sent.store(0);
    tl.queue.writer_waits.store(false);
    tl.queue.wake_due = false;
    tl.suspended.store(false);
    tl.errors_seen.store(0);
    tl.modem_reported.store(0);
    tl.asked = line;
    tl.now = ComPortState{};
    tl.now.line = tl.asked;
    tl.now.flow = FlowControl::none;  // as the device was opened: no flow control, DTR and RTS raised
    tl.now.dtr = true;
    tl.now.rts = true;
    const std::span<const std::uint8_t> opening = telnet_start(tl.session);
    put(tl, opening.data(), opening.size());
    ResetEvent(tl.link->room);
    SetEvent(tl.link->wake);  // the opening goes first
}
