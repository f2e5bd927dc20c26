// Modem lines and breaks of a serial device: EscapeCommFunction,
// GetCommModemStatus and ClearCommError's line errors.
//
// A pseudo-terminal (COM7 here) has no modem lines and keeps no counts of
// line changes or errors: what it shows is checked on it (lines low, DTR and
// RTS refused, breaks taken). A device with modem lines is played by a
// stand-in for the layer's looks at the device (comm_lines.h): the errors go
// through the real calls on it. What neither can show: that DTR and RTS
// really move on a UART, and that a UART's driver counts what it sees.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "com7_fixture.h"
#include "comm_lines.h"
#include "os_peer.h"

namespace {

using namespace winapi;
using detail::line_errors;
using detail::LineSample;
using os_peer::Overlapped;

// ---- the errors between two looks -------------------------------------------------------

LineSample counts_and_lines(DWORD modem = 0) {
    LineSample s;
    s.has_lines = s.has_counts = true;
    s.modem = modem;
    return s;
}

LineSample lines_only(DWORD modem) {
    LineSample s;
    s.has_lines = true;
    s.modem = modem;
    return s;
}

TEST(LineErrors, BetweenTwoLooks) {
    const LineSample base = counts_and_lines();
    auto with = [&](auto change) {
        LineSample s = base;
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        LineSample before;
        LineSample after;
        DWORD errors;
    };
    const Case cases[] = {
        {"none", base, base, 0},
        {"framing", base, with([](LineSample& s) { s.frame = 1; }), CE_FRAME},
        {"overrun", base, with([](LineSample& s) { s.overrun = 9; }), CE_OVERRUN},
        {"parity", base, with([](LineSample& s) { s.parity = 1; }), CE_RXPARITY},
        {"break", base, with([](LineSample& s) { s.brk = 1; }), CE_BREAK},
        {"input buffer overflow", base, with([](LineSample& s) { s.buf_overrun = 1; }), CE_RXOVER},
        {"all", base, with([](LineSample& s) { s.frame = s.overrun = s.parity = s.brk = s.buf_overrun = 1; }),
         CE_FRAME | CE_OVERRUN | CE_RXPARITY | CE_BREAK | CE_RXOVER},
        {"line changes are no errors", base, with([](LineSample& s) { s.cts = s.dsr = s.rng = s.dcd = 1; }), 0},
        {"no counts (a pty)", lines_only(0), lines_only(MS_CTS_ON), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(line_errors(c.before, c.after), c.errors);
    }
}

// ---- a device with modem lines, played --------------------------------------------------

// What the stand-in reports.
struct PlayedDevice {
    std::mutex lock;
    LineSample now;
};
PlayedDevice played;

LineSample played_look(int, bool lines, bool counts) {
    std::lock_guard<std::mutex> g(played.lock);
    LineSample s = played.now;
    s.has_lines = s.has_lines && lines;
    s.has_counts = s.has_counts && counts;
    return s;
}

template <typename Change>
void play(Change change) {
    std::lock_guard<std::mutex> g(played.lock);
    change(played.now);
}

// COM7 on a pseudo-terminal; with `play_lines`, looks at its lines come from
// the played device instead.
class CommLines : public os_peer::Com7OnPty {
protected:
    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        detail::line_sampler.store(detail::sample_device);
        Com7OnPty::TearDown();
    }

    // Opens COM7 (looks at its lines played when asked) and sets 9600 8N1
    // with the given control modes.
    void open(bool play_lines = false, DWORD dtr = DTR_CONTROL_ENABLE, DWORD rts = RTS_CONTROL_ENABLE) {
        if (play_lines) {
            play([](LineSample& s) { s = counts_and_lines(MS_CTS_ON | MS_DSR_ON); });
            detail::line_sampler.store(played_look);
        }
        handle = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        set_state(dtr, rts);
        COMMTIMEOUTS t{20, 0, 50, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(handle, &t));
    }

    void set_state(DWORD dtr, DWORD rts, BYTE size = 8, BYTE stop = ONESTOPBIT) {
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(handle, &dcb)) << "error " << GetLastError();
        dcb.BaudRate = 9600;
        dcb.ByteSize = size;
        dcb.Parity = NOPARITY;
        dcb.StopBits = stop;
        dcb.fBinary = 1;
        dcb.fDtrControl = dtr;
        dcb.fRtsControl = rts;
        ASSERT_TRUE(SetCommState(handle, &dcb)) << "error " << GetLastError();
    }

    HANDLE handle = INVALID_HANDLE_VALUE;
};

// ---- on the pseudo-terminal itself ------------------------------------------------------

TEST_F(CommLines, APtyHasNoModemLinesButTakesABreak) {
    open();
    DWORD status = 0xdeadbeef;
    ASSERT_TRUE(GetCommModemStatus(handle, &status)) << "error " << GetLastError();
    EXPECT_EQ(status, 0u);  // as a port with nothing attached
    struct Case {
        const char* what;
        DWORD function;
        bool ok;
        DWORD error;
    };
    const Case cases[] = {
        {"SETDTR", SETDTR, false, ERROR_NOT_SUPPORTED},
        {"CLRDTR", CLRDTR, false, ERROR_NOT_SUPPORTED},
        {"SETRTS", SETRTS, false, ERROR_NOT_SUPPORTED},
        {"CLRRTS", CLRRTS, false, ERROR_NOT_SUPPORTED},
        {"SETBREAK", SETBREAK, true, 0},
        {"CLRBREAK", CLRBREAK, true, 0},
        {"SETXOFF", 1, false, ERROR_NOT_SUPPORTED},
        {"SETXON", 2, false, ERROR_NOT_SUPPORTED},
        {"RESETDEV", 7, false, ERROR_NOT_SUPPORTED},
        {"no such function", 0, false, ERROR_INVALID_PARAMETER},
        {"no such function", 10, false, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(EscapeCommFunction(handle, c.function) != FALSE, c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // The session goes on: the line still carries bytes both ways.
    Overlapped o;
    DWORD n = 0;
    if (!WriteFile(handle, "ok", 2, &n, &o.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(GetOverlappedResult(handle, &o.ov, &n, TRUE));
    }
    char seen[2];
    ASSERT_EQ(os_peer::master_read(pty, seen, 2, 1000), 2u);
    EXPECT_EQ(std::memcmp(seen, "ok", 2), 0);
    DWORD errors = 99;
    COMSTAT stat;
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(errors, 0u);  // a pty counts no errors
}

// With handshaking on a line, the driver owns it: Windows refuses the change
// before it reaches the device.
TEST_F(CommLines, ALineUnderHandshakingIsRefused) {
    struct Case {
        const char* what;
        DWORD dtr;
        DWORD rts;
        DWORD function;
        DWORD error;
    };
    const Case cases[] = {
        {"DTR handshake, SETDTR", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, SETDTR, ERROR_INVALID_PARAMETER},
        {"DTR handshake, CLRDTR", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, CLRDTR, ERROR_INVALID_PARAMETER},
        {"DTR handshake, RTS free", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, CLRRTS, ERROR_NOT_SUPPORTED},
        {"RTS handshake, SETRTS", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, SETRTS, ERROR_INVALID_PARAMETER},
        {"RTS toggle, CLRRTS", DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, CLRRTS, ERROR_INVALID_PARAMETER},
        {"RTS handshake, DTR free", DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE, SETDTR, ERROR_NOT_SUPPORTED},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_state(c.dtr, c.rts);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(EscapeCommFunction(handle, c.function));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// GetCommState reports the control modes SetCommState was given, not the
// lines: a caller that lowered DTR keeps it low only through a DCB of its own.
TEST_F(CommLines, GetCommStateReportsTheControlModesSet) {
    open(false, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE);
    DCB dcb;
    ASSERT_TRUE(GetCommState(handle, &dcb));
    EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_DISABLE);
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
    EscapeCommFunction(handle, SETDTR);  // refused on a pty; on a UART the line rises
    EscapeCommFunction(handle, CLRRTS);
    ASSERT_TRUE(GetCommState(handle, &dcb));
    EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_DISABLE);
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
    set_state(DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE);
    ASSERT_TRUE(GetCommState(handle, &dcb));
    EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_DISABLE);
}

// ---- on a played device with modem lines ------------------------------------------------

// Line errors: CE_* from ClearCommError once each, counted from the open.
TEST_F(CommLines, LineErrors) {
    open(true);
    DWORD errors = 99;
    COMSTAT stat;
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    play([](LineSample& s) { s.frame += 1, s.overrun += 2; });
    play([](LineSample& s) { s.brk += 1; });
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(errors, CE_FRAME | CE_OVERRUN | CE_BREAK);
    ASSERT_TRUE(ClearCommError(handle, &errors, nullptr));
    EXPECT_EQ(errors, 0u);  // cleared by the call before
}

}  // namespace
