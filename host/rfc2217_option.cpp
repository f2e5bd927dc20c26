// The "--rfc2217 COMn[:PORT]" option: which COM port the RFC 2217
// listener serves and on which TCP port.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "relay/relay.h"

namespace {

constexpr int highest_com_port = 16;

// Digits only, no sign and no blank, at most `highest`; false otherwise.
bool parse_number(std::string_view text, unsigned long highest, unsigned long* value) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > highest) return false;
    *value = n;
    return true;
}

}  // namespace

bool parse_rfc2217_option(const char* value, Rfc2217Listener* listener) {
    std::string_view text(value);
    if (text.substr(0, 3) != "COM") return false;
    text.remove_prefix(3);
    const std::size_t colon = text.find(':');
    unsigned long com_port = 0;
    unsigned long tcp_port = rfc2217_default_port;
    if (!parse_number(text.substr(0, colon), highest_com_port, &com_port)) return false;
    if (colon != std::string_view::npos && !parse_number(text.substr(colon + 1), 65535, &tcp_port)) return false;
    if (tcp_port == server_port) return false;  // the console's
    listener->com_port = static_cast<int>(com_port);
    listener->port = static_cast<unsigned short>(tcp_port);
    return true;
}

int refuse_rfc2217_option(const char* value) {
    if (value == nullptr)
        std::fputs("ttyhub: --rfc2217 needs a value: COMn or COMn:PORT\n", stdout);
    else
        std::printf("ttyhub: --rfc2217 %s refused: give COMn or COMn:PORT, n from 1 to 16, PORT from 1 to 65535 "
                    "but not 9600\n",
                    value);
    std::fflush(stdout);
    return 1;
}
