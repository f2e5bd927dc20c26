// DCB to termios and back, as pure functions over tables of line settings,
// and the speeds as a pty's line holds them.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "com7_fixture.h"
#include "line_settings.h"
#include "os_peer.h"
// The kernel's termios flags, for the expectations (never with <termios.h>).
#include <asm/termbits.h>

namespace {

using namespace winapi;
using detail::apply_dcb;
using detail::describe_line;
using detail::LineTermios;

// A line as a terminal leaves it: canonical, echoing, with flow control and
// CR/LF translation, 7 data bits, even parity, two stop bits at 38400.
LineTermios cooked_line() {
    LineTermios t;
    t.iflag = ICRNL | IXON | IXOFF | IXANY | IMAXBEL | BRKINT | INPCK | ISTRIP | INLCR | IGNCR | PARMRK;
    t.oflag = OPOST | ONLCR;
    t.cflag = B38400 | (B38400 << IBSHIFT) | CS7 | PARENB | CSTOPB | CREAD | HUPCL | CRTSCTS;
    t.lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | ECHOCTL;
    t.ispeed = 38400;
    t.ospeed = 38400;
    return t;
}

// A DCB as the server builds it: binary, DTR and RTS raised, no flow control.
DCB server_dcb(DWORD rate, BYTE size, BYTE parity, BYTE stop) {
    DCB d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof d;
    d.BaudRate = rate;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = size;
    d.Parity = parity;
    d.StopBits = stop;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

struct LineCase {
    DWORD rate;
    BYTE size;
    BYTE parity;
    BYTE stop;
    std::uint32_t csize;
    std::uint32_t parity_bits;  // of PARENB | PARODD | CMSPAR
    bool cstopb;
};

constexpr std::uint32_t parity_mask = PARENB | PARODD | CMSPAR;

const LineCase line_cases[] = {
    {9600, 8, NOPARITY, ONESTOPBIT, CS8, 0, false},
    {115200, 8, NOPARITY, TWOSTOPBITS, CS8, 0, true},
    {19200, 7, ODDPARITY, ONESTOPBIT, CS7, PARENB | PARODD, false},
    {19200, 7, EVENPARITY, ONESTOPBIT, CS7, PARENB, false},
    {4800, 8, MARKPARITY, TWOSTOPBITS, CS8, PARENB | CMSPAR | PARODD, true},
    {2400, 8, SPACEPARITY, ONESTOPBIT, CS8, PARENB | CMSPAR, false},
    {1200, 6, EVENPARITY, TWOSTOPBITS, CS6, PARENB, true},
    {300, 6, ODDPARITY, ONESTOPBIT, CS6, PARENB | PARODD, false},
    {110, 5, NOPARITY, ONESTOPBIT, CS5, 0, false},
    {1200, 5, EVENPARITY, ONE5STOPBITS, CS5, PARENB, true},  // 1.5 stop bits: CSTOPB with 5 data bits
    {75, 5, MARKPARITY, ONE5STOPBITS, CS5, PARENB | CMSPAR | PARODD, true},
    {57600, 7, SPACEPARITY, TWOSTOPBITS, CS7, PARENB | CMSPAR, true},
    {12345, 8, NOPARITY, ONESTOPBIT, CS8, 0, false},  // any rate: the driver decides
    {4000000, 8, ODDPARITY, ONESTOPBIT, CS8, PARENB | PARODD, false},
};

std::string describe(const LineCase& c) {
    return std::to_string(c.rate) + " " + std::to_string(c.size) + " data, parity " + std::to_string(c.parity) +
           ", stop " + std::to_string(c.stop);
}

TEST(LineSettings, DcbToTermios) {
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(describe(c));
        LineTermios line = cooked_line();
        ASSERT_EQ(apply_dcb(server_dcb(c.rate, c.size, c.parity, c.stop), line), ERROR_SUCCESS);

        EXPECT_EQ(line.cflag & CSIZE, c.csize);
        EXPECT_EQ(line.cflag & parity_mask, c.parity_bits);
        EXPECT_EQ((line.cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ(line.cflag & (CREAD | CLOCAL), static_cast<std::uint32_t>(CREAD | CLOCAL));
        // No flow control of either kind.
        EXPECT_EQ(line.cflag & CRTSCTS, 0u);
        EXPECT_EQ(line.iflag & (IXON | IXOFF | IXANY), 0u);
        // Raw: no input translation, stripping, parity marking or checking
        // (fParity is 0), no output processing, no echo, no signals.
        EXPECT_EQ(line.iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | IMAXBEL | BRKINT), 0u);
        EXPECT_EQ(line.oflag & OPOST, 0u);
        EXPECT_EQ(line.lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
        // The rate in both directions: its termios constant where it has one.
        EXPECT_EQ(line.cflag & CBAUD, detail::speed_constant(c.rate));
        EXPECT_EQ((line.cflag >> IBSHIFT) & CBAUD, detail::speed_constant(c.rate));
        EXPECT_EQ(line.ispeed, c.rate);
        EXPECT_EQ(line.ospeed, c.rate);
    }
}

// COM7 on a pty, through a private TTYHUB_PORTS directory; everything goes
// again whatever the test's end.
class LineSpeeds : public os_peer::Com7OnPty {
protected:
    void SetUp() override {
        Com7OnPty::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        port = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    }

    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        Com7OnPty::TearDown();
    }

    HANDLE port = INVALID_HANDLE_VALUE;
};

// Each rate set on the pty through SetCommState and read back from the line
// as the kernel holds it (TCGETS2). The kernel works the rate out of the
// speed constant by its own table, so a rate that went out as the wrong
// constant reads back as another rate; a rate with a constant travels as one
// (what tcgetattr and stty read), any other as the exact rate (BOTHER).
TEST_F(LineSpeeds, ReadBackFromTheLine) {
    struct SpeedCase {
        DWORD rate;
        bool constant;
    };
    const SpeedCase cases[] = {
        {50, true},      {75, true},      {110, true},      {134, true},     {150, true},     {200, true},
        {300, true},     {600, true},     {1200, true},     {1800, true},    {2400, true},    {4800, true},
        {9600, true},    {19200, true},   {38400, true},    {57600, true},   {115200, true},  {230400, true},
        {460800, true},  {500000, true},  {576000, true},   {921600, true},  {1000000, true}, {1152000, true},
        {1500000, true}, {2000000, true}, {2500000, true},  {3000000, true}, {3500000, true}, {4000000, true},
        {12345, false},  {31250, false},  {4000001, false}, {1, false},      {76800, false},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.rate);
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port, &dcb)) << "error " << GetLastError();
        dcb.BaudRate = c.rate;
        ASSERT_TRUE(SetCommState(port, &dcb)) << "error " << GetLastError();
        os_peer::SlaveTermios line;
        ASSERT_TRUE(os_peer::slave_termios(pty, line));
        EXPECT_EQ(line.ospeed, c.rate);
        EXPECT_EQ(line.ispeed, c.rate);
        EXPECT_EQ((line.cflag & CBAUD) != BOTHER, c.constant) << "cflag " << std::oct << line.cflag;
    }
}

TEST(LineSettings, FlowControlAndParityChecking) {
    struct FlowCase {
        const char* what;
        void (*change)(DCB&);
        std::uint32_t cflag_set;
        std::uint32_t iflag_set;
    };
    const FlowCase cases[] = {
        {"CTS output flow", [](DCB& d) { d.fOutxCtsFlow = 1; }, CRTSCTS, 0},
        {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, CRTSCTS, 0},
        {"XON/XOFF output", [](DCB& d) { d.fOutX = 1; }, 0, IXON},
        {"XON/XOFF input", [](DCB& d) { d.fInX = 1; }, 0, IXOFF},
        {"parity checked",
         [](DCB& d) {
             d.fParity = 1;
             d.Parity = EVENPARITY;
         },
         PARENB, INPCK},
        {"parity check without parity", [](DCB& d) { d.fParity = 1; }, 0, 0},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.what);
        DCB d = server_dcb(9600, 8, NOPARITY, ONESTOPBIT);
        c.change(d);
        LineTermios line = cooked_line();
        ASSERT_EQ(apply_dcb(d, line), ERROR_SUCCESS);
        EXPECT_EQ(line.cflag & (CRTSCTS | PARENB), c.cflag_set);
        EXPECT_EQ(line.iflag & (IXON | IXOFF | INPCK), c.iflag_set);
    }
}

TEST(LineSettings, XonXoffCharactersReachTheLine) {
    DCB d = server_dcb(9600, 8, NOPARITY, ONESTOPBIT);
    d.fOutX = 1;
    d.XonChar = 0x01;
    d.XoffChar = 0x02;
    LineTermios line;
    ASSERT_EQ(apply_dcb(d, line), ERROR_SUCCESS);
    EXPECT_EQ(line.start_char, 0x01);
    EXPECT_EQ(line.stop_char, 0x02);
}

bool same_line(const LineTermios& a, const LineTermios& b) {
    return a.iflag == b.iflag && a.oflag == b.oflag && a.cflag == b.cflag && a.lflag == b.lflag &&
           a.ispeed == b.ispeed && a.ospeed == b.ospeed && a.start_char == b.start_char && a.stop_char == b.stop_char;
}

TEST(LineSettings, RefusedSettingsLeaveTheLineUnchanged) {
    struct Refused {
        const char* what;
        DWORD rate;
        BYTE size;
        BYTE parity;
        BYTE stop;
    };
    const Refused cases[] = {
        {"1.5 stop bits with 6 data bits", 9600, 6, NOPARITY, ONE5STOPBITS},
        {"1.5 stop bits with 7 data bits", 9600, 7, EVENPARITY, ONE5STOPBITS},
        {"1.5 stop bits with 8 data bits", 9600, 8, NOPARITY, ONE5STOPBITS},
        {"2 stop bits with 5 data bits", 9600, 5, NOPARITY, TWOSTOPBITS},
        {"4 data bits", 9600, 4, NOPARITY, ONESTOPBIT},
        {"9 data bits", 9600, 9, NOPARITY, ONESTOPBIT},
        {"0 data bits", 9600, 0, NOPARITY, ONESTOPBIT},
        {"parity code 5", 9600, 8, 5, ONESTOPBIT},
        {"parity code 255", 9600, 8, 255, ONESTOPBIT},
        {"stop code 3", 9600, 8, NOPARITY, 3},
        {"rate 0", 0, 8, NOPARITY, ONESTOPBIT},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        const LineTermios before = cooked_line();
        LineTermios line = before;
        EXPECT_EQ(apply_dcb(server_dcb(c.rate, c.size, c.parity, c.stop), line), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(same_line(line, before));
    }
}

TEST(LineSettings, DescribeLineRoundTrip) {
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(describe(c));
        LineTermios line = cooked_line();
        ASSERT_EQ(apply_dcb(server_dcb(c.rate, c.size, c.parity, c.stop), line), ERROR_SUCCESS);
        DCB d;
        std::memset(&d, 0xA5, sizeof d);  // every field must be written
        describe_line(line, d);
        EXPECT_EQ(d.DCBlength, sizeof(DCB));
        EXPECT_EQ(d.BaudRate, c.rate);
        EXPECT_EQ(d.ByteSize, c.size);
        EXPECT_EQ(d.Parity, c.parity);
        EXPECT_EQ(d.StopBits, c.stop);
        EXPECT_EQ(d.fBinary, 1u);
        EXPECT_EQ(d.fParity, 0u);
        EXPECT_EQ(d.fOutxCtsFlow, 0u);
        EXPECT_EQ(d.fOutxDsrFlow, 0u);
        EXPECT_EQ(d.fOutX, 0u);
        EXPECT_EQ(d.fInX, 0u);
        EXPECT_EQ(d.fRtsControl, RTS_CONTROL_ENABLE);
        EXPECT_EQ(d.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(d.fNull, 0u);
        EXPECT_EQ(d.fAbortOnError, 0u);

        // What GetCommState reports goes back unchanged through SetCommState.
        LineTermios again = line;
        ASSERT_EQ(apply_dcb(d, again), ERROR_SUCCESS);
        EXPECT_TRUE(same_line(again, line));
    }
}

TEST(LineSettings, DescribeFlowControl) {
    LineTermios line;
    line.cflag = CS8 | CRTSCTS;
    line.iflag = IXON | IXOFF | INPCK;
    line.ospeed = 9600;
    DCB d;
    describe_line(line, d);
    EXPECT_EQ(d.fOutxCtsFlow, 1u);
    EXPECT_EQ(d.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(d.fOutX, 1u);
    EXPECT_EQ(d.fInX, 1u);
    EXPECT_EQ(d.fParity, 1u);
}

TEST(LineSettings, DescribePtyLine) {
    // A pseudo-terminal forces CS8 and clears PARENB, keeping PARODD and
    // CMSPAR: without PARENB there is no parity, whatever the other bits say.
    LineTermios line;
    line.cflag = CS8 | PARODD | CMSPAR | CSTOPB | CREAD;
    line.ospeed = 2400;
    DCB d;
    describe_line(line, d);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, TWOSTOPBITS);
    EXPECT_EQ(d.BaudRate, 2400u);
}

TEST(LineSettings, RateAccepted) {
    struct RateCase {
        std::uint32_t asked;
        std::uint32_t reported;
        bool accepted;
    };
    const RateCase cases[] = {
        {9600, 9600, true},
        {9600, 9888, true},  // 3 % over
        {9600, 9889, false},
        {9600, 9312, true},  // 3 % under
        {9600, 9311, false},
        {115200, 111744, true},
        {115200, 111743, false},
        {115200, 118656, true},
        {115200, 118657, false},
        {12345, 12345, true},
        {9600, 0, false},  // the driver took no rate
        {0, 0, false},
        {0, 9600, false},
        {4000000000u, 4000000000u, true},
        {4000000000u, 3000000000u, false},
        {300, 4000000000u, false},
    };
    for (const RateCase& c : cases)
        EXPECT_EQ(detail::rate_accepted(c.asked, c.reported), c.accepted) << c.asked << " -> " << c.reported;
}

}  // namespace
