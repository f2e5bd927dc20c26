// Device bytes for the wire: every 0xFF doubled (IAC IAC), so that the
// client reads it as data. Runs without 0xFF are copied whole.
#include <cstring>

#include "telnet/telnet.h"

TelnetEscaped telnet_escape(std::span<const std::uint8_t> device, std::span<std::uint8_t> wire) {
    const std::uint8_t* in = device.data();
    std::uint8_t* out = wire.data();
    std::size_t taken = 0;
    std::size_t written = 0;
    while (taken < device.size()) {
        const std::size_t left = device.size() - taken;
        const void* iac = std::memchr(in + taken, telnet_iac, left);
        std::size_t run = iac ? static_cast<const std::uint8_t*>(iac) - (in + taken) : left;
        if (run > wire.size() - written) run = wire.size() - written;
        std::memcpy(out + written, in + taken, run);
        taken += run;
        written += run;
        if (taken == device.size() || in[taken] != telnet_iac || wire.size() - written < 2) break;
        out[written++] = telnet_iac;
        out[written++] = telnet_iac;
        ++taken;
    }
    return TelnetEscaped{taken, written};
}
