// DCB <-> termios (see line_settings.h).
#include "line_settings.h"

#include <asm/termbits.h>

#include <cstring>

namespace winapi::detail {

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
    t.iflag &= ~static_cast<std::uint32_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                           IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.oflag &= ~static_cast<std::uint32_t>(OPOST);
    t.lflag &= ~static_cast<std::uint32_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.cflag &= ~static_cast<std::uint32_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    t.cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);

    static constexpr std::uint32_t sizes[] = {CS5, CS6, CS7, CS8};
    t.cflag |= sizes[dcb.ByteSize - 5];
    switch (dcb.Parity) {
    case ODDPARITY: t.cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.cflag |= PARENB; break;
    case MARKPARITY: t.cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    // 1.5 stop bits exist only with 5 data bits, where CSTOPB gives them.
    if (dcb.StopBits != ONESTOPBIT) t.cflag |= CSTOPB;
    if (dcb.fParity && dcb.Parity != NOPARITY) t.iflag |= INPCK;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.cflag |= CRTSCTS;
    if (dcb.fOutX) t.iflag |= IXON;
    if (dcb.fInX) t.iflag |= IXOFF;
    if (dcb.fOutX || dcb.fInX) {
        t.start_char = static_cast<unsigned char>(dcb.XonChar);
        t.stop_char = static_cast<unsigned char>(dcb.XoffChar);
    }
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
    std::uint64_t diff = asked > reported ? asked - reported : reported - asked;
    return diff * 100 <= static_cast<std::uint64_t>(asked) * 3;
}

}  // namespace winapi::detail
