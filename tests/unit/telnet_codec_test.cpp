// The Telnet and COM-PORT-OPTION codec, driven as the relay drives it: the
// client's bytes in, the device bytes written up to each line action, the
// action applied to a played port, its answer sent. The sequences are those
// of RFC 854/855 (commands), RFC 1143 (negotiation without loops), RFC 856
// and 858 (BINARY, SGA) and RFC 2217 (COM-PORT-OPTION), and of the clients
// seen in use: one that asks for everything at once, as pyserial's does, and
// one that only answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "telnet/telnet.h"

namespace {

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr int NOP = 241, DM = 242, BRK = 243, IP = 244, AO = 245, AYT = 246, EC = 247, EL = 248, GA = 249;
constexpr int BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31, COM = 44;

using Bytes = std::string;

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<char>(v));
    return b;
}

Bytes neg(int verb, int option) { return bytes({IAC, verb, option}); }

// IAC SB COM-PORT-OPTION code value IAC SE, 0xFF doubled after the option.
Bytes sb(int code, std::initializer_list<int> value = {}, int option = COM) {
    Bytes b = bytes({IAC, SB, option});
    auto put = [&b](int v) {
        b.push_back(static_cast<char>(v));
        if (v == IAC) b.push_back(static_cast<char>(IAC));
    };
    put(code);
    for (int v : value) put(v);
    return b + bytes({IAC, SE});
}

// What a server answer is: the same with the server's code.
Bytes answer(int client_code, std::initializer_list<int> value) { return sb(client_code + 100, value); }

std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    return s;
}

// The port as a relay holds it; it refuses what a device may refuse.
struct PlayedPort {
    ComPortState now{{9600, 8, 0, 0}, FlowControl::none, true, true, false, 0, 0};
    std::uint32_t refused_speed = 12345;
    bool lines_refused = false;  // a pty: no DTR, RTS or break
    std::vector<LineActionKind> purged_or_paused;

    void apply(const LineAction& a) {
        if (a.query) return;
        switch (a.kind) {
        case LineActionKind::set_speed:
            if (a.value != refused_speed) now.line.speed = static_cast<std::int32_t>(a.value);
            break;
        case LineActionKind::set_data_bits: now.line.data = static_cast<std::uint8_t>(a.value); break;
        case LineActionKind::set_parity: now.line.parity = static_cast<std::uint8_t>(a.value); break;
        case LineActionKind::set_stop_bits: now.line.stop = static_cast<std::uint8_t>(a.value); break;
        case LineActionKind::set_flow_control: now.flow = static_cast<FlowControl>(a.value); break;
        case LineActionKind::set_break:
            if (!lines_refused) now.break_on = a.value != 0;
            break;
        case LineActionKind::set_dtr:
            if (!lines_refused) now.dtr = a.value != 0;
            break;
        case LineActionKind::set_rts:
            if (!lines_refused) now.rts = a.value != 0;
            break;
        case LineActionKind::purge:
        case LineActionKind::suspend_output:
        case LineActionKind::resume_output: purged_or_paused.push_back(a.kind); break;
        default: break;
        }
    }
};

// A client's link as the relay runs it.
struct Link {
    std::unique_ptr<TelnetSession> session = std::make_unique<TelnetSession>();
    std::unique_ptr<ClientChunk> chunk = std::make_unique<ClientChunk>();
    PlayedPort port;
    Bytes opening;
    Bytes device;
    Bytes wire;                       // everything sent to the client after the opening
    std::vector<LineAction> actions;  // `at` counted from the link's first device byte

    Link() {
        const auto o = telnet_start(*session);
        opening.assign(o.begin(), o.end());
    }

    // The client's bytes, read `size` at a time.
    void receive(const Bytes& in, std::size_t size = telnet_chunk_max) {
        std::size_t done = 0;
        while (done < in.size()) {
            const std::size_t n = std::min(size, in.size() - done);
            const auto* p = reinterpret_cast<const std::uint8_t*>(in.data()) + done;
            const std::size_t taken = telnet_receive(*session, std::span(p, n), *chunk);
            ASSERT_EQ(taken, std::min(n, telnet_chunk_max));
            done += taken;
            wire.append(chunk->wire.begin(), chunk->wire.begin() + chunk->wire_size);
            std::size_t written = 0;
            for (std::size_t k = 0; k < chunk->action_count; ++k) {
                LineAction a = chunk->actions[k];
                ASSERT_LE(a.at, chunk->device_size);
                ASSERT_GE(a.at, written);
                device.append(chunk->device.begin() + written, chunk->device.begin() + a.at);
                written = a.at;
                port.apply(a);
                std::array<std::uint8_t, telnet_answer_max> reply;
                const std::size_t r = telnet_answer(*session, a, port.now, reply);
                wire.append(reply.begin(), reply.begin() + r);
                a.at = device.size();
                actions.push_back(a);
            }
            device.append(chunk->device.begin() + written, chunk->device.begin() + chunk->device_size);
        }
    }
};

// --- Negotiation --------------------------------------------------------

TEST(TelnetNegotiation, OpeningOffersBinaryAndSgaAndAsksForComPort) {
    Link link;
    EXPECT_EQ(hex(link.opening), hex(neg(WILL, BINARY) + neg(DO, BINARY) + neg(WILL, SGA) + neg(DO, COM)));
    for (int option = 0; option < 256; ++option) {
        EXPECT_FALSE(telnet_server_will(*link.session, static_cast<std::uint8_t>(option))) << option;
        EXPECT_FALSE(telnet_client_will(*link.session, static_cast<std::uint8_t>(option))) << option;
    }
}

struct NegotiationCase {
    const char* name;
    Bytes client;                  // what the client sends after the server's opening
    Bytes answers;                 // what the server sends back
    std::vector<int> server_will;  // options on at the end, each side
    std::vector<int> client_will;
    int com_port_on;  // how often the client's agreement to COM-PORT-OPTION is reported
};

const NegotiationCase negotiation_cases[] = {
    // pyserial's client: DO ECHO, WILL SGA, DO SGA, DO and WILL COM-PORT-OPTION
    // at once, then WILL BINARY and DO BINARY in answer to the opening. Only
    // what changes a state is answered, COM-PORT-OPTION is asked for once.
    {"asks for everything at once",
     neg(DO, ECHO) + neg(WILL, SGA) + neg(DO, SGA) + neg(DO, COM) + neg(WILL, COM) + neg(WILL, BINARY) +
         neg(DO, BINARY),
     neg(WONT, ECHO) + neg(DO, SGA) + neg(WONT, COM),
     {BINARY, SGA},
     {BINARY, SGA, COM},
     1},
    // pyserial's client again, when the opening reaches it before it has sent
    // its requests: it takes DO COM-PORT-OPTION as the answer to a WILL it then
    // never sends (and the server's WILL SGA likewise). Its first command is
    // its agreement.
    {"takes the server's request as an answer",
     neg(DO, BINARY) + neg(WILL, BINARY) + neg(DO, ECHO) + neg(WILL, SGA) + neg(DO, COM) + sb(12, {1}),
     neg(WONT, ECHO) + neg(DO, SGA) + neg(WONT, COM) + answer(7, {0}) + answer(12, {1}),
     {BINARY},
     {BINARY, SGA, COM},
     1},
    // Only answers what it is asked: nothing more to say.
    {"passive, agrees",
     neg(DO, BINARY) + neg(WILL, BINARY) + neg(DO, SGA) + neg(WILL, COM),
     "",
     {BINARY, SGA},
     {BINARY, COM},
     1},
    {"passive, refuses", neg(DONT, BINARY) + neg(WONT, BINARY) + neg(DONT, SGA) + neg(WONT, COM), "", {}, {}, 0},
    // Says nothing at all: the offers stay open, data still flows.
    {"silent", "", "", {}, {}, 0},
    // Offers before it has seen the server's requests (they crossed): each
    // is the answer to the server's own request, so none gets one.
    {"offers first", neg(WILL, COM) + neg(WILL, BINARY) + neg(DO, BINARY), "", {BINARY}, {BINARY, COM}, 1},
    // Options the server does not do are refused, each side.
    {"unknown options",
     neg(WILL, TTYPE) + neg(WILL, NAWS) + neg(DO, ECHO) + neg(DO, 5) + neg(DO, TTYPE) + neg(WILL, 255),
     neg(DONT, TTYPE) + neg(DONT, NAWS) + neg(WONT, ECHO) + neg(WONT, 5) + neg(WONT, TTYPE) + neg(DONT, 255),
     {},
     {},
     0},
    // Refusing an option that is off already, or asking for one that is on,
    // gets no answer (RFC 1143: no loops).
    {"off already", neg(WONT, TTYPE) + neg(DONT, ECHO) + neg(WONT, 200), "", {}, {}, 0},
    {"on already",
     neg(DO, BINARY) + neg(WILL, BINARY) + neg(WILL, COM) + neg(DO, BINARY) + neg(WILL, BINARY) + neg(WILL, COM) +
         neg(DO, SGA) + neg(DO, SGA),
     "",
     {BINARY, SGA},
     {BINARY, COM},
     1},
    // An option that is on goes off when asked, answered once.
    {"turned off",
     neg(DO, BINARY) + neg(DONT, BINARY) + neg(DONT, BINARY) + neg(WILL, SGA) + neg(WONT, SGA) + neg(WONT, SGA),
     neg(WONT, BINARY) + neg(DO, SGA) + neg(DONT, SGA),
     {},
     {},
     0},
    // COM-PORT-OPTION off and on again: each change answered, and the lines
    // sent again once it is back on (after the negotiation of the same read).
    {"com port off and on",
     neg(WILL, COM) + neg(WONT, COM) + neg(WILL, COM),
     neg(DONT, COM) + neg(DO, COM) + answer(7, {0}) + answer(7, {0}),
     {},
     {COM},
     2},
    // On and off in one read: the lines are not sent to a client that has
    // turned the option off again.
    {"com port on and off", neg(WILL, COM) + neg(WONT, COM), neg(DONT, COM), {}, {}, 1},
    // The server's side of COM-PORT-OPTION is RFC 2217's client's: refused.
    {"asked to do the client's part", neg(DO, COM) + neg(DONT, COM), neg(WONT, COM), {}, {}, 0},
};

TEST(TelnetNegotiation, AnswersOnlyWhatChangesAnOptionsState) {
    for (const NegotiationCase& c : negotiation_cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.receive(c.client);
        // The first NOTIFY-MODEMSTATE follows the agreement (lines low, as on a pty).
        Bytes expected = c.answers;
        const bool notified = expected.find(answer(7, {0})) != Bytes::npos;
        if (c.com_port_on == 1 && telnet_client_will(*link.session, COM) && !notified) expected += answer(7, {0});
        EXPECT_EQ(hex(link.wire), hex(expected));
        EXPECT_EQ(link.device, "");
        int on = 0;
        for (const LineAction& a : link.actions) on += a.kind == LineActionKind::com_port_on;
        EXPECT_EQ(on, c.com_port_on);
        for (int option = 0; option < 256; ++option) {
            const auto o = static_cast<std::uint8_t>(option);
            const bool s = std::find(c.server_will.begin(), c.server_will.end(), option) != c.server_will.end();
            const bool k = std::find(c.client_will.begin(), c.client_will.end(), option) != c.client_will.end();
            EXPECT_EQ(telnet_server_will(*link.session, o), s) << "server, option " << option;
            EXPECT_EQ(telnet_client_will(*link.session, o), k) << "client, option " << option;
        }
    }
}

// The loop RFC 1143 is about: a client that acknowledges every WILL, WONT, DO
// and DONT it gets, whatever state it is in. The exchange must die out.
TEST(TelnetNegotiation, AClientThatAcknowledgesEverythingMeetsNoLoop) {
    Link link;
    Bytes to_client = link.opening;
    int rounds = 0;
    std::size_t total = 0;
    while (!to_client.empty() && rounds < 10) {
        Bytes reply;
        for (std::size_t i = 0; i + 2 < to_client.size(); i += 3) {
            const int verb = static_cast<unsigned char>(to_client[i + 1]);
            const int option = static_cast<unsigned char>(to_client[i + 2]);
            ASSERT_EQ(static_cast<unsigned char>(to_client[i]), IAC);
            const int ack = verb == WILL ? DO : verb == WONT ? DONT : verb == DO ? WILL : WONT;
            reply += neg(ack, option);
        }
        const std::size_t before = link.wire.size();
        link.receive(reply);
        to_client = link.wire.substr(before);
        // The first NOTIFY-MODEMSTATE is no negotiation: the client ignores it.
        const Bytes notify = answer(7, {0});
        if (const auto at = to_client.find(notify); at != Bytes::npos) to_client.erase(at, notify.size());
        total += to_client.size();
        ++rounds;
    }
    EXPECT_TRUE(to_client.empty()) << "still negotiating after " << rounds << " rounds";
    EXPECT_EQ(total, 0u) << hex(link.wire);
}

// --- Data ---------------------------------------------------------------

struct DataCase {
    const char* name;
    Bytes client;
    Bytes device;
};

const DataCase data_cases[] = {
    {"plain", "hello, device", "hello, device"},
    {"CR NUL and CR LF untouched", Bytes("a\r\0b\r\nc", 7), Bytes("a\r\0b\r\nc", 7)},
    {"IAC IAC is one 0xFF", bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}), bytes({'a', IAC, 'b', IAC, IAC})},
    {"commands taken out", bytes({'a', IAC, NOP, 'b', IAC, DM,  'c', IAC, BRK, IAC, IP,   IAC, AO,  IAC, AYT, IAC,
                                  EC,  IAC, EL,  IAC, GA,  'd', IAC, SE,  'e', IAC, 0x10, 'f', IAC, 0,   'g'}),
     "abcdefg"},
    {"negotiation among data", "x" + neg(WILL, TTYPE) + "y" + neg(DO, 0xFF) + "z", "xyz"},
    {"subnegotiations taken out",
     "1" + sb(24, {0, 'v', 't', IAC}, TTYPE) + "2" + sb(0, {'m', 'e'}) + "3" + sb(0xFF, {IAC, IAC}) + "4", "1234"},
    // A command inside a subnegotiation cuts it short and is taken as one.
    {"subnegotiation cut short", bytes({IAC, SB, COM, 1, 0}) + neg(WILL, TTYPE) + "after" + bytes({IAC, SE}) + "!",
     "after!"},
    {"subnegotiation cut short by another", bytes({IAC, SB, TTYPE, 1}) + sb(9, {}, 99) + "ok", "ok"},
};

TEST(TelnetData, OnlyDataReachesTheDevice) {
    for (const DataCase& c : data_cases) {
        SCOPED_TRACE(c.name);
        Link whole;
        whole.receive(c.client);
        EXPECT_EQ(hex(whole.device), hex(c.device));
        // The same, read a byte at a time.
        Link bytewise;
        bytewise.receive(c.client, 1);
        EXPECT_EQ(hex(bytewise.device), hex(c.device));
        EXPECT_EQ(hex(bytewise.wire), hex(whole.wire));
    }
}

// Every place a read can end, IAC as its last byte included: the result is
// the one of a single read.
TEST(TelnetData, AReadMayEndAnywhere) {
    const Bytes stream = "ab" + bytes({IAC, IAC}) + neg(DO, ECHO) + sb(1, {0, 0, 0xFF, 0}) + "c" + neg(WILL, COM) +
                         bytes({IAC, NOP}) + sb(5, {8}) + bytes({IAC, IAC, IAC, IAC}) + "d" + sb(11, {IAC}) + "e";
    Link whole;
    whole.receive(stream);
    ASSERT_EQ(whole.actions.size(), 4u);
    for (std::size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE(split);
        Link link;
        link.receive(stream.substr(0, split));
        link.receive(stream.substr(split));
        EXPECT_EQ(hex(link.device), hex(whole.device));
        EXPECT_EQ(hex(link.wire), hex(whole.wire));
        ASSERT_EQ(link.actions.size(), whole.actions.size());
        for (std::size_t k = 0; k < link.actions.size(); ++k) {
            EXPECT_EQ(link.actions[k].kind, whole.actions[k].kind);
            EXPECT_EQ(link.actions[k].value, whole.actions[k].value);
            EXPECT_EQ(link.actions[k].at, whole.actions[k].at);
        }
    }
}

struct EscapeCase {
    const char* name;
    Bytes device;
    Bytes wire;
};

const EscapeCase escape_cases[] = {
    {"empty", "", ""},
    {"plain", "abc", "abc"},
    {"one 0xFF", bytes({IAC}), bytes({IAC, IAC})},
    {"0xFF among data", bytes({'a', IAC, 'b', IAC, IAC}), bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC})},
    {"commands' codes are data", bytes({SE, SB, WILL, DO, 0}), bytes({SE, SB, WILL, DO, 0})},
};

TEST(TelnetData, DeviceBytesEscapedAndBack) {
    for (const EscapeCase& c : escape_cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 64> out{};
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.device.data());
        const TelnetEscaped e = telnet_escape(std::span(p, c.device.size()), out);
        EXPECT_EQ(e.taken, c.device.size());
        EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + e.written)), hex(c.wire));
        // What the client would send back is the device's bytes again.
        Link link;
        link.receive(c.wire);
        EXPECT_EQ(hex(link.device), hex(c.device));
        EXPECT_TRUE(link.actions.empty());
    }
}

TEST(TelnetData, AFullReadOf0xFFFitsTwiceItsSize) {
    const std::vector<std::uint8_t> device(telnet_chunk_max, 0xFF);
    std::vector<std::uint8_t> wire(2 * telnet_chunk_max);
    const TelnetEscaped e = telnet_escape(device, wire);
    EXPECT_EQ(e.taken, telnet_chunk_max);
    EXPECT_EQ(e.written, 2 * telnet_chunk_max);
    EXPECT_TRUE(std::all_of(wire.begin(), wire.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// A buffer short of room takes what fits, never half an IAC IAC.
TEST(TelnetData, EscapingIntoTooLittleRoom) {
    const std::uint8_t device[] = {'a', 0xFF, 'b'};
    struct Room {
        std::size_t room, taken, written;
    };
    for (const Room r : {Room{0, 0, 0}, Room{1, 1, 1}, Room{2, 1, 1}, Room{3, 2, 3}, Room{4, 3, 4}}) {
        std::array<std::uint8_t, 8> out{};
        const TelnetEscaped e = telnet_escape(device, std::span(out.data(), r.room));
        EXPECT_EQ(e.taken, r.taken) << r.room;
        EXPECT_EQ(e.written, r.written) << r.room;
    }
}

TEST(TelnetData, AReadLongerThanAChunkIsTakenInPart) {
    auto session = std::make_unique<TelnetSession>();
    auto chunk = std::make_unique<ClientChunk>();
    telnet_start(*session);
    const std::vector<std::uint8_t> in(telnet_chunk_max + 10, 'x');
    EXPECT_EQ(telnet_receive(*session, in, *chunk), telnet_chunk_max);
    EXPECT_EQ(chunk->device_size, telnet_chunk_max);
}

// A subnegotiation that never ends (1 MiB, in reads of 1 KiB) yields nothing,
// keeps the session's size, and the link goes on once it ends. One longer than
// its buffer is dropped, a known command too.
TEST(TelnetData, SubnegotiationsAreBounded) {
    Link link;
    link.receive(neg(WILL, COM));
    const std::size_t wire_before = link.wire.size();
    const std::size_t actions_before = link.actions.size();
    link.receive(bytes({IAC, SB, COM, 1}));
    const Bytes kib(1024, 'z');
    for (int i = 0; i < 1024; ++i) link.receive(kib);
    EXPECT_EQ(link.device, "");
    EXPECT_EQ(link.wire.size(), wire_before);
    EXPECT_EQ(link.actions.size(), actions_before);
    link.receive(bytes({IAC, SE}) + "alive" + sb(2, {7}));
    EXPECT_EQ(link.device, "alive");
    EXPECT_EQ(hex(link.wire.substr(wire_before)), hex(answer(2, {7})));

    Bytes too_long = bytes({IAC, SB, COM, 1, 0, 0, 0x25, 0x80});
    too_long += Bytes(telnet_subnegotiation_max, 0) + bytes({IAC, SE});
    const std::size_t before = link.wire.size();
    link.receive(too_long + "x");
    EXPECT_EQ(link.wire.size(), before);
    EXPECT_EQ(link.device, "alivex");
    static_assert(sizeof(TelnetSession) < 1024);
}

// --- COM-PORT-OPTION ----------------------------------------------------

struct CommandCase {
    const char* name;
    Bytes command;  // what the client sends
    Bytes reply;    // what the server answers, from the played port afterwards
    ComPortState after;
};

// The played port's state to start from: 9600 8N1, no flow control, DTR and
// RTS raised, no break.
constexpr ComPortState start{{9600, 8, 0, 0}, FlowControl::none, true, true, false, 0, 0};

ComPortState with(void (*change)(ComPortState&)) {
    ComPortState s = start;
    change(s);
    return s;
}

const CommandCase command_cases[] = {
    {"speed", sb(1, {0, 1, 0xC2, 0}), answer(1, {0, 1, 0xC2, 0}), with([](ComPortState& s) { s.line.speed = 115200; })},
    {"speed asked", sb(1, {0, 0, 0, 0}), answer(1, {0, 0, 0x25, 0x80}), start},
    {"speed the device refuses", sb(1, {0, 0, 0x30, 0x39}), answer(1, {0, 0, 0x25, 0x80}), start},
    {"speed with 0xFF in it", sb(1, {0, 0, 0xFF, 0xFF}), answer(1, {0, 0, 0xFF, 0xFF}),
     with([](ComPortState& s) { s.line.speed = 65535; })},
    {"data bits 5", sb(2, {5}), answer(2, {5}), with([](ComPortState& s) { s.line.data = 5; })},
    {"data bits 7", sb(2, {7}), answer(2, {7}), with([](ComPortState& s) { s.line.data = 7; })},
    {"data bits asked", sb(2, {0}), answer(2, {8}), start},
    {"data bits out of range", sb(2, {9}), answer(2, {8}), start},
    {"parity none", sb(3, {1}), answer(3, {1}), start},
    {"parity odd", sb(3, {2}), answer(3, {2}), with([](ComPortState& s) { s.line.parity = 1; })},
    {"parity even", sb(3, {3}), answer(3, {3}), with([](ComPortState& s) { s.line.parity = 2; })},
    {"parity mark", sb(3, {4}), answer(3, {4}), with([](ComPortState& s) { s.line.parity = 3; })},
    {"parity space", sb(3, {5}), answer(3, {5}), with([](ComPortState& s) { s.line.parity = 4; })},
    {"parity asked", sb(3, {0}), answer(3, {1}), start},
    {"parity out of range", sb(3, {6}), answer(3, {1}), start},
    {"one stop bit", sb(4, {1}), answer(4, {1}), start},
    {"two stop bits", sb(4, {2}), answer(4, {2}), with([](ComPortState& s) { s.line.stop = 2; })},
    {"one and a half stop bits", sb(4, {3}), answer(4, {3}), with([](ComPortState& s) { s.line.stop = 1; })},
    {"stop bits asked", sb(4, {0}), answer(4, {1}), start},
    {"stop bits out of range", sb(4, {4}), answer(4, {1}), start},
    {"flow control asked", sb(5, {0}), answer(5, {1}), start},
    {"no flow control", sb(5, {1}), answer(5, {1}), start},
    {"XON/XOFF", sb(5, {2}), answer(5, {2}), with([](ComPortState& s) { s.flow = FlowControl::xon_xoff; })},
    {"hardware flow control", sb(5, {3}), answer(5, {3}),
     with([](ComPortState& s) { s.flow = FlowControl::hardware; })},
    {"break asked", sb(5, {4}), answer(5, {6}), start},
    {"break on", sb(5, {5}), answer(5, {5}), with([](ComPortState& s) { s.break_on = true; })},
    {"break off", sb(5, {6}), answer(5, {6}), start},
    {"DTR asked", sb(5, {7}), answer(5, {8}), start},
    {"DTR on", sb(5, {8}), answer(5, {8}), start},
    {"DTR off", sb(5, {9}), answer(5, {9}), with([](ComPortState& s) { s.dtr = false; })},
    {"RTS asked", sb(5, {10}), answer(5, {11}), start},
    {"RTS on", sb(5, {11}), answer(5, {11}), start},
    {"RTS off", sb(5, {12}), answer(5, {12}), with([](ComPortState& s) { s.rts = false; })},
    // One flow-control setting for both ways: the inbound one is reported.
    {"inbound flow asked", sb(5, {13}), answer(5, {14}), start},
    {"inbound hardware refused", sb(5, {16}), answer(5, {14}), start},
    {"inbound none", sb(5, {14}), answer(5, {14}), start},
    {"DTR flow control refused", sb(5, {18}), answer(5, {14}), start},
    {"DCD flow control refused", sb(5, {17}), answer(5, {1}), start},
    {"DSR flow control refused", sb(5, {19}), answer(5, {1}), start},
    {"control value for future use", sb(5, {20}), "", start},
    {"purge from the device", sb(12, {1}), answer(12, {1}), start},
    {"purge to the device", sb(12, {2}), answer(12, {2}), start},
    {"purge both", sb(12, {3}), answer(12, {3}), start},
    {"purge value for future use", sb(12, {4}), "", start},
    {"purge nothing", sb(12, {0}), "", start},
    {"line-state mask", sb(10, {0x1E}), answer(10, {0x1E}), start},
    {"modem-state mask 255", sb(11, {255}), answer(11, {255}), start},
    {"signature asked", sb(0), answer(0, {'t', 't', 'y', 'h', 'u', 'b', ' ', '0', '.', '1'}), start},
    {"the client's signature", sb(0, {'p', 'y'}), "", start},
    {"suspend", sb(8), "", start},
    {"resume", sb(9), "", start},
    {"modem state polled", sb(7), answer(7, {0}), start},
    {"line state polled", sb(6), answer(6, {0}), start},
    {"speed too short", sb(1, {0, 0, 0x25}), "", start},
    {"speed too long", sb(1, {0, 0, 0x25, 0x80, 0}), "", start},
    {"data bits without value", sb(2), "", start},
    {"control with two values", sb(5, {8, 9}), "", start},
    {"unknown command", sb(13, {1}), "", start},
    {"server's code from the client", sb(101, {0, 0, 0x25, 0x80}), "", start},
    {"another option's subnegotiation", sb(1, {0, 0, 0x25, 0x80}, TTYPE), "", start},
    {"empty subnegotiation", bytes({IAC, SB, COM, IAC, SE}), "", start},
};

TEST(ComPortCommands, EachAppliedThenAnsweredFromThePort) {
    for (const CommandCase& c : command_cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.receive(neg(WILL, COM));
        const std::size_t before = link.wire.size();
        link.receive("a" + c.command + "b");
        EXPECT_EQ(hex(link.wire.substr(before)), hex(c.reply));
        EXPECT_EQ(link.device, "ab");
        const ComPortState& s = link.port.now;
        EXPECT_EQ(s.line.speed, c.after.line.speed);
        EXPECT_EQ(s.line.data, c.after.line.data);
        EXPECT_EQ(s.line.parity, c.after.line.parity);
        EXPECT_EQ(s.line.stop, c.after.line.stop);
        EXPECT_EQ(s.flow, c.after.flow);
        EXPECT_EQ(s.dtr, c.after.dtr);
        EXPECT_EQ(s.rts, c.after.rts);
        EXPECT_EQ(s.break_on, c.after.break_on);
        // Each action comes where it was among the data.
        for (std::size_t k = 1; k < link.actions.size(); ++k) EXPECT_EQ(link.actions[k].at, 1u);
    }
}

// pyserial's open: the four line settings, flow control, DTR, RTS and both
// purges; it accepts no answer but its own value.
TEST(ComPortCommands, OpeningAsPyserialDoesGetsItsOwnValuesBack) {
    Link link;
    link.receive(neg(DO, ECHO) + neg(WILL, SGA) + neg(DO, SGA) + neg(DO, COM) + neg(WILL, COM) + neg(WILL, BINARY) +
                 neg(DO, BINARY));
    const std::size_t before = link.wire.size();
    const Bytes settings = sb(1, {0, 0, 0x4B, 0}) + sb(2, {7}) + sb(3, {3}) + sb(4, {2}) + sb(5, {1}) + sb(5, {8}) +
                           sb(5, {11}) + sb(12, {1}) + sb(12, {2});
    link.receive(settings);
    Bytes expected;
    for (std::size_t i = 0; i < settings.size();) {
        const std::size_t end = settings.find(bytes({IAC, SE}), i) + 2;
        Bytes one = settings.substr(i, end - i);
        one[3] = static_cast<char>(static_cast<unsigned char>(one[3]) + 100);
        expected += one;
        i = end;
    }
    EXPECT_EQ(hex(link.wire.substr(before)), hex(expected));
    EXPECT_EQ(link.port.now.line.speed, 19200);
    EXPECT_EQ(link.port.now.line.data, 7);
    EXPECT_EQ(link.port.now.line.parity, 2);  // EVENPARITY
    EXPECT_EQ(link.port.now.line.stop, 2);    // TWOSTOPBITS
    EXPECT_EQ(link.port.purged_or_paused.size(), 2u);
}

// A pty has no modem lines: the port keeps its state and says so.
TEST(ComPortCommands, ALineTheDeviceRefusesIsAnsweredAsItStands) {
    Link link;
    link.port.lines_refused = true;
    link.port.now.dtr = false;
    link.receive(neg(WILL, COM));
    const std::size_t before = link.wire.size();
    link.receive(sb(5, {8}) + sb(5, {5}) + sb(5, {12}));
    EXPECT_EQ(hex(link.wire.substr(before)), hex(answer(5, {9}) + answer(5, {6}) + answer(5, {11})));
}

TEST(ComPortCommands, ActionsComeInPlaceAmongTheData) {
    Link link;
    link.receive(neg(WILL, COM));
    link.actions.clear();
    link.receive("12" + sb(1, {0, 0, 0x4B, 0}) + "345" + sb(8) + sb(9) + "6" + sb(12, {3}));
    EXPECT_EQ(link.device, "123456");
    ASSERT_EQ(link.actions.size(), 4u);
    EXPECT_EQ(link.actions[0].kind, LineActionKind::set_speed);
    EXPECT_EQ(link.actions[0].at, 2u);
    EXPECT_EQ(link.actions[1].kind, LineActionKind::suspend_output);
    EXPECT_EQ(link.actions[1].at, 5u);
    EXPECT_EQ(link.actions[2].kind, LineActionKind::resume_output);
    EXPECT_EQ(link.actions[2].at, 5u);
    EXPECT_EQ(link.actions[3].kind, LineActionKind::purge);
    EXPECT_EQ(link.actions[3].value, purge_from_device | purge_to_device);
    EXPECT_EQ(link.actions[3].at, 6u);
}

// The most actions one read can make all come out of it: commands of 6
// bytes, the first of them the client's agreement to COM-PORT-OPTION too.
TEST(ComPortCommands, AReadFullOfCommands) {
    Link link;
    Bytes in;
    while (in.size() + 6 <= telnet_chunk_max) in += sb(8);
    link.receive(in);
    EXPECT_EQ(link.actions.size(), 1 + in.size() / 6);
    EXPECT_EQ(link.actions[0].kind, LineActionKind::com_port_on);
}

// Telnet's own break (IAC BRK) is a line action in its place among the data,
// with no reply and nothing for the device; a read of nothing but breaks
// makes one action for each.
TEST(ComPortCommands, TelnetBreaksComeInPlace) {
    Link link;
    link.receive(
        "ab\xff\xf3"
        "c");
    EXPECT_EQ(link.device, "abc");
    EXPECT_EQ(link.wire, "");
    ASSERT_EQ(link.actions.size(), 1u);
    EXPECT_EQ(link.actions[0].kind, LineActionKind::telnet_break);
    EXPECT_EQ(link.actions[0].at, 2u);
    Link full;
    Bytes in;
    while (in.size() + 2 <= telnet_chunk_max) in += "\xff\xf3";
    full.receive(in);
    EXPECT_EQ(full.actions.size(), telnet_chunk_max / 2);
    for (const LineAction& a : full.actions) EXPECT_EQ(a.kind, LineActionKind::telnet_break);
    EXPECT_EQ(full.device, "");
}

// --- Notifications --------------------------------------------------------

struct ModemCase {
    const char* name;
    int mask;  // -1: as at the start (255)
    int before, now;
    Bytes notify;
};

const ModemCase modem_cases[] = {
    {"CTS up", -1, 0, 0x10, answer(7, {0x11})},
    {"CTS down", -1, 0x10, 0, answer(7, {0x01})},
    {"DSR up, CTS high", -1, 0x10, 0x30, answer(7, {0x32})},
    {"ring starts", -1, 0, 0x40, answer(7, {0x40})},
    {"ring ends", -1, 0x40, 0, answer(7, {0x04})},
    {"carrier up", -1, 0, 0x80, answer(7, {0x88})},
    {"all at once", -1, 0, 0xF0, answer(7, {0xFB})},
    {"no change", -1, 0x30, 0x30, ""},
    {"only the change bits asked", 0x0F, 0, 0x80, answer(7, {0x08})},
    {"a line outside the mask", 0x10, 0, 0x20, ""},
    {"CTS falls, state-only mask", 0x10, 0x10, 0, ""},
    {"mask 0", 0, 0, 0xF0, ""},
    {"bits below the lines are not lines", -1, 0, 0x0F, ""},
};

TEST(ComPortNotify, ModemLinesWithinTheMask) {
    for (const ModemCase& c : modem_cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.receive(neg(WILL, COM));
        if (c.mask >= 0) link.receive(sb(11, {c.mask}));
        std::array<std::uint8_t, telnet_answer_max> out{};
        const std::size_t n = telnet_modem_change(*link.session, static_cast<std::uint8_t>(c.before),
                                                  static_cast<std::uint8_t>(c.now), out);
        EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + n)), hex(c.notify));
    }
}

TEST(ComPortNotify, LineErrorsWithinTheMask) {
    Link link;
    link.receive(neg(WILL, COM));
    std::array<std::uint8_t, telnet_answer_max> out{};
    // The mask is 0 at the start: nothing is reported.
    EXPECT_EQ(telnet_line_errors(*link.session, line_framing_error, out), 0u);
    link.receive(sb(10, {line_overrun_error | line_parity_error | line_framing_error | line_break_detect}));
    const std::size_t n = telnet_line_errors(*link.session, line_framing_error | 0x01, out);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + n)), hex(answer(6, {line_framing_error})));
    link.receive(sb(10, {0xFF}));
    const std::size_t all = telnet_line_errors(*link.session, 0xFF, out);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + all)), hex(answer(6, {0xFF})));
}

// Nothing unasked goes to a client that has refused COM-PORT-OPTION (a plain
// Telnet client would see it as text), or has turned it off again; its
// commands are still answered.
TEST(ComPortNotify, NoneWithoutComPortOption) {
    Link link;
    link.receive(neg(WONT, COM) + sb(10, {0xFF}));
    EXPECT_EQ(hex(link.wire), hex(answer(10, {0xFF})));
    std::array<std::uint8_t, telnet_answer_max> out{};
    EXPECT_EQ(telnet_modem_change(*link.session, 0, 0x10, out), 0u);
    EXPECT_EQ(telnet_line_errors(*link.session, line_break_detect, out), 0u);
    link.receive(neg(WILL, COM));
    EXPECT_GT(telnet_modem_change(*link.session, 0, 0x10, out), 0u);
    link.receive(neg(WONT, COM));
    EXPECT_EQ(telnet_modem_change(*link.session, 0, 0x10, out), 0u);
}

TEST(ComPortNotify, TheFirstModemStateCarriesTheLinesWithinTheMask) {
    Link link;
    link.port.now.modem = modem_cts | modem_dcd;
    link.receive(neg(WILL, COM));
    EXPECT_EQ(hex(link.wire), hex(answer(7, {0x90})));
    link.receive(sb(11, {modem_dcd}) + sb(7));
    EXPECT_EQ(hex(link.wire), hex(answer(7, {0x90}) + answer(11, {0x80}) + answer(7, {0x80})));
}

TEST(ComPortNotify, AnAnswerThatDoesNotFitIsNotBuilt) {
    Link link;
    std::array<std::uint8_t, 8> small{};
    const LineAction signature{LineActionKind::signature, false, 0, 0};
    EXPECT_EQ(telnet_answer(*link.session, signature, link.port.now, small), 0u);
    std::array<std::uint8_t, telnet_answer_max> room{};
    EXPECT_EQ(telnet_answer(*link.session, signature, link.port.now, room), 6 + telnet_signature.size());
}

}  // namespace
