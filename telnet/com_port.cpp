// COM-PORT-OPTION (RFC 2217): the client's commands as line actions, the
// server's answers to them, and its notifications of the modem lines and of
// line errors.
//
// A command asks for a value or for the current one (value 0); a value the
// port cannot take (data bits 9, parity 6) is asked as a query, so that the
// answer tells the client what the port kept. Commands of a wrong length and
// values RFC 2217 leaves for future use ask nothing and get no answer.
#include "telnet/receive_parts.h"

namespace {

LineAction make(LineActionKind kind, std::uint32_t value, bool query = false) {
    return LineAction{kind, query, value, 0};
}

// SET-CONTROL's values, as actions.
bool control_action(std::uint8_t value, LineAction& action) {
    switch (value) {
    case 0: action = make(LineActionKind::set_flow_control, 0, true); return true;
    case 1: action = make(LineActionKind::set_flow_control, static_cast<std::uint32_t>(FlowControl::none)); return true;
    case 2:
        action = make(LineActionKind::set_flow_control, static_cast<std::uint32_t>(FlowControl::xon_xoff));
        return true;
    case 3:
        action = make(LineActionKind::set_flow_control, static_cast<std::uint32_t>(FlowControl::hardware));
        return true;
    case 4: action = make(LineActionKind::set_break, 0, true); return true;
    case 5: action = make(LineActionKind::set_break, 1); return true;
    case 6: action = make(LineActionKind::set_break, 0); return true;
    case 7: action = make(LineActionKind::set_dtr, 0, true); return true;
    case 8: action = make(LineActionKind::set_dtr, 1); return true;
    case 9: action = make(LineActionKind::set_dtr, 0); return true;
    case 10: action = make(LineActionKind::set_rts, 0, true); return true;
    case 11: action = make(LineActionKind::set_rts, 1); return true;
    case 12: action = make(LineActionKind::set_rts, 0); return true;
    // Inbound flow control apart from outbound (13 to 16), and DTR as
    // inbound flow control (18): the port's flow control is one setting for
    // both ways, so these only get it reported, as the inbound setting.
    case 13:
    case 14:
    case 15:
    case 16:
    case 18: action = make(LineActionKind::report_inbound_flow, 0, true); return true;
    // DCD or DSR as outbound flow control: not offered; the flow control in
    // force is reported.
    case 17:
    case 19: action = make(LineActionKind::set_flow_control, 0, true); return true;
    default: return false;
    }
}

std::uint8_t wire_parity(std::uint8_t parity) { return parity <= 4 ? parity + 1 : 0; }

std::uint8_t wire_stop(std::uint8_t stop) {
    constexpr std::uint8_t codes[] = {1, 3, 2};  // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    return stop <= 2 ? codes[stop] : 0;
}

std::uint8_t wire_flow(FlowControl flow, bool inbound) {
    const std::uint8_t base = inbound ? 14 : 1;
    switch (flow) {
    case FlowControl::none: return base;
    case FlowControl::xon_xoff: return base + 1;
    case FlowControl::hardware: return base + 2;
    }
    return base;
}

// IAC SB COM-PORT-OPTION code value IAC SE, with every 0xFF of the value
// doubled; 0 when it does not fit.
std::size_t frame(std::uint8_t code, std::span<const std::uint8_t> value, std::span<std::uint8_t> out) {
    std::size_t need = 6 + value.size();
    for (std::uint8_t b : value) need += b == telnet_iac;
    if (need > out.size()) return 0;
    std::size_t n = 0;
    out[n++] = telnet_iac;
    out[n++] = telnet_sb;
    out[n++] = telnet_com_port;
    out[n++] = code;
    for (std::uint8_t b : value) {
        out[n++] = b;
        if (b == telnet_iac) out[n++] = telnet_iac;
    }
    out[n++] = telnet_iac;
    out[n++] = telnet_se;
    return n;
}

std::size_t frame_byte(std::uint8_t code, std::uint8_t value, std::span<std::uint8_t> out) {
    const std::uint8_t bytes[] = {value};
    return frame(code, bytes, out);
}

constexpr std::uint8_t server(std::uint8_t client_code) { return client_code + com_port_server_offset; }

}  // namespace

bool com_port_command(std::span<const std::uint8_t> command, LineAction& action) {
    const std::uint8_t code = command[0];
    const std::span<const std::uint8_t> value = command.subspan(1);
    const bool one = value.size() == 1;
    const std::uint8_t v = one ? value[0] : 0;
    switch (code) {
    case com_port_signature:
        // Without text it asks for the server's; with text it is the
        // client's own, which asks nothing.
        if (!value.empty()) return false;
        action = make(LineActionKind::signature, 0);
        return true;
    case com_port_set_baudrate: {
        if (value.size() != 4) return false;
        const std::uint32_t speed =
            std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 | std::uint32_t{value[2]} << 8 | value[3];
        action = make(LineActionKind::set_speed, speed, speed == 0);
        return true;
    }
    case com_port_set_datasize:
        if (!one) return false;
        action = make(LineActionKind::set_data_bits, v, v < 5 || v > 8);
        return true;
    case com_port_set_parity:
        if (!one) return false;
        action =
            (v >= 1 && v <= 5) ? make(LineActionKind::set_parity, v - 1u) : make(LineActionKind::set_parity, 0, true);
        return true;
    case com_port_set_stopsize:
        if (!one) return false;
        if (v == 1) action = make(LineActionKind::set_stop_bits, 0);       // ONESTOPBIT
        else if (v == 2) action = make(LineActionKind::set_stop_bits, 2);  // TWOSTOPBITS
        else if (v == 3) action = make(LineActionKind::set_stop_bits, 1);  // ONE5STOPBITS
        else action = make(LineActionKind::set_stop_bits, 0, true);
        return true;
    case com_port_set_control: return one && control_action(v, action);
    case com_port_notify_linestate:
        // Defined only from the server; from a client, taken as a poll.
        action = make(LineActionKind::report_line_state, 0, true);
        return true;
    case com_port_notify_modemstate: action = make(LineActionKind::report_modem_state, 0, true); return true;
    case com_port_flowcontrol_suspend: action = make(LineActionKind::suspend_output, 0); return true;
    case com_port_flowcontrol_resume: action = make(LineActionKind::resume_output, 0); return true;
    case com_port_set_linestate_mask:
        if (!one) return false;
        action = make(LineActionKind::set_linestate_mask, v);
        return true;
    case com_port_set_modemstate_mask:
        if (!one) return false;
        action = make(LineActionKind::set_modemstate_mask, v);
        return true;
    case com_port_purge_data:
        if (!one || v < 1 || v > 3) return false;
        action = make(LineActionKind::purge, v);
        return true;
    default: return false;
    }
}

std::size_t telnet_answer(TelnetSession& session, const LineAction& action, const ComPortState& now,
                          std::span<std::uint8_t> out) {
    switch (action.kind) {
    case LineActionKind::com_port_on:
        // Unless the client has turned the option off again since.
        if (!session.com_port_on.load()) return 0;
        [[fallthrough]];
    case LineActionKind::report_modem_state:
        // Sent even when it is 0: a client learns the lines from the first.
        return frame_byte(server(com_port_notify_modemstate), now.modem & modem_lines & session.modemstate_mask.load(),
                          out);
    case LineActionKind::report_line_state:
        return frame_byte(server(com_port_notify_linestate), now.line_state & session.linestate_mask.load(), out);
    case LineActionKind::signature:
        return frame(server(com_port_signature),
                     std::span(reinterpret_cast<const std::uint8_t*>(telnet_signature.data()), telnet_signature.size()),
                     out);
    case LineActionKind::set_speed: {
        const auto speed = static_cast<std::uint32_t>(now.line.speed);
        const std::uint8_t be[] = {static_cast<std::uint8_t>(speed >> 24), static_cast<std::uint8_t>(speed >> 16),
                                   static_cast<std::uint8_t>(speed >> 8), static_cast<std::uint8_t>(speed)};
        return frame(server(com_port_set_baudrate), be, out);
    }
    case LineActionKind::set_data_bits: return frame_byte(server(com_port_set_datasize), now.line.data, out);
    case LineActionKind::set_parity: return frame_byte(server(com_port_set_parity), wire_parity(now.line.parity), out);
    case LineActionKind::set_stop_bits: return frame_byte(server(com_port_set_stopsize), wire_stop(now.line.stop), out);
    case LineActionKind::set_flow_control:
        return frame_byte(server(com_port_set_control), wire_flow(now.flow, false), out);
    case LineActionKind::report_inbound_flow:
        return frame_byte(server(com_port_set_control), wire_flow(now.flow, true), out);
    case LineActionKind::set_break: return frame_byte(server(com_port_set_control), now.break_on ? 5 : 6, out);
    case LineActionKind::set_dtr: return frame_byte(server(com_port_set_control), now.dtr ? 8 : 9, out);
    case LineActionKind::set_rts: return frame_byte(server(com_port_set_control), now.rts ? 11 : 12, out);
    case LineActionKind::purge:
        return frame_byte(server(com_port_purge_data), static_cast<std::uint8_t>(action.value), out);
    case LineActionKind::set_linestate_mask:
        session.linestate_mask.store(static_cast<std::uint8_t>(action.value));
        return frame_byte(server(com_port_set_linestate_mask), static_cast<std::uint8_t>(action.value), out);
    case LineActionKind::set_modemstate_mask:
        session.modemstate_mask.store(static_cast<std::uint8_t>(action.value));
        return frame_byte(server(com_port_set_modemstate_mask), static_cast<std::uint8_t>(action.value), out);
    case LineActionKind::suspend_output:
    case LineActionKind::resume_output:
        // Sent back, these would ask the client to stop: RFC 2217 has no
        // acknowledgement for them.
        return 0;
    case LineActionKind::telnet_break: return 0;  // Telnet has no answer to a command
    }
    return 0;
}

std::size_t telnet_modem_change(const TelnetSession& session, std::uint8_t before, std::uint8_t now,
                                std::span<std::uint8_t> out) {
    before &= modem_lines;
    now &= modem_lines;
    const std::uint8_t changed = before ^ now;
    if (changed == 0 || !session.com_port_on.load()) return 0;
    std::uint8_t deltas = 0;
    if (changed & modem_cts) deltas |= modem_delta_cts;
    if (changed & modem_dsr) deltas |= modem_delta_dsr;
    if ((before & modem_ri) && !(now & modem_ri)) deltas |= modem_ri_trailing_edge;
    if (changed & modem_dcd) deltas |= modem_delta_dcd;
    // RFC 2217: the new state AND the mask, sent when that is not zero.
    const std::uint8_t value = (now | deltas) & session.modemstate_mask.load();
    if (value == 0) return 0;
    return frame_byte(server(com_port_notify_modemstate), value, out);
}

std::size_t telnet_line_errors(const TelnetSession& session, std::uint8_t errors, std::span<std::uint8_t> out) {
    const std::uint8_t value = errors & session.linestate_mask.load();
    if (value == 0 || !session.com_port_on.load()) return 0;
    return frame_byte(server(com_port_notify_linestate), value, out);
}
