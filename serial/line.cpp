// A line changed one setting at a time: which framings a driver takes, and
// when the values asked for reach the device (see line.h).
#include "serial/line.h"

namespace {

constexpr std::uint8_t space_parity = 4;
constexpr std::uint8_t one5_stop_bits = 1;
constexpr std::uint8_t two_stop_bits = 2;

}  // namespace

bool framing_taken(std::uint8_t data, std::uint8_t parity, std::uint8_t stop) {
    if (data < 5 || data > 8 || parity > space_parity || stop > two_stop_bits) return false;
    if (stop == one5_stop_bits) return data == 5;
    if (stop == two_stop_bits) return data != 5;
    return true;
}

LineStep ask_line_setting(SerialLine& asked, LineSetting which, std::uint32_t value) {
    SerialLine next = asked;
    switch (which) {
    case LineSetting::speed:
        if (value == 0 || value > 0x7fffffff) return LineStep::refused;  // PortSettings holds a signed speed
        next.speed = static_cast<std::int32_t>(value);
        break;
    case LineSetting::data:
        if (value < 5 || value > 8) return LineStep::refused;
        next.data = static_cast<std::uint8_t>(value);
        break;
    case LineSetting::parity:
        if (value > space_parity) return LineStep::refused;
        next.parity = static_cast<std::uint8_t>(value);
        break;
    case LineSetting::stop:
        if (value > two_stop_bits) return LineStep::refused;
        next.stop = static_cast<std::uint8_t>(value);
        break;
    }
    asked = next;
    return framing_taken(asked.data, asked.parity, asked.stop) ? LineStep::apply : LineStep::hold;
}
