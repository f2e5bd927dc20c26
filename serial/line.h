// A serial line's speed and framing, and how a client changes one setting
// at a time (an RFC 2217 client sends the speed, data bits, parity and stop
// bits as commands of their own), over plain numbers so that it needs
// nothing of the platform.
//
// Serial drivers refuse 5 data bits with 2 stop bits and 6 to 8 with 1.5
// (SetCommState fails), so a sequence of single changes can pass through a
// framing no driver takes on its way to one it does: 8N1, then 5 data bits,
// then 2 stop bits, then 8 data bits asks for 8N2 in the end. The caller
// keeps the values asked for in a SerialLine, starting from what the device
// runs on; each change is recorded there and says what to do with the
// device, and what the client is told it holds is what it asked for.
#pragma once

#include <cstdint>

// The speed as PortSettings holds it (bits per second, passed to the driver
// unchanged); parity and stop bits in the Windows codes of PortSettings:
// parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop 0 one, 1 one and a
// half, 2 two. The defaults are the built-in line, 9600 8N1.
struct SerialLine {
    std::int32_t speed = 9600;
    std::uint8_t data = 8;
    std::uint8_t parity = 0;
    std::uint8_t stop = 0;
    // Two lines run alike when all four are the same.
    bool operator==(const SerialLine&) const = default;
};

enum class LineSetting { speed, data, parity, stop };
enum class LineStep {
    apply,    // the values asked for make a line a driver takes: configure them all at once
    hold,     // recorded; the framing is one no driver takes: the device keeps its line for now
    refused,  // no such value (data bits 9, parity 7, speed 0): nothing recorded
};

LineStep ask_line_setting(SerialLine& asked, LineSetting which, std::uint32_t value);

// Whether a serial driver takes this framing.
bool framing_taken(std::uint8_t data, std::uint8_t parity, std::uint8_t stop);
