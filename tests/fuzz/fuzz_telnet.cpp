// Fuzz target of the Telnet and COM-PORT-OPTION codec (telnet/), driven as
// the relay drives it: the client's stream cut into reads, each line action
// applied to a played port and answered, notifications and escaping of
// device bytes beside it.
//
// The input: a byte that seeds the read sizes, a byte of flags, then either
// the client's stream as it is (raw) or a program that builds one from
// well-formed pieces (data, negotiation, subnegotiations, commands, runaway
// and cut-short subnegotiations), so that what the device must get is known.
//
// What is checked:
// - a byte reaches the device only as data: outside every command, or as the
//   second byte of IAC IAC (read a byte at a time, where it is known what
//   each byte was read as);
// - the device gets exactly the data (built streams), and the same bytes,
//   wire bytes and actions at the same places however the stream is cut:
//   in the fuzzer's reads, and a byte at a time (every split, IAC last);
// - every read is taken whole up to telnet_chunk_max, and its output stays
//   within bounds: device <= read, wire <= read + 2, actions in place;
// - the wire holds only well-formed replies: IAC WILL/WONT/DO/DONT option,
//   and IAC SB COM-PORT-OPTION (client code + 100) value IAC SE with 0xFF
//   doubled, of the length the command has; notifications within the masks;
// - no negotiation loops: no answer to a request for the state an option is
//   in already, the right verb for each answer, DO COM-PORT-OPTION never
//   sent while the last one stands;
// - escaping: exactly 0xFF doubled, within twice the input, and read back as
//   the same bytes.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "invariant.h"
#include "telnet/telnet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    invariant_broken("telnet", format, args);
}

struct Stats {
    unsigned long long runs, built, reads, actions, answers, notifications, com_port_on;
} stats;

void print_stats() {
    if (stats.runs == 0) return;
    std::fprintf(stderr,
                 "telnet fuzz stats: runs=%llu built=%llu reads=%llu actions=%llu answers=%llu notifications=%llu "
                 "com_port_on=%llu\n",
                 stats.runs, stats.built, stats.reads, stats.actions, stats.answers, stats.notifications,
                 stats.com_port_on);
}

struct AtExit {
    AtExit() {
        if (std::getenv("TTYHUB_FUZZ_STATS") != nullptr) std::atexit(print_stats);
    }
} at_exit;

// A small generator for read sizes and port values, seeded by the input.
struct Random {
    std::uint32_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Reads bytes of the input; 0 past its end.
struct Reader {
    const std::uint8_t* p;
    std::size_t n, i;
    bool more() const { return i < n; }
    std::uint8_t byte() { return i < n ? p[i++] : 0; }
};

void put_escaped(Bytes& out, std::uint8_t b) {
    out.push_back(b);
    if (b == telnet_iac) out.push_back(telnet_iac);
}

// A client stream from a program, and the data the device must get from it;
// false when the program ends in raw bytes, whose data is not known.
bool build(Reader& r, Bytes& stream, Bytes& device) {
    static constexpr std::uint8_t options[] = {telnet_binary, 1, telnet_sga, 24, 31, telnet_com_port, 255};
    // A byte after IAC that makes a two-byte command: any but IAC, SB and
    // the negotiation verbs (NOP to GA, a stray SE, and codes Telnet lacks).
    auto command = [&r] {
        const std::uint8_t b = r.byte();
        return b >= telnet_sb ? static_cast<std::uint8_t>(b - 16) : b;
    };
    while (r.more() && stream.size() < 64 * 1024) {
        switch (r.byte() % 9) {
        case 0: {  // data
            const int len = r.byte() % 48;
            for (int k = 0; k < len; ++k) {
                const std::uint8_t b = r.byte();
                device.push_back(b);
                put_escaped(stream, b);
            }
            break;
        }
        case 1: {  // negotiation
            const std::uint8_t verb = telnet_will + r.byte() % 4;
            const std::uint8_t pick = r.byte();
            const std::uint8_t option = pick < 200 ? options[pick % sizeof options] : r.byte();
            stream.insert(stream.end(), {telnet_iac, verb, option});
            break;
        }
        case 2:    // COM-PORT-OPTION command
        case 3: {  // another option's subnegotiation
            const bool com = r.byte() % 4 != 0;
            stream.insert(stream.end(), {telnet_iac, telnet_sb});
            put_escaped(stream, com ? telnet_com_port : r.byte());
            put_escaped(stream, r.byte() % 16);
            const int len = r.byte() % 6;
            for (int k = 0; k < len; ++k) put_escaped(stream, r.byte());
            stream.insert(stream.end(), {telnet_iac, telnet_se});
            break;
        }
        case 4:  // a two-byte command
            stream.insert(stream.end(), {telnet_iac, command()});
            break;
        case 5: {  // a subnegotiation longer than the buffer (a command that takes any length)
            stream.insert(stream.end(), {telnet_iac, telnet_sb, telnet_com_port, com_port_flowcontrol_suspend});
            const int len = telnet_subnegotiation_max + r.byte() * 4;
            const std::uint8_t fill = r.byte();
            for (int k = 0; k < len; ++k) put_escaped(stream, fill);
            stream.insert(stream.end(), {telnet_iac, telnet_se});
            break;
        }
        case 6: {  // a subnegotiation cut short by a command
            stream.insert(stream.end(), {telnet_iac, telnet_sb, telnet_com_port, com_port_set_baudrate, 0, 1});
            const std::uint8_t cut = r.byte() % 3;
            std::uint8_t b = 0;
            if (cut == 0) stream.insert(stream.end(), {telnet_iac, telnet_will, r.byte()});
            else if (cut == 1 && (b = command()) != telnet_se) stream.insert(stream.end(), {telnet_iac, b});
            else stream.insert(stream.end(), {telnet_iac, telnet_sb, 24, telnet_iac, telnet_se});
            break;
        }
        case 7:  // a stray SE
            stream.insert(stream.end(), {telnet_iac, telnet_se});
            break;
        case 8: {  // raw bytes, unchecked for the device: the build ends here
            while (r.more()) stream.push_back(r.byte());
            return false;
        }
        }
    }
    return true;
}

// The port as a relay holds it, from values the fuzzer picks.
struct PlayedPort {
    ComPortState now{{9600, 8, 0, 0}, FlowControl::none, true, true, false, 0, 0};
    void apply(const LineAction& a, Random& random) {
        const bool refuse = random.next() % 4 == 0;  // the device may refuse any change
        if (a.query || refuse) return;
        switch (a.kind) {
        case LineActionKind::set_speed: now.line.speed = static_cast<std::int32_t>(a.value); break;
        case LineActionKind::set_data_bits: now.line.data = static_cast<std::uint8_t>(a.value); break;
        case LineActionKind::set_parity: now.line.parity = static_cast<std::uint8_t>(a.value); break;
        case LineActionKind::set_stop_bits: now.line.stop = static_cast<std::uint8_t>(a.value); break;
        case LineActionKind::set_flow_control: now.flow = static_cast<FlowControl>(a.value); break;
        case LineActionKind::set_break: now.break_on = a.value != 0; break;
        case LineActionKind::set_dtr: now.dtr = a.value != 0; break;
        case LineActionKind::set_rts: now.rts = a.value != 0; break;
        default: break;
        }
        now.modem = static_cast<std::uint8_t>(random.next());
        now.line_state = static_cast<std::uint8_t>(random.next());
    }
};

// The client code a kind answers with, and how long the value is (-1: no
// answer; -2: the signature's length).
void expected_reply(const LineAction& a, int& code, int& length) {
    length = 1;
    switch (a.kind) {
    case LineActionKind::com_port_on:
    case LineActionKind::report_modem_state: code = com_port_notify_modemstate; break;
    case LineActionKind::report_line_state: code = com_port_notify_linestate; break;
    case LineActionKind::signature:
        code = com_port_signature;
        length = static_cast<int>(telnet_signature.size());
        break;
    case LineActionKind::set_speed:
        code = com_port_set_baudrate;
        length = 4;
        break;
    case LineActionKind::set_data_bits: code = com_port_set_datasize; break;
    case LineActionKind::set_parity: code = com_port_set_parity; break;
    case LineActionKind::set_stop_bits: code = com_port_set_stopsize; break;
    case LineActionKind::set_flow_control:
    case LineActionKind::report_inbound_flow:
    case LineActionKind::set_break:
    case LineActionKind::set_dtr:
    case LineActionKind::set_rts: code = com_port_set_control; break;
    case LineActionKind::purge: code = com_port_purge_data; break;
    case LineActionKind::set_linestate_mask: code = com_port_set_linestate_mask; break;
    case LineActionKind::set_modemstate_mask: code = com_port_set_modemstate_mask; break;
    case LineActionKind::suspend_output:
    case LineActionKind::resume_output:
    case LineActionKind::telnet_break:
        code = 0;
        length = -1;
        break;
    default: fail("an action of unknown kind %d", static_cast<int>(a.kind));
    }
}

// An action's value is one the port can hold.
void check_action(const LineAction& a) {
    if (a.query) return;
    const std::uint32_t v = a.value;
    bool ok = true;
    switch (a.kind) {
    case LineActionKind::set_speed: ok = v != 0; break;
    case LineActionKind::set_data_bits: ok = v >= 5 && v <= 8; break;
    case LineActionKind::set_parity: ok = v <= 4; break;
    case LineActionKind::set_stop_bits: ok = v <= 2; break;
    case LineActionKind::set_flow_control: ok = v <= 2; break;
    case LineActionKind::set_break:
    case LineActionKind::set_dtr:
    case LineActionKind::set_rts: ok = v <= 1; break;
    case LineActionKind::purge: ok = v >= 1 && v <= 3; break;
    case LineActionKind::set_linestate_mask:
    case LineActionKind::set_modemstate_mask: ok = v <= 255; break;
    case LineActionKind::report_inbound_flow:
    case LineActionKind::report_modem_state:
    case LineActionKind::report_line_state: ok = false; break;  // always queries
    default: break;
    }
    if (!ok) fail("action %d carries value %u", static_cast<int>(a.kind), v);
}

// A server subnegotiation's value, unescaped (no allocation: this runs for
// every answer and notification).
struct SbValue {
    std::array<std::uint8_t, telnet_answer_max> bytes;
    std::size_t size;
    std::uint8_t operator[](std::size_t k) const { return bytes[k]; }
};

// IAC SB COM-PORT-OPTION code value IAC SE: returns the value.
SbValue parse_sb(const std::uint8_t* p, std::size_t n, int code) {
    if (n < 6 || n > telnet_answer_max || p[0] != telnet_iac || p[1] != telnet_sb || p[2] != telnet_com_port ||
        p[n - 2] != telnet_iac || p[n - 1] != telnet_se)
        fail("a server subnegotiation of %zu bytes is not framed", n);
    if (p[3] != code + com_port_server_offset) fail("answer code %d where %d was due", p[3], code + 100);
    SbValue value{};
    for (std::size_t k = 4; k < n - 2; ++k) {
        if (p[k] == telnet_iac) {
            if (k + 1 >= n - 2 || p[k + 1] != telnet_iac) fail("a lone IAC inside a server subnegotiation");
            ++k;
        }
        value.bytes[value.size++] = p[k];
    }
    return value;
}

struct Action {
    LineActionKind kind;
    bool query;
    std::uint32_t value;
    std::size_t at;  // from the link's first device byte
};

// One run of the stream through a session, in reads of the given sizes.
// Kept from input to input (reset, not freed), so that the sanitizer's
// quarantine does not fill with the same buffers again and again.
struct Run {
    std::unique_ptr<TelnetSession> session = std::make_unique<TelnetSession>();
    std::unique_ptr<ClientChunk> chunk = std::make_unique<ClientChunk>();
    PlayedPort port;
    Random random{1};
    Bytes device, wire;
    std::vector<Action> actions;
    bool do_com_port_standing = true;  // the opening's DO COM-PORT-OPTION

    void reset(std::uint32_t seed) {
        const auto opening = telnet_start(*session);
        if (opening.size() != 12) fail("an opening of %zu bytes", opening.size());
        port = PlayedPort{};
        random = Random{seed | 1};
        device.clear();
        wire.clear();
        actions.clear();
        do_com_port_standing = true;
    }

    // The negotiation answers of one read of one byte: at most one, of the
    // right kind, and none to a request for the state already held.
    void check_negotiation(bool was_option, std::uint8_t verb, std::uint8_t option, bool server_was, bool client_was) {
        const std::size_t n = chunk->wire_size;
        const std::uint8_t* w = chunk->wire.data();
        if (!was_option) {
            if (n != 0) fail("%zu wire bytes from a byte that ends no negotiation", n);
            return;
        }
        if (n != 0 && n != 3) fail("%zu wire bytes in answer to one negotiation", n);
        const bool for_client = verb == telnet_will || verb == telnet_wont;
        const bool asks_on = verb == telnet_will || verb == telnet_do;
        const bool was_on = for_client ? client_was : server_was;
        if (for_client && option == telnet_com_port && !asks_on) do_com_port_standing = false;
        if (n == 0) return;
        if (w[0] != telnet_iac || w[2] != option)
            fail("answer %u %u %u to verb %u option %u", w[0], w[1], w[2], verb, option);
        if (was_on == asks_on) fail("verb %u option %u answered though the option was in that state", verb, option);
        const std::uint8_t yes = for_client ? telnet_do : telnet_will;
        const std::uint8_t no = for_client ? telnet_dont : telnet_wont;
        if (w[1] != yes && w[1] != no) fail("verb %u answered with verb %u", verb, w[1]);
        if (!asks_on && w[1] != no) fail("a refusal (verb %u) answered with %u", verb, w[1]);
        if (w[1] == telnet_do && option == telnet_com_port) {
            if (do_com_port_standing) fail("DO COM-PORT-OPTION sent a second time");
            do_com_port_standing = true;
        }
    }

    void read(const std::uint8_t* p, std::size_t n, bool bytewise) {
        const ReceiveState state = session->state;
        const bool was_option = state == ReceiveState::option;
        const std::uint8_t verb = session->verb;
        const bool server_was = n > 0 && telnet_server_will(*session, p[0]);
        const bool client_was = n > 0 && telnet_client_will(*session, p[0]);
        const std::size_t taken = telnet_receive(*session, std::span(p, n), *chunk);
        ++stats.reads;
        if (taken != (n < telnet_chunk_max ? n : telnet_chunk_max)) fail("took %zu of %zu bytes", taken, n);
        const ClientChunk& c = *chunk;
        if (c.device_size > taken) fail("%zu device bytes from %zu", c.device_size, taken);
        if (c.wire_size > taken + 2) fail("%zu wire bytes from %zu", c.wire_size, taken);
        // A Telnet break (IAC BRK) is the shortest command that makes one.
        if (c.action_count > 2 + taken / 2) fail("%zu actions from %zu bytes", c.action_count, taken);
        if (bytewise) {
            check_negotiation(was_option && n == 1, verb, n ? p[0] : 0, server_was, client_was);
            // A byte reaches the device only as data: outside any command, or
            // as the second IAC of IAC IAC.
            const bool data_byte = n == 1 && ((state == ReceiveState::data && p[0] != telnet_iac) ||
                                              (state == ReceiveState::iac && p[0] == telnet_iac));
            if (c.device_size != (data_byte ? 1u : 0u) || (data_byte && c.device[0] != p[0]))
                fail("byte %u read in state %d gave %zu device bytes", n ? p[0] : 0, static_cast<int>(state),
                     c.device_size);
        }
        for (std::size_t k = 0; k < c.wire_size; k += 3) {
            if (k + 3 > c.wire_size || c.wire[k] != telnet_iac || c.wire[k + 1] < telnet_will)
                fail("wire bytes of a read are not negotiation answers");
        }
        wire.insert(wire.end(), c.wire.begin(), c.wire.begin() + c.wire_size);
        std::size_t written = 0;
        for (std::size_t k = 0; k < c.action_count; ++k) {
            const LineAction& a = c.actions[k];
            if (a.at < written || a.at > c.device_size)
                fail("an action at %zu after %zu of %zu", a.at, written, c.device_size);
            check_action(a);
            device.insert(device.end(), c.device.begin() + written, c.device.begin() + a.at);
            written = a.at;
            port.apply(a, random);
            answer(a);
            actions.push_back(Action{a.kind, a.query, a.value, device.size()});
            ++stats.actions;
            stats.com_port_on += a.kind == LineActionKind::com_port_on;
        }
        device.insert(device.end(), c.device.begin() + written, c.device.begin() + c.device_size);
        notify();
    }

    void answer(const LineAction& a) {
        std::array<std::uint8_t, telnet_answer_max + 8> out;
        out.fill(0xA5);
        const std::size_t limit = random.next() % 8 == 0 ? random.next() % telnet_answer_max : telnet_answer_max;
        const std::size_t n = telnet_answer(*session, a, port.now, std::span(out.data(), limit));
        for (std::size_t k = n; k < out.size(); ++k)
            if (out[k] != 0xA5) fail("an answer wrote past its %zu bytes", n);
        int code, length;
        expected_reply(a, code, length);
        if (length == -1 || (a.kind == LineActionKind::com_port_on && !session->com_port_on.load())) {
            if (n != 0) fail("%zu bytes in answer to an action without one", n);
            return;
        }
        if (n == 0) {
            if (limit == telnet_answer_max) fail("no answer for action %d", static_cast<int>(a.kind));
            return;  // it did not fit
        }
        const SbValue value = parse_sb(out.data(), n, code);
        if (static_cast<int>(value.size) != length) fail("an answer value of %zu bytes, %d due", value.size, length);
        if (a.kind == LineActionKind::set_modemstate_mask && value[0] != session->modemstate_mask.load())
            fail("the modem-state mask answered is not the one kept");
        if ((a.kind == LineActionKind::report_modem_state || a.kind == LineActionKind::com_port_on) &&
            (value[0] & ~session->modemstate_mask.load()) != 0)
            fail("a modem state outside the mask");
        if (a.kind == LineActionKind::report_line_state && (value[0] & ~session->linestate_mask.load()) != 0)
            fail("a line state outside the mask");
        wire.insert(wire.end(), out.begin(), out.begin() + n);
        ++stats.answers;
    }

    // The device side's notifications, on lines and errors the fuzzer picks.
    void notify() {
        const auto before = static_cast<std::uint8_t>(random.next());
        const auto now = static_cast<std::uint8_t>(random.next());
        const auto errors = static_cast<std::uint8_t>(random.next());
        std::array<std::uint8_t, telnet_answer_max> out;
        const bool on = session->com_port_on.load();
        if (std::size_t n = telnet_modem_change(*session, before, now, out); n != 0) {
            if (!on) fail("a modem notification with COM-PORT-OPTION off");
            const SbValue v = parse_sb(out.data(), n, com_port_notify_modemstate);
            if (v.size != 1 || v[0] == 0 || (v[0] & ~session->modemstate_mask.load()) != 0)
                fail("a modem notification outside the mask");
            if ((v[0] & modem_lines) != (now & modem_lines & session->modemstate_mask.load()))
                fail("a modem notification with other lines than the ones now");
            ++stats.notifications;
        } else if (on && ((before ^ now) & modem_lines) != 0 &&
                   ((now & modem_lines) & session->modemstate_mask.load()) != 0) {
            fail("a change of the modem lines within the mask not notified");
        }
        if (std::size_t n = telnet_line_errors(*session, errors, out); n != 0) {
            if (!on) fail("a line-state notification with COM-PORT-OPTION off");
            const SbValue v = parse_sb(out.data(), n, com_port_notify_linestate);
            if (v.size != 1 || v[0] != (errors & session->linestate_mask.load())) fail("a line state outside the mask");
            ++stats.notifications;
        } else if (on && (errors & session->linestate_mask.load()) != 0) {
            fail("line errors within the mask not notified");
        }
    }
};

void check_escape(const std::uint8_t* p, std::size_t n, Random& random) {
    static std::vector<std::uint8_t> out;
    out.assign(2 * n + 1, 0);
    const TelnetEscaped e = telnet_escape(std::span(p, n), std::span(out.data(), 2 * n));
    std::size_t ff = 0;
    for (std::size_t k = 0; k < n; ++k) ff += p[k] == 0xFF;
    if (e.taken != n || e.written != n + ff) fail("escaped %zu of %zu into %zu", e.taken, n, e.written);
    // Read back by a session, the wire bytes are the device's bytes again.
    static auto session = std::make_unique<TelnetSession>();
    static auto chunk = std::make_unique<ClientChunk>();
    static Bytes back;
    telnet_start(*session);
    back.clear();
    for (std::size_t done = 0; done < e.written;) {
        const std::size_t taken = telnet_receive(*session, std::span(out.data() + done, e.written - done), *chunk);
        if (chunk->wire_size != 0 || chunk->action_count != 0) fail("escaped data read back as a command");
        back.insert(back.end(), chunk->device.begin(), chunk->device.begin() + chunk->device_size);
        done += taken;
    }
    if (back.size() != n || (n != 0 && std::memcmp(back.data(), p, n) != 0)) fail("escaped data read back changed");
    // Into less room: a prefix of the same, never half a pair.
    const std::size_t room = n ? random.next() % (2 * n) : 0;
    static std::vector<std::uint8_t> small;
    small.assign(room + 1, 0);
    const TelnetEscaped s = telnet_escape(std::span(p, n), std::span(small.data(), room));
    if (s.written > room || s.taken > n || s.written > e.written ||
        (s.written != 0 && std::memcmp(small.data(), out.data(), s.written) != 0))
        fail("escaping into %zu bytes of room", room);
    std::size_t ff_taken = 0;
    for (std::size_t k = 0; k < s.taken; ++k) ff_taken += p[k] == 0xFF;
    if (s.written != s.taken + ff_taken) fail("escaping into %zu bytes of room split a pair", room);
    if (room - s.written >= 2 && s.taken != n) fail("escaping stopped with room left");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    ++stats.runs;
    const std::uint8_t seed = data[0];
    const bool built = data[1] & 1;
    static Bytes stream, expected;
    static Run cut, bytewise;
    stream.clear();
    expected.clear();
    bool exact = false;
    if (built) {
        ++stats.built;
        Reader r{data + 2, size - 2, 0};
        exact = build(r, stream, expected);
    } else {
        stream.assign(data + 2, data + size);
    }

    // In the fuzzer's reads: 1 to 2048 bytes (more than telnet_chunk_max is
    // taken in part).
    cut.reset(0x9E3779B9u * (seed + 1u));
    for (std::size_t done = 0; done < stream.size();) {
        const std::uint32_t r = cut.random.next();
        std::size_t n = (r & 0x100) ? 1 + r % 7 : 1 + r % 2048;
        if (n > stream.size() - done) n = stream.size() - done;
        cut.read(stream.data() + done, n, false);
        done += n < telnet_chunk_max ? n : telnet_chunk_max;
    }
    // A byte at a time (the port's values differ, the actions may not).
    bytewise.reset(0x9E3779B9u * (seed + 1u));
    for (std::size_t k = 0; k < stream.size(); ++k) bytewise.read(stream.data() + k, 1, true);
    if (exact && cut.device != expected)
        fail("the device got %zu bytes, not the %zu bytes of data sent", cut.device.size(), expected.size());
    if (cut.device != bytewise.device) fail("the device bytes depend on where reads end");
    if (cut.actions.size() != bytewise.actions.size()) fail("the actions depend on where reads end");
    for (std::size_t k = 0; k < cut.actions.size(); ++k) {
        const Action& a = cut.actions[k];
        const Action& b = bytewise.actions[k];
        if (a.kind != b.kind || a.query != b.query || a.value != b.value || a.at != b.at)
            fail("action %zu depends on where reads end", k);
    }

    check_escape(data + 2, size - 2, cut.random);
    return 0;
}
