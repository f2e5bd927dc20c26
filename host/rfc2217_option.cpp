// The "--rfc2217 COMn[:PORT][,WORD]..." option: which COM port an RFC 2217
// listener serves, on which TCP port, the line its links start from and
// what a newcomer gets while the port is held.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "host/host.h"
#include "relay/relay.h"
#include "serial/line.h"

namespace {

constexpr int highest_com_port = 16;
constexpr unsigned long highest_speed = 2147483647;

// Digits only, no sign and no blank, at most `digits` of them, from 1 to
// `highest`; false otherwise.
bool parse_number(std::string_view text, std::size_t digits, unsigned long highest, unsigned long* value) {
    if (text.empty() || text.size() > digits) return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (n == 0 || n > highest) return false;
    *value = static_cast<unsigned long>(n);
    return true;
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return !text.empty();
}

// "8N1", "7E2", "5N1.5": data bits 5 to 8, parity N, O, E, M or S (the
// Windows codes in that order), stop bits 1, 1.5 or 2.
bool parse_framing(std::string_view text, std::uint8_t* data, std::uint8_t* parity, std::uint8_t* stop) {
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') return false;
    const std::string_view parities = "NOEMS";
    const std::size_t p = parities.find(text[1]);
    if (p == std::string_view::npos) return false;
    const std::string_view stops = text.substr(2);
    if (stops == "1") *stop = ONESTOPBIT;
    else if (stops == "1.5") *stop = ONE5STOPBITS;
    else if (stops == "2") *stop = TWOSTOPBITS;
    else return false;
    *data = static_cast<std::uint8_t>(text[0] - '0');
    *parity = static_cast<std::uint8_t>(p);
    return true;
}

// "COMn" or "COMn:PORT", PORT not the console's.
bool parse_com_and_port(std::string_view text, unsigned long* com_port, unsigned long* tcp_port) {
    if (text.substr(0, 3) != "COM") return false;
    text.remove_prefix(3);
    const std::size_t colon = text.find(':');
    if (!parse_number(text.substr(0, colon), 5, highest_com_port, com_port)) return false;
    if (colon != std::string_view::npos && !parse_number(text.substr(colon + 1), 5, 65535, tcp_port)) return false;
    return *tcp_port != server_port;
}

// The why text: `word` (cut at rfc2217_why_word_max), then `rest`.
int refusal(int result, std::string_view word, const char* rest, Rfc2217Why* why) {
    const bool cut = word.size() > static_cast<std::size_t>(rfc2217_why_word_max);
    std::snprintf(why->text, sizeof why->text, "%.*s%s%s", cut ? rfc2217_why_word_max : static_cast<int>(word.size()),
                  word.data(), cut ? "..." : "", rest);
    return result;
}

}  // namespace

int parse_rfc2217_entry(const char* entry, Rfc2217Listener* listener, Rfc2217Why* why) {
    std::string_view text(entry);
    const std::size_t comma = text.find(',');
    const std::string_view head = text.substr(0, comma);
    // The COMn[:PORT] part is refused with the text it always had.
    unsigned long com_port = 0;
    unsigned long tcp_port = rfc2217_default_port;
    if (!parse_com_and_port(head, &com_port, &tcp_port))
        return refusal(rfc2217_entry_bad_port, "",
                       "give COMn or COMn:PORT, n from 1 to 16, PORT from 1 to 65535 but not 9600", why);
    Rfc2217Listener taken{};
    taken.com_port = static_cast<int>(com_port);
    taken.port = static_cast<unsigned short>(tcp_port);
    bool has_rule = false;
    std::string_view words = comma == std::string_view::npos ? std::string_view() : text.substr(comma);
    while (!words.empty()) {
        words.remove_prefix(1);  // the comma
        const std::size_t next = words.find(',');
        const std::string_view word = words.substr(0, next);
        words = next == std::string_view::npos ? std::string_view() : words.substr(next);
        if (word.empty()) return refusal(rfc2217_entry_empty_word, "", "a comma with no word after it", why);
        std::uint8_t data = 0, parity = 0, stop = 0;
        if (all_digits(word)) {
            unsigned long speed = 0;
            if (!parse_number(word, 10, highest_speed, &speed))
                return refusal(rfc2217_entry_bad_speed, word, " is no speed: give 1 to 2147483647 bits per second",
                               why);
            if (taken.speed != 0)
                return refusal(rfc2217_entry_second_speed, word, " is a second speed: give one at most", why);
            taken.speed = static_cast<std::int32_t>(speed);
        } else if (parse_framing(word, &data, &parity, &stop)) {
            if (!framing_taken(data, parity, stop))
                return refusal(rfc2217_entry_framing_not_taken, word,
                               " is a framing no serial driver takes (5 data bits with 2 stop bits, 6 to 8 with 1.5)",
                               why);
            if (taken.has_framing)
                return refusal(rfc2217_entry_second_framing, word, " is a second framing: give one at most", why);
            taken.has_framing = true;
            taken.data = data;
            taken.parity = parity;
            taken.stop = stop;
        } else if (word == "takeover" || word == "refuse") {
            if (has_rule)
                return refusal(rfc2217_entry_second_rule, word, " is a second takeover or refuse: give one at most",
                               why);
            has_rule = true;
            taken.refuse = word == "refuse";
        } else {
            return refusal(rfc2217_entry_bad_word, word, " is no speed, framing, takeover or refuse", why);
        }
    }
    *listener = taken;
    why->text[0] = '\0';
    return rfc2217_entry_taken;
}

int add_rfc2217_listener(const Rfc2217Listener& listener, Rfc2217Listener* table, int* count, Rfc2217Why* why) {
    for (int i = 0; i < *count; ++i) {
        if (table[i].com_port == listener.com_port) {
            std::snprintf(why->text, sizeof why->text, "COM%d has a listener already", listener.com_port);
            return rfc2217_entry_com_port_taken;
        }
    }
    for (int i = 0; i < *count; ++i) {
        if (table[i].port == listener.port) {
            std::snprintf(why->text, sizeof why->text, "TCP port %u has a listener already",
                          static_cast<unsigned>(listener.port));
            return rfc2217_entry_tcp_port_taken;
        }
    }
    // One listener for each COM port at most, so the table has room for every
    // one whose COM port is new.
    if (*count >= rfc2217_listener_max) {
        std::snprintf(why->text, sizeof why->text, "COM%d has a listener already", listener.com_port);
        return rfc2217_entry_com_port_taken;
    }
    table[(*count)++] = listener;
    why->text[0] = '\0';
    return rfc2217_entry_taken;
}

int refuse_rfc2217_option(const char* entry, const char* why) {
    if (entry == nullptr) std::fputs("ttyhub: --rfc2217 needs a value: COMn or COMn:PORT\n", stdout);
    else std::printf("ttyhub: --rfc2217 %s refused: %s\n", entry, why);
    std::fflush(stdout);
    return 1;
}
