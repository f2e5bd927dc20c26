// Option negotiation by the Q method of RFC 1143: an answer only for a
// request that changes an option's state, so that no exchange of WILL and
// DO with any client can loop.
//
// The server does BINARY (RFC 856) and SGA (RFC 858), and asks the client
// for BINARY and COM-PORT-OPTION (RFC 2217); it takes SGA from a client that
// offers it (there is no go-ahead to suppress either way). Everything else
// is refused, the server's side of COM-PORT-OPTION included: RFC 2217 has
// only the client offer it.
#include "telnet/receive_parts.h"

namespace {

bool server_may(std::uint8_t option) { return option == telnet_binary || option == telnet_sga; }

bool client_may(std::uint8_t option) {
    return option == telnet_binary || option == telnet_sga || option == telnet_com_port;
}

void reply(ClientChunk& out, std::uint8_t verb, std::uint8_t option) {
    out.wire[out.wire_size++] = telnet_iac;
    out.wire[out.wire_size++] = verb;
    out.wire[out.wire_size++] = option;
}

// The client's side has gone on or off.
void client_changed(TelnetSession& session, std::uint8_t option, bool on, ClientChunk& out) {
    if (option != telnet_com_port) return;
    session.com_port_on.store(on);
    if (on) out.actions[out.action_count++] = LineAction{LineActionKind::com_port_on, false, 0, out.device_size};
}

}  // namespace

void negotiate(TelnetSession& session, std::uint8_t verb, std::uint8_t option, ClientChunk& out) {
    const bool for_client = verb == telnet_will || verb == telnet_wont;
    const bool asks_on = verb == telnet_will || verb == telnet_do;
    OptionState& state = for_client ? session.client[option] : session.server[option];
    const bool may = for_client ? client_may(option) : server_may(option);
    // The answers: DO/DONT to the client's WILL/WONT, WILL/WONT to its DO/DONT.
    const std::uint8_t yes = for_client ? telnet_do : telnet_will;
    const std::uint8_t no = for_client ? telnet_dont : telnet_wont;

    if (asks_on) {
        switch (state) {
        case OptionState::no:  // a new request: agree or refuse
            if (may) {
                state = OptionState::yes;
                reply(out, yes, option);
                if (for_client) client_changed(session, option, true, out);
            } else {
                reply(out, no, option);
            }
            break;
        case OptionState::want_yes:  // the answer to the server's own request
            state = OptionState::yes;
            if (for_client) client_changed(session, option, true, out);
            break;
        case OptionState::yes:  // on already: no answer
            break;
        }
    } else {
        switch (state) {
        case OptionState::no:  // off already: no answer
            break;
        case OptionState::want_yes:  // the server's request refused
            state = OptionState::no;
            break;
        case OptionState::yes:  // turned off: an option must go off when asked
            state = OptionState::no;
            reply(out, no, option);
            if (for_client) client_changed(session, option, false, out);
            break;
        }
    }
}

std::span<const std::uint8_t> telnet_start(TelnetSession& session) {
    // The server's requests, in the order sent; each option waits for the
    // client's answer (WANTYES) until it comes.
    static constexpr std::array<std::uint8_t, 12> opening = {telnet_iac, telnet_will,   telnet_binary, telnet_iac,
                                                             telnet_do,  telnet_binary, telnet_iac,    telnet_will,
                                                             telnet_sga, telnet_iac,    telnet_do,     telnet_com_port};
    session.state = ReceiveState::data;
    session.verb = 0;
    session.subnegotiation_overflow = false;
    session.subnegotiation_size = 0;
    session.subnegotiation.fill(0);
    session.server.fill(OptionState::no);
    session.client.fill(OptionState::no);
    for (std::size_t i = 0; i < opening.size(); i += 3) {
        const bool for_client = opening[i + 1] == telnet_do;
        (for_client ? session.client : session.server)[opening[i + 2]] = OptionState::want_yes;
    }
    session.com_port_on.store(false);
    session.linestate_mask.store(0);  // RFC 2217's initial masks
    session.modemstate_mask.store(255);
    return opening;
}

// A client may take the server's DO COM-PORT-OPTION, when it comes before it
// has sent its own WILL, as the answer to a WILL it then never sends (as
// pyserial's does): its first command is its agreement.
void subnegotiation_seen(TelnetSession& session, std::uint8_t option, ClientChunk& out) {
    OptionState& state = session.client[option];
    if (state != OptionState::want_yes) return;
    state = OptionState::yes;
    client_changed(session, option, true, out);
}

bool telnet_server_will(const TelnetSession& session, std::uint8_t option) {
    return session.server[option] == OptionState::yes;
}

bool telnet_client_will(const TelnetSession& session, std::uint8_t option) {
    return session.client[option] == OptionState::yes;
}
