// DCB <-> termios (see line_settings.h).
#include "line_settings.h"

#include <asm/termbits.h>

#include <cstring>

namespace winapi::detail {

namespace {

// Pairs a rate in bits per second with the flag value that selects it in the speed field of cflag.
struct StandardSpeed {
    std::uint32_t rate;
    std::uint32_t constant;
};

// The rates that have a termios constant. A line set with its constant
// reads back as that rate through tcgetattr, cfgetospeed and stty; one set
// with BOTHER reads back there as 0 baud.
constexpr StandardSpeed standard_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

std::uint32_t speed_constant(std::uint32_t rate) {
    // An exact match is needed: 9600 gives B9600, while 250000 matches no entry and falls through
    // to BOTHER.
    for (const StandardSpeed& s : standard_speeds)
        if (s.rate == rate) return s.constant;
    return BOTHER;
}

// Every refusal comes before the first change to the settings, so SetCommState can return the
// error without having touched the device.
DWORD apply_dcb(const DCB& dcb, LineTermios& line) {
    // Refuse what a Windows serial driver refuses.
    if (dcb.BaudRate == 0) return ERROR_INVALID_PARAMETER;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return ERROR_INVALID_PARAMETER;
    if (dcb.Parity > SPACEPARITY) return ERROR_INVALID_PARAMETER;
    if (dcb.StopBits > TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
    if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return ERROR_INVALID_PARAMETER;
    if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5) return ERROR_INVALID_PARAMETER;

    LineTermios t = line;
    // Binary mode: no input or output processing, no echo, no signals.
    t.iflag &= ~static_cast<std::uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                           IXANY | INPCK | IUCLC | IMAXBEL);
    t.oflag &= ~static_cast<std::uint32_t>(OPOST);
    t.lflag &= ~static_cast<std::uint32_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    // Sizes and speeds are multi-bit fields, so the old values must be cleared before new ones are
    // ORed in, or the two would blend into another setting.
    t.cflag &= ~static_cast<std::uint32_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    const std::uint32_t speed = speed_constant(dcb.BaudRate);
    // CLOCAL makes the driver ignore the carrier line, and CREAD turns the receiver on. The
    // shifted copy sets the input speed field to the same rate as the output.
    t.cflag |= CREAD | CLOCAL | speed | (speed << IBSHIFT);

    static constexpr std::uint32_t sizes[] = {CS5, CS6, CS7, CS8};
    // The range check above keeps the index within 0 to 3: 5 data bits pick CS5, 8 pick CS8.
    t.cflag |= sizes[dcb.ByteSize - 5];
    switch (dcb.Parity) {
    case ODDPARITY: t.cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.cflag |= PARENB; break;
    // With CMSPAR the parity bit is constant: PARODD makes it 1 (mark), and its absence makes it 0
    // (space).
    case MARKPARITY: t.cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    // 1.5 stop bits exist only with 5 data bits, where CSTOPB gives them.
    if (dcb.StopBits != ONESTOPBIT) t.cflag |= CSTOPB;
    if (dcb.fParity && dcb.Parity != NOPARITY) t.iflag |= INPCK;
    // One termios flag covers both directions, so asking for either CTS or RTS flow control turns
    // on both, and describe_line then reports both.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.cflag |= CRTSCTS;
    if (dcb.fOutX) t.iflag |= IXON;
    if (dcb.fInX) t.iflag |= IXOFF;
    // With neither direction in use, the device keeps the start and stop characters it had.
    if (dcb.fOutX || dcb.fInX) {
        t.start_char = static_cast<unsigned char>(dcb.XonChar);
        t.stop_char = static_cast<unsigned char>(dcb.XoffChar);
    }
    // Under BOTHER the flags carry no rate, so the driver takes it from these two fields.
    t.ispeed = dcb.BaudRate;
    t.ospeed = dcb.BaudRate;
    line = t;
    return ERROR_SUCCESS;
}

void describe_line(const LineTermios& line, DCB& dcb) {
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = line.ospeed;
    dcb.fBinary = 1;
    switch (line.cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
    }
    if (!(line.cflag & PARENB)) dcb.Parity = NOPARITY;
    else if (line.cflag & CMSPAR) dcb.Parity = (line.cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else dcb.Parity = (line.cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (line.cflag & CSTOPB) dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else dcb.StopBits = ONESTOPBIT;
    dcb.fParity = (line.iflag & INPCK) ? 1 : 0;
    dcb.fOutxCtsFlow = (line.cflag & CRTSCTS) ? 1 : 0;
    dcb.fRtsControl = (line.cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    // Termios holds no DTR mode, so this is a default; in GetCommState, report_line_control
    // replaces it once SetCommState has recorded one.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = (line.iflag & IXON) ? 1 : 0;
    dcb.fInX = (line.iflag & IXOFF) ? 1 : 0;
    dcb.XonChar = static_cast<char>(line.start_char);
    dcb.XoffChar = static_cast<char>(line.stop_char);
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
}

bool rate_accepted(std::uint32_t asked, std::uint32_t reported) {
    if (asked == 0 || reported == 0) return false;
    // Subtracting the smaller from the larger avoids unsigned wrap, and 64 bits keep the products
    // from overflowing. For 115200 the limit is 345600: a reported 111744 differs by 3456 and just
    // passes, 111743 is refused.
    std::uint64_t diff = asked > reported ? asked - reported : reported - asked;
    return diff * 100 <= static_cast<std::uint64_t>(asked) * 3;
}

}  // namespace winapi::detail
