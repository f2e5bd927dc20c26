// Modem lines, breaks and line events of a serial device: EscapeCommFunction,
// GetCommModemStatus, SetCommMask / GetCommMask, the overlapped WaitCommEvent
// and ClearCommError's line errors.
//
// A pseudo-terminal (COM7 here) has no modem lines and keeps no counts of
// line changes or errors: what it shows is checked on it (lines low, DTR and
// RTS refused, breaks taken, waits that stay pending and end as Windows ends
// them). A device with modem lines is played by a stand-in for the layer's
// looks at the device (comm_lines.h): the events, the kept events, the
// masks, the polling and the errors go through the real calls and waits on
// it. What neither can show: that DTR and RTS really move on a UART, and
// that a UART's driver counts what it sees.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "comm_lines.h"
#include "com7_fixture.h"
#include "os_peer.h"

namespace {

using namespace winapi;
using detail::line_errors;
using detail::line_events;
using detail::LineSample;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

constexpr DWORD all_events = EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;

// ---- the events and errors between two looks ---------------------------------------------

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

struct EventCase {
    const char* what;
    LineSample before;
    LineSample after;
    DWORD mask;
    DWORD events;
};

TEST(LineEvents, BetweenTwoLooks) {
    const LineSample base = counts_and_lines(MS_CTS_ON);
    auto with = [&](auto change) {
        LineSample s = base;
        change(s);
        return s;
    };
    const EventCase cases[] = {
        {"nothing moved", base, base, all_events, 0},
        {"CTS dropped", base, with([](LineSample& s) { s.modem = 0, s.cts = 1; }), all_events, EV_CTS},
        {"CTS dropped and came back: the count tells", base, with([](LineSample& s) { s.cts = 2; }), all_events,
         EV_CTS},
        {"DSR", base, with([](LineSample& s) { s.dsr = 1, s.modem |= MS_DSR_ON; }), all_events, EV_DSR},
        {"carrier", base, with([](LineSample& s) { s.dcd = 1, s.modem |= MS_RLSD_ON; }), all_events, EV_RLSD},
        {"a ring ended", base, with([](LineSample& s) { s.rng = 1; }), all_events, EV_RING},
        {"framing error", base, with([](LineSample& s) { s.frame = 3; }), all_events, EV_ERR},
        {"overrun", base, with([](LineSample& s) { s.overrun = 1; }), all_events, EV_ERR},
        {"parity error", base, with([](LineSample& s) { s.parity = 1; }), all_events, EV_ERR},
        {"a buffer overflow is no line error", base, with([](LineSample& s) { s.buf_overrun = 1; }), all_events, 0},
        {"break", base, with([](LineSample& s) { s.brk = 1; }), all_events, EV_BREAK},
        {"several at once", base, with([](LineSample& s) { s.cts = 1, s.dcd = 1, s.parity = 1; }), all_events,
         EV_CTS | EV_RLSD | EV_ERR},
        {"outside the mask", base, with([](LineSample& s) { s.cts = 1, s.dsr = 1; }), EV_DSR, EV_DSR},
        {"empty mask", base, with([](LineSample& s) { s.cts = 1; }), 0, 0},
        // Lines without counts: only a state that differs shows.
        {"lines only: CTS rose", lines_only(0), lines_only(MS_CTS_ON), all_events, EV_CTS},
        {"lines only: DSR and carrier fell", lines_only(MS_DSR_ON | MS_RLSD_ON), lines_only(0), all_events,
         EV_DSR | EV_RLSD},
        {"lines only: a ring ended", lines_only(MS_RING_ON), lines_only(0), all_events, EV_RING},
        {"lines only: a ring began", lines_only(0), lines_only(MS_RING_ON), all_events, 0},
        {"no lines, no counts (a pty)", LineSample{}, LineSample{}, all_events, 0},
        {"counts gone (the device went): lines still compared", base,
         lines_only(0), all_events, EV_CTS},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(line_events(c.before, c.after, c.mask), c.events);
    }
}

TEST(LineEvents, ErrorsBetweenTwoLooks) {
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

// What the stand-in reports, and how often it was asked.
struct PlayedDevice {
    std::mutex lock;
    LineSample now;
    int looks = 0;
};
PlayedDevice played;

LineSample played_look(int, bool lines, bool counts) {
    std::lock_guard<std::mutex> g(played.lock);
    ++played.looks;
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

int looks() {
    std::lock_guard<std::mutex> g(played.lock);
    return played.looks;
}

// An overlapped record with its own manual-reset event.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

// COM7 on a pseudo-terminal; with `play_lines`, looks at its lines come from
// the played device instead.
class CommLines : public os_peer::Com7OnPty {
protected:
    void SetUp() override {
        Com7OnPty::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
    }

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

    // Starts an overlapped wait that cannot complete at once.
    void start_pending(Overlapped& o, DWORD& mask) {
        mask = 0xdeadbeef;
        SetLastError(ERROR_SUCCESS);
        ASSERT_FALSE(WaitCommEvent(handle, &mask, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(mask, 0xdeadbeefu);
    }

    // The result of a wait that has ended (bounded: one still pending is cancelled).
    struct Ended {
        bool signalled = false;
        bool ok = false;
        DWORD error = 0;
        DWORD transferred = 99;
    };
    Ended end(Overlapped& o, DWORD bound_ms = 1000) {
        Ended r;
        r.signalled = WaitForSingleObject(o.ov.hEvent, bound_ms) == WAIT_OBJECT_0;
        if (!r.signalled) CancelIo(handle);
        r.ok = GetOverlappedResult(handle, &o.ov, &r.transferred, TRUE) != FALSE;
        r.error = r.ok ? 0 : GetLastError();
        return r;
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
        {"SETDTR", SETDTR, false, ERROR_NOT_SUPPORTED},   {"CLRDTR", CLRDTR, false, ERROR_NOT_SUPPORTED},
        {"SETRTS", SETRTS, false, ERROR_NOT_SUPPORTED},   {"CLRRTS", CLRRTS, false, ERROR_NOT_SUPPORTED},
        {"SETBREAK", SETBREAK, true, 0},                  {"CLRBREAK", CLRBREAK, true, 0},
        {"SETXOFF", 1, false, ERROR_NOT_SUPPORTED},       {"SETXON", 2, false, ERROR_NOT_SUPPORTED},
        {"RESETDEV", 7, false, ERROR_NOT_SUPPORTED},      {"no such function", 0, false, ERROR_INVALID_PARAMETER},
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

TEST_F(CommLines, MasksTakenAndRefused) {
    open();
    DWORD mask = 99;
    ASSERT_TRUE(GetCommMask(handle, &mask));
    EXPECT_EQ(mask, 0u);  // nothing watched after the open
    ASSERT_TRUE(SetCommMask(handle, all_events));
    ASSERT_TRUE(GetCommMask(handle, &mask));
    EXPECT_EQ(mask, all_events);
    struct Case {
        const char* what;
        DWORD mask;
        DWORD error;
    };
    const Case cases[] = {
        {"EV_RXCHAR: a Windows event not watched here", 0x0001, ERROR_NOT_SUPPORTED},
        {"EV_TXEMPTY", EV_CTS | 0x0004, ERROR_NOT_SUPPORTED},
        {"EV_EVENT2", 0x1000, ERROR_NOT_SUPPORTED},
        {"no Windows event", 0x2000, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetCommMask(handle, c.mask));
        EXPECT_EQ(GetLastError(), c.error);
        ASSERT_TRUE(GetCommMask(handle, &mask));
        EXPECT_EQ(mask, all_events);  // unchanged
    }
    ASSERT_TRUE(SetCommMask(handle, 0));
    ASSERT_TRUE(GetCommMask(handle, &mask));
    EXPECT_EQ(mask, 0u);
}

TEST_F(CommLines, WaitsThatAreRefused) {
    open();
    Overlapped o;
    DWORD mask = 0;
    struct Case {
        const char* what;
        DWORD set_mask;
        LPOVERLAPPED overlapped;
        LPDWORD result;
    };
    const Case cases[] = {
        {"empty mask", 0, &o.ov, &mask},
        {"no overlapped record", EV_CTS, nullptr, &mask},
        {"nowhere to put the mask", EV_CTS, &o.ov, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetCommMask(handle, c.set_mask));
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(WaitCommEvent(handle, c.result, c.overlapped));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // One wait at a time.
    ASSERT_TRUE(SetCommMask(handle, all_events));
    start_pending(o, mask);
    Overlapped second;
    DWORD second_mask = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(WaitCommEvent(handle, &second_mask, &second.ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_TIMEOUT);  // the first is still pending
    CancelIo(handle);
}

// On a pty nothing ever happens on the lines: a wait stays pending, costs no
// looks at the device, and ends only as Windows ends it: a SetCommMask
// (success, mask 0), CancelIo by its own thread, or the close.
TEST_F(CommLines, AWaitOnAPtyStaysPendingUntilEnded) {
    open();
    ASSERT_TRUE(SetCommMask(handle, all_events));
    Overlapped o;
    DWORD mask = 0;
    start_pending(o, mask);
    const auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 150), WAIT_TIMEOUT);
    EXPECT_GE(ms_since(t0), 140);
    DWORD transferred = 99;
    EXPECT_FALSE(GetOverlappedResult(handle, &o.ov, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // SetCommMask from another thread wakes a thread blocked on the wait.
    std::thread other([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetCommMask(handle, EV_CTS);
    });
    Ended r = end(o, 2000);
    other.join();
    EXPECT_TRUE(r.signalled);
    EXPECT_TRUE(r.ok) << "error " << r.error;
    EXPECT_EQ(r.transferred, sizeof(DWORD));
    EXPECT_EQ(mask, 0u);

    // CancelIo: only the thread that started the wait cancels it.
    start_pending(o, mask);
    std::thread stranger([this] { CancelIo(handle); });
    stranger.join();
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 50), WAIT_TIMEOUT);
    ASSERT_TRUE(CancelIo(handle));
    r = end(o, 0);
    EXPECT_TRUE(r.signalled);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(mask, 0xdeadbeefu);  // a cancelled wait hands over no mask

    // The close ends it too, and signals its event.
    start_pending(o, mask);
    ASSERT_TRUE(CloseHandle(handle));
    handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(o.ov.Internal, ERROR_OPERATION_ABORTED);
}

// The relay waits on a read and on a line wait in one wait: a read goes on
// completing by its time-outs and bytes, the line wait stays pending beside
// it, and a record that served a wait serves a read next.
TEST_F(CommLines, AWaitBesideAReadInOneWait) {
    open();
    ASSERT_TRUE(SetCommMask(handle, all_events));
    Overlapped line, read;
    DWORD mask = 0;
    start_pending(line, mask);
    const HANDLE waits[2] = {line.ov.hEvent, read.ov.hEvent};
    char buffer[64];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        DWORD got = 0;
        ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &read.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        if (round == 1) {
            ASSERT_TRUE(os_peer::master_write(pty, "abc", 3));
        }
        EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 2000), WAIT_OBJECT_0 + 1);
        ASSERT_TRUE(GetOverlappedResult(handle, &read.ov, &got, FALSE)) << "error " << GetLastError();
        EXPECT_EQ(got, round == 1 ? 3u : 0u);
    }
    EXPECT_EQ(WaitForSingleObject(line.ov.hEvent, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetCommMask(handle, all_events));
    Ended r = end(line, 0);
    EXPECT_TRUE(r.ok);

    // The same record, now for a read: GetOverlappedResult gives the read's result.
    DWORD got = 0;
    ASSERT_TRUE(os_peer::master_write(pty, "xy", 2));
    ASSERT_TRUE(os_peer::wait_slave_queued(pty, 2, 1000));
    if (!ReadFile(handle, buffer, sizeof buffer, &got, &line.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(GetOverlappedResult(handle, &line.ov, &got, TRUE)) << "error " << GetLastError();
    }
    EXPECT_EQ(got, 2u);
}

// ---- on a played device with modem lines ------------------------------------------------

// A change of a watched line completes the pending wait through the waits
// that drive it; one outside the mask does not.
TEST_F(CommLines, ALineChangeCompletesTheWait) {
    open(true);
    ASSERT_TRUE(SetCommMask(handle, EV_CTS | EV_RLSD));
    Overlapped o;
    DWORD mask = 0;
    start_pending(o, mask);
    play([](LineSample& s) { s.dsr += 1, s.modem &= ~MS_DSR_ON; });
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 100), WAIT_TIMEOUT);
    play([](LineSample& s) { s.cts += 1, s.modem &= ~MS_CTS_ON; });
    const auto t0 = Clock::now();
    Ended r = end(o);
    EXPECT_TRUE(r.signalled);
    EXPECT_LT(ms_since(t0), 1000);
    ASSERT_TRUE(r.ok) << "error " << r.error;
    EXPECT_EQ(r.transferred, sizeof(DWORD));
    EXPECT_EQ(mask, EV_CTS);
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(handle, &status));  // the pty's own lines: low
    EXPECT_EQ(status, 0u);
}

// Events of the mask that come while no wait is pending are kept: the next
// wait completes at once with all of them, its event set. A SetCommMask keeps
// those the new mask has.
TEST_F(CommLines, EventsBetweenWaitsAreKept) {
    open(true);
    ASSERT_TRUE(SetCommMask(handle, EV_CTS | EV_DSR | EV_RING));
    Overlapped o;
    DWORD mask = 0;
    start_pending(o, mask);
    ASSERT_TRUE(SetCommMask(handle, EV_CTS | EV_DSR | EV_RING));  // ends it with 0
    ASSERT_TRUE(end(o, 0).ok);

    play([](LineSample& s) { s.cts += 1, s.rng += 1; });
    mask = 0;
    EXPECT_TRUE(WaitCommEvent(handle, &mask, &o.ov));
    EXPECT_EQ(mask, EV_CTS | EV_RING);
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_OBJECT_0);
    DWORD transferred = 0;
    EXPECT_TRUE(GetOverlappedResult(handle, &o.ov, &transferred, FALSE));
    EXPECT_EQ(transferred, sizeof(DWORD));

    // Kept across a new mask as far as it has them.
    play([](LineSample& s) { s.cts += 1, s.dsr += 1; });
    ASSERT_TRUE(SetCommMask(handle, EV_DSR | EV_ERR));
    mask = 0;
    EXPECT_TRUE(WaitCommEvent(handle, &mask, &o.ov));
    EXPECT_EQ(mask, EV_DSR);
    // Handed over once: the next wait waits.
    start_pending(o, mask);
    CancelIo(handle);
    end(o, 0);
}

// Line errors: EV_ERR for a wait, and CE_* from ClearCommError once each,
// counted from the open.
TEST_F(CommLines, LineErrors) {
    open(true);
    DWORD errors = 99;
    COMSTAT stat;
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    ASSERT_TRUE(SetCommMask(handle, EV_ERR | EV_BREAK));
    Overlapped o;
    DWORD mask = 0;
    start_pending(o, mask);
    play([](LineSample& s) { s.frame += 1, s.overrun += 2; });
    Ended r = end(o);
    ASSERT_TRUE(r.ok) << "error " << r.error;
    EXPECT_EQ(mask, EV_ERR);
    play([](LineSample& s) { s.brk += 1; });
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(errors, CE_FRAME | CE_OVERRUN | CE_BREAK);
    ASSERT_TRUE(ClearCommError(handle, &errors, nullptr));
    EXPECT_EQ(errors, 0u);  // cleared by the call before
}

// A pending wait looks at a device with lines every few milliseconds, and
// only then; a device without lines it never looks at.
TEST_F(CommLines, APendingWaitPollsOnlyADeviceWithLines) {
    open(true);
    ASSERT_TRUE(SetCommMask(handle, all_events));
    Overlapped o;
    DWORD mask = 0;
    start_pending(o, mask);
    const int before = looks();
    const auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 200), WAIT_TIMEOUT);
    const long long took = ms_since(t0);
    const int seen = looks() - before;
    EXPECT_GE(seen, 2);
    EXPECT_LE(seen, took / detail::line_poll_ms + 2);
    CancelIo(handle);
    end(o, 0);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;

    // The same played device without lines or counts, as a pty is.
    play([](LineSample& s) { s = LineSample{}; });
    handle = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(handle, all_events));
    start_pending(o, mask);
    const int idle_before = looks();
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 100), WAIT_TIMEOUT);
    EXPECT_EQ(looks(), idle_before);
    CancelIo(handle);
    end(o, 0);
}

}  // namespace
