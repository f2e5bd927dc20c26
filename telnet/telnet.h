// The Telnet and COM-PORT-OPTION codec of the RFC 2217 listener: plain
// byte handling over a session record, no platform call and no allocation.
//
// Principles of operation
// - telnet_start resets a session and gives the opening the server sends
//   first: WILL and DO BINARY, WILL SGA and DO COM-PORT-OPTION.
// - The client's bytes go through telnet_receive, a state machine that keeps
//   its place between calls, so a command may be split anywhere (an IAC that
//   ends one read is finished by the next). It yields the device's bytes
//   (the data, IAC IAC made one 0xFF; no Telnet command or subnegotiation
//   byte ever), the wire's bytes (the answers to option negotiation) and
//   line actions, each with its place among the device's bytes.
// - The relay writes the device bytes that come before an action, applies
//   the action to the port, and has telnet_answer build the reply (server
//   code = client code + 100) from the port's settings as they then stand:
//   a change the port refused is answered with the value it kept.
// - Device bytes go to the wire through telnet_escape, which doubles 0xFF.
// - telnet_modem_change and telnet_line_errors build the notifications of
//   the modem lines and of line errors, within the masks the client set.
// - Options follow the Q method (RFC 1143): the server only ever asks for an
//   option to go on, never answers a request for the state an option is
//   already in, and refuses every option it does not implement.
// - COM-PORT-OPTION commands are answered whatever the option's state; the
//   notifications nobody asked for go only to a client that has the option
//   on (its WILL, or its first command after the server's DO).
// - Data passes as it is whatever BINARY's state: no CR NUL or CR LF rewriting.
//
// The relay, for each read from the client: telnet_receive; send out.wire;
// then for each action in turn write the device bytes before it, apply it,
// send telnet_answer's reply; then write the rest of out.device.
//
// Threads: telnet_receive and telnet_answer change the session and run on
// one thread (the one that reads the client). telnet_escape keeps nothing;
// telnet_modem_change and telnet_line_errors only read what that thread
// publishes (the masks, and whether COM-PORT-OPTION is on), so the thread
// that reads the device may call them at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "serial/line.h"

// Telnet commands (RFC 854) and the options the server knows.
constexpr std::uint8_t telnet_se = 240;
constexpr std::uint8_t telnet_brk = 243;
constexpr std::uint8_t telnet_sb = 250;
constexpr std::uint8_t telnet_will = 251;
constexpr std::uint8_t telnet_wont = 252;
constexpr std::uint8_t telnet_do = 253;
constexpr std::uint8_t telnet_dont = 254;
constexpr std::uint8_t telnet_iac = 255;
constexpr std::uint8_t telnet_binary = 0;     // RFC 856
constexpr std::uint8_t telnet_sga = 3;        // RFC 858, suppress go-ahead
constexpr std::uint8_t telnet_com_port = 44;  // RFC 2217

// COM-PORT-OPTION commands as the client sends them; the server's code for
// the same command is 100 more.
constexpr std::uint8_t com_port_signature = 0;
constexpr std::uint8_t com_port_set_baudrate = 1;
constexpr std::uint8_t com_port_set_datasize = 2;
constexpr std::uint8_t com_port_set_parity = 3;
constexpr std::uint8_t com_port_set_stopsize = 4;
constexpr std::uint8_t com_port_set_control = 5;
constexpr std::uint8_t com_port_notify_linestate = 6;
constexpr std::uint8_t com_port_notify_modemstate = 7;
constexpr std::uint8_t com_port_flowcontrol_suspend = 8;
constexpr std::uint8_t com_port_flowcontrol_resume = 9;
constexpr std::uint8_t com_port_set_linestate_mask = 10;
constexpr std::uint8_t com_port_set_modemstate_mask = 11;
constexpr std::uint8_t com_port_purge_data = 12;
constexpr std::uint8_t com_port_server_offset = 100;

// The modem lines as NOTIFY-MODEMSTATE carries them, and their change bits.
constexpr std::uint8_t modem_cts = 0x10;
constexpr std::uint8_t modem_dsr = 0x20;
constexpr std::uint8_t modem_ri = 0x40;
constexpr std::uint8_t modem_dcd = 0x80;
constexpr std::uint8_t modem_lines = modem_cts | modem_dsr | modem_ri | modem_dcd;
constexpr std::uint8_t modem_delta_cts = 0x01;
constexpr std::uint8_t modem_delta_dsr = 0x02;
constexpr std::uint8_t modem_ri_trailing_edge = 0x04;
constexpr std::uint8_t modem_delta_dcd = 0x08;

// Line errors as NOTIFY-LINESTATE carries them.
constexpr std::uint8_t line_overrun_error = 0x02;
constexpr std::uint8_t line_parity_error = 0x04;
constexpr std::uint8_t line_framing_error = 0x08;
constexpr std::uint8_t line_break_detect = 0x10;

// What the server says of itself when the client asks (SIGNATURE).
constexpr std::string_view telnet_signature = "ttyhub " TTYHUB_VERSION;

// The most bytes one telnet_receive takes: the pumps' read size.
constexpr std::size_t telnet_chunk_max = 1024;
// A subnegotiation longer than this is read to its end and dropped; every
// command the server knows is far shorter.
constexpr std::size_t telnet_subnegotiation_max = 64;
// The longest reply telnet_answer and the notifications build.
constexpr std::size_t telnet_answer_max = 32;

enum class FlowControl : std::uint8_t { none, xon_xoff, hardware };

// What the client asked of the port. The values are the ones the port's
// settings hold (the Windows codes of PortSettings), not the wire's.
enum class LineActionKind : std::uint8_t {
    com_port_on,  // the client has agreed to COM-PORT-OPTION (its WILL, or its first command): send it the modem lines
    signature,    // the client asks for the server's signature
    set_speed,    // value: bits per second
    set_data_bits,        // value: 5 to 8
    set_parity,           // value: NOPARITY .. SPACEPARITY (0 to 4)
    set_stop_bits,        // value: ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS (0 to 2)
    set_flow_control,     // value: a FlowControl, both ways
    report_inbound_flow,  // always a query: the flow control, as the inbound setting
    set_break,            // value: 1 on, 0 off
    set_dtr,              // value: 1 on, 0 off
    set_rts,              // value: 1 on, 0 off
    purge,                // value: purge_from_device, purge_to_device or both
    suspend_output,       // stop sending the client data and notifications (no reply)
    resume_output,        // send again (no reply)
    set_linestate_mask,   // value: the mask (telnet_answer keeps it)
    set_modemstate_mask,  // value: the mask (telnet_answer keeps it)
    report_modem_state,   // always a query: the modem lines now
    report_line_state,    // always a query: the line errors now
    telnet_break,         // Telnet's own break (IAC BRK): a break on the line (no reply)
};

// PURGE-DATA: the bytes from the device not yet sent to the client, those
// from the client not yet written to the device, or both.
constexpr std::uint32_t purge_from_device = 1;
constexpr std::uint32_t purge_to_device = 2;

struct LineAction {
    LineActionKind kind;
    // Change nothing, only answer with the current value: the client asked
    // for it, or asked for a value the port does not take.
    bool query;
    std::uint32_t value;
    std::size_t at;  // the device bytes of the same call that come before it
};

// The port as it stands after an action, for the answers: what the server
// set (its DCB), which for a value the device took is the value asked for.
struct ComPortState {
    SerialLine line;
    FlowControl flow;
    bool dtr;
    bool rts;
    bool break_on;
    std::uint8_t modem;       // modem_cts .. modem_dcd: the lines now
    std::uint8_t line_state;  // line_overrun_error ..: the errors seen since the last report
};

// An option's state on one side (RFC 1143). The server never asks for an
// option to go off, so the method's states for that (WANTNO and the queue)
// never arise.
enum class OptionState : std::uint8_t { no, want_yes, yes };

enum class ReceiveState : std::uint8_t { data, iac, option, subnegotiation, subnegotiation_iac };

struct TelnetSession {
    ReceiveState state;
    std::uint8_t verb;  // WILL, WONT, DO or DONT, waiting for its option
    bool subnegotiation_overflow;
    std::size_t subnegotiation_size;
    std::array<std::uint8_t, telnet_subnegotiation_max> subnegotiation;  // the option, then its bytes
    std::array<OptionState, 256> server;                                 // what the server will do (WILL/WONT)
    std::array<OptionState, 256> client;                                 // what the client will do (DO/DONT)
    // Published to the device side.
    std::atomic<bool> com_port_on;
    std::atomic<std::uint8_t> linestate_mask;   // 0 at the start
    std::atomic<std::uint8_t> modemstate_mask;  // 255 at the start
};

// What one telnet_receive made of the client's bytes. It always has room
// for all that telnet_chunk_max bytes can make.
struct ClientChunk {
    std::array<std::uint8_t, telnet_chunk_max> device;
    std::size_t device_size;
    std::array<std::uint8_t, telnet_chunk_max + 3> wire;  // a 3-byte answer per option byte
    std::size_t wire_size;
    // A command takes 2 bytes at least (IAC BRK); the first may bring
    // com_port_on too, and one more place lets the room be looked at before
    // each byte.
    std::array<LineAction, 3 + telnet_chunk_max / 2> actions;
    std::size_t action_count;
};

// Resets the session for a new client and returns the opening to send it
// before anything else.
std::span<const std::uint8_t> telnet_start(TelnetSession& session);

// Takes the client's bytes, up to telnet_chunk_max of them, and returns how
// many it took: all of them when there are no more than that.
std::size_t telnet_receive(TelnetSession& session, std::span<const std::uint8_t> bytes, ClientChunk& out);

// The reply to an action once the relay has applied it, built from `now`,
// into `out` (telnet_answer_max bytes suffice). For com_port_on it is the
// first NOTIFY-MODEMSTATE, sent even when no line is up; the relay reports
// later changes from those lines on. Returns its length: 0 for an action
// that has no reply (suspend_output, resume_output), for com_port_on when the
// client has turned the option off again since, or when `out` is too small.
std::size_t telnet_answer(TelnetSession& session, const LineAction& action, const ComPortState& now,
                          std::span<std::uint8_t> out);

struct TelnetEscaped {
    std::size_t taken;    // device bytes escaped
    std::size_t written;  // wire bytes
};
// Device bytes for the wire, 0xFF doubled: as many as fit into `wire`, all of
// them when it has twice their room (a 1 KiB read is at most 2 KiB).
TelnetEscaped telnet_escape(std::span<const std::uint8_t> device, std::span<std::uint8_t> wire);

// NOTIFY-MODEMSTATE for modem lines that went from `before` to `now`: the
// lines now and their change bits, within the client's mask. Nothing (0)
// when no line changed, when nothing within the mask is set, or while the
// client has not agreed to COM-PORT-OPTION.
std::size_t telnet_modem_change(const TelnetSession& session, std::uint8_t before, std::uint8_t now,
                                std::span<std::uint8_t> out);
// NOTIFY-LINESTATE for line errors, within the client's mask; nothing (0)
// when none is within it or while COM-PORT-OPTION is off.
std::size_t telnet_line_errors(const TelnetSession& session, std::uint8_t errors, std::span<std::uint8_t> out);

// Whether an option is on: one the server does (WILL) or one the client does.
bool telnet_server_will(const TelnetSession& session, std::uint8_t option);
bool telnet_client_will(const TelnetSession& session, std::uint8_t option);
