// The mapping between a DCB and the termios of a serial device: pure
// functions over plain numbers, so that every line setting can be checked
// from a table.
#pragma once

#include <cstdint>

#include "win32.h"

namespace winapi::detail {

struct LineTermios {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint32_t ispeed = 0;  // bits per second
    std::uint32_t ospeed = 0;
    unsigned char start_char = 0x11;  // VSTART
    unsigned char stop_char = 0x13;   // VSTOP
};

// The termios speed constant of a rate (B9600 for 9600), or BOTHER for a
// rate without one, which then travels in ispeed and ospeed.
std::uint32_t speed_constant(std::uint32_t rate);

// Applies the DCB to `line`, which holds the device's current termios.
// Returns ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a setting a Windows
// serial driver refuses (then `line` is unchanged).
DWORD apply_dcb(const DCB& dcb, LineTermios& line);

// The DCB that describes `line`, as GetCommState reports it.
void describe_line(const LineTermios& line, DCB& dcb);

// Whether the rate the device reports is close enough to the one asked
// for; a driver that cannot come within 3 % has refused the rate.
bool rate_accepted(std::uint32_t asked, std::uint32_t reported);

}  // namespace winapi::detail
