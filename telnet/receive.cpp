// The client's bytes: data for the device, Telnet commands and
// subnegotiations taken out of them (RFC 854, RFC 855).
//
// The state survives between calls, so a command may be split across reads
// at any byte. Data passes whatever BINARY's state: the device gets the
// client's bytes as sent, with no CR NUL or CR LF rewriting, from the first
// byte on. A subnegotiation longer than its buffer is read to its end and
// dropped, so memory stays bounded however long it runs.
#include <cstring>

#include "telnet/receive_parts.h"

namespace {

void start_subnegotiation(TelnetSession& session) {
    session.state = ReceiveState::subnegotiation;
    session.subnegotiation_size = 0;
    session.subnegotiation_overflow = false;
}

void end_subnegotiation(TelnetSession& session, ClientChunk& out) {
    session.state = ReceiveState::data;
    const std::size_t size = session.subnegotiation_size;
    if (size == 0 || session.subnegotiation[0] != telnet_com_port) return;
    subnegotiation_seen(session, telnet_com_port, out);
    if (session.subnegotiation_overflow || size < 2) return;
    // COM-PORT-OPTION is served whether or not the client has offered it:
    // a command the client sent is one it wants answered.
    LineAction action{};
    if (!com_port_command(std::span(session.subnegotiation).subspan(1, size - 1), action)) return;
    action.at = out.device_size;
    out.actions[out.action_count++] = action;
}

// The byte after an IAC (outside a subnegotiation, or one that cuts a
// subnegotiation short).
void command(TelnetSession& session, std::uint8_t byte, ClientChunk& out) {
    switch (byte) {
    case telnet_iac:  // IAC IAC: a data byte 0xFF
        out.device[out.device_size++] = telnet_iac;
        session.state = ReceiveState::data;
        break;
    case telnet_will:
    case telnet_wont:
    case telnet_do:
    case telnet_dont:
        session.verb = byte;
        session.state = ReceiveState::option;
        break;
    case telnet_sb: start_subnegotiation(session); break;
    case telnet_brk: {
        LineAction action = {LineActionKind::telnet_break, false, 0, out.device_size};
        out.actions[out.action_count++] = action;
        session.state = ReceiveState::data;
        break;
    }
    default:
        // NOP, DM, IP, AO, AYT, EC, EL, GA, a stray SE, or a code
        // Telnet does not define: nothing for the device, nothing to answer.
        session.state = ReceiveState::data;
        break;
    }
}

}  // namespace

std::size_t telnet_receive(TelnetSession& session, std::span<const std::uint8_t> bytes, ClientChunk& out) {
    out.device_size = 0;
    out.wire_size = 0;
    out.action_count = 0;
    const std::uint8_t* in = bytes.data();
    const std::size_t n = bytes.size() < telnet_chunk_max ? bytes.size() : telnet_chunk_max;
    std::size_t i = 0;
    while (i < n) {
        if (session.state == ReceiveState::data) {
            // The common case: a run of data up to the next IAC, in one copy.
            const void* iac = std::memchr(in + i, telnet_iac, n - i);
            const std::size_t run = iac ? static_cast<const std::uint8_t*>(iac) - (in + i) : n - i;
            std::memcpy(out.device.data() + out.device_size, in + i, run);
            out.device_size += run;
            i += run;
            if (iac) {
                session.state = ReceiveState::iac;
                ++i;
            }
            continue;
        }
        // Room for what this byte can make (an answer and an action after an
        // option, two actions at the end of a subnegotiation); telnet_chunk_max
        // bytes never run out of it, so this only guards the record's bounds.
        if (session.state == ReceiveState::option &&
            (out.wire_size + 3 > out.wire.size() || out.action_count + 1 > out.actions.size()))
            break;
        if (session.state == ReceiveState::iac && out.action_count + 1 > out.actions.size()) break;
        if (session.state == ReceiveState::subnegotiation_iac && out.action_count + 2 > out.actions.size()) break;
        const std::uint8_t byte = in[i++];
        switch (session.state) {
        case ReceiveState::data: break;
        case ReceiveState::iac: command(session, byte, out); break;
        case ReceiveState::option:
            session.state = ReceiveState::data;
            negotiate(session, session.verb, byte, out);
            break;
        case ReceiveState::subnegotiation:
            if (byte == telnet_iac) {
                session.state = ReceiveState::subnegotiation_iac;
            } else if (session.subnegotiation_size < session.subnegotiation.size()) {
                session.subnegotiation[session.subnegotiation_size++] = byte;
            } else {
                session.subnegotiation_overflow = true;
            }
            break;
        case ReceiveState::subnegotiation_iac:
            if (byte == telnet_se) {
                end_subnegotiation(session, out);
            } else if (byte == telnet_iac) {  // IAC IAC: a 0xFF of the subnegotiation
                session.state = ReceiveState::subnegotiation;
                if (session.subnegotiation_size < session.subnegotiation.size()) {
                    session.subnegotiation[session.subnegotiation_size++] = telnet_iac;
                } else {
                    session.subnegotiation_overflow = true;
                }
            } else {
                // Any other command ends the subnegotiation unfinished: it is
                // dropped, and the command is taken as one.
                session.state = ReceiveState::data;
                command(session, byte, out);
            }
            break;
        }
    }
    return i;
}
