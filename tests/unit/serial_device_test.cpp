// Serial devices on a pseudo-terminal: the slave is COM7 through a symbolic
// link in a private TTYHUB_PORTS directory, the master plays the far end.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com7_fixture.h"
#include "os_peer.h"
// The kernel's termios flags, for what the slave shows (never with <termios.h>).
#include <asm/termbits.h>

namespace {

using namespace winapi;
using os_peer::Overlapped;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

constexpr COMMTIMEOUTS server_timeouts{20, 0, 50, 0, 0};
constexpr COMMTIMEOUTS no_timeouts{0, 0, 0, 0, 0};
const char* const com7 = "\\\\.\\COM7";

HANDLE open_com(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// How an overlapped operation ended.
struct Outcome {
    bool ok = false;
    DWORD error = 0;  // when !ok
    DWORD bytes = 0;
    long long ms = 0;       // from the start of the operation
    bool finished = false;  // false: still pending when the bound ran out (then cancelled)
};

// An operation that ended within its bound and failed with `error`.
void expect_failed(const Outcome& r, DWORD error) {
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, error);
}

class SerialDevice : public os_peer::Com7OnPty {
protected:
    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        Com7OnPty::TearDown();
    }

    void link(const char* name) { ASSERT_TRUE(os_peer::map_port(ports, name)); }

    // The UUCP lock file of COM7's device: /run/lock/LCK..pts_N.
    std::string lock_path() const { return os_peer::lock_file_of(pty.slave_path); }

    // Opens COM7 with the lock file as it stands: refused as held by
    // another program, or opened (and closed again).
    void expect_open_held(bool held) {
        SetLastError(ERROR_SUCCESS);
        handle = open_com(com7);
        if (held) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        } else {
            EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        }
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

    // Opens COM7 and configures it as the server does: the settings given,
    // binary, no flow control, then the time-outs.
    void open_configured(const COMMTIMEOUTS& timeouts = server_timeouts, DWORD rate = 9600, BYTE size = 8,
                         BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT) {
        handle = open_com(com7);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(handle, &dcb)) << "error " << GetLastError();
        dcb.BaudRate = rate;
        dcb.ByteSize = size;
        dcb.Parity = parity;
        dcb.StopBits = stop;
        dcb.fBinary = 1;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fTXContinueOnXoff = 0;
        dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = 0;
        ASSERT_TRUE(SetCommState(handle, &dcb)) << "error " << GetLastError();
        COMMTIMEOUTS t = timeouts;
        ASSERT_TRUE(SetCommTimeouts(handle, &t));
    }

    // Opens COM7 with no time-outs, so that a read waits for a full buffer,
    // and starts a read of `size` bytes on it that stays pending.
    void open_with_pending_read(Overlapped& o, char* buffer, DWORD size) {
        ASSERT_NO_FATAL_FAILURE(open_configured(no_timeouts));
        DWORD got = 0;
        ASSERT_FALSE(ReadFile(handle, buffer, size, &got, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    // Waits (bounded) on the operation's event, which drives it, then asks
    // GetOverlappedResult. An operation still pending at the bound is
    // cancelled, so that no test can hang.
    Outcome finish(Overlapped& o, Clock::time_point started, DWORD bound_ms = 2000) {
        Outcome r;
        r.finished = WaitForSingleObject(o.ov.hEvent, bound_ms) == WAIT_OBJECT_0;
        r.ms = ms_since(started);
        if (!r.finished) CancelIo(handle);
        r.ok = GetOverlappedResult(handle, &o.ov, &r.bytes, TRUE) != FALSE;
        r.error = r.ok ? 0 : GetLastError();
        return r;
    }

    // An overlapped read of up to `size` bytes, start to end.
    Outcome read(Overlapped& o, char* buffer, DWORD size, DWORD bound_ms = 2000) {
        auto t0 = Clock::now();
        DWORD got = 0;
        if (ReadFile(handle, buffer, size, &got, &o.ov)) {
            Outcome r;
            r.ok = r.finished = true;
            r.bytes = got;
            r.ms = ms_since(t0);
            return r;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            Outcome r;
            r.finished = true;
            r.error = GetLastError();
            r.ms = ms_since(t0);
            return r;
        }
        return finish(o, t0, bound_ms);
    }

    const std::string& dir = ports.dir;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

std::vector<char> pattern(std::size_t n) {
    // Every byte value, CR and LF among them: raw mode passes them unchanged.
    std::vector<char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 13) & 0xff);
    return bytes;
}

TEST_F(SerialDevice, OpenConfigureAndReadBackState) {
    open_configured(server_timeouts, 19200, 8, NOPARITY, TWOSTOPBITS);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    ASSERT_TRUE(GetCommState(handle, &dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.ByteSize, 8);  // a pty forces CS8 whatever was asked
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
}

TEST_F(SerialDevice, SlaveTermiosAfterSetCommState) {
    struct Case {
        DWORD rate;
        BYTE size;
        BYTE parity;
        BYTE stop;
        bool cstopb;
        bool parodd;
        bool cmspar;
    };
    // A pty clears PARENB and forces CS8: only what it keeps is checked.
    const Case cases[] = {
        {9600, 8, NOPARITY, ONESTOPBIT, false, false, false},
        {19200, 7, ODDPARITY, ONESTOPBIT, false, true, false},
        {4800, 7, EVENPARITY, TWOSTOPBITS, true, false, false},
        {2400, 8, MARKPARITY, TWOSTOPBITS, true, true, true},
        {1200, 6, SPACEPARITY, ONESTOPBIT, false, false, true},
        {300, 5, NOPARITY, ONE5STOPBITS, true, false, false},
        {115200, 8, NOPARITY, ONESTOPBIT, false, false, false},
        {12345, 8, ODDPARITY, ONESTOPBIT, false, true, false},  // a rate no B-constant names
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.size) + "/" + std::to_string(c.parity) + "/" +
                     std::to_string(c.stop));
        open_configured(server_timeouts, c.rate, c.size, c.parity, c.stop);
        os_peer::SlaveTermios t;
        ASSERT_TRUE(os_peer::slave_termios(pty, t));
        EXPECT_EQ(t.ospeed, c.rate);
        EXPECT_EQ(t.ispeed, c.rate);
        EXPECT_EQ((t.cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((t.cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ((t.cflag & CMSPAR) != 0, c.cmspar);
        EXPECT_EQ(t.cflag & CRTSCTS, 0u);
        EXPECT_NE(t.cflag & CREAD, 0u);
        EXPECT_NE(t.cflag & CLOCAL, 0u);
        EXPECT_EQ(t.iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.oflag & OPOST, 0u);
        EXPECT_EQ(t.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

TEST_F(SerialDevice, RefusedSettingLeavesTheDeviceUnchanged) {
    open_configured(server_timeouts, 4800, 8, ODDPARITY, TWOSTOPBITS);
    os_peer::SlaveTermios before;
    ASSERT_TRUE(os_peer::slave_termios(pty, before));
    DCB dcb;
    ASSERT_TRUE(GetCommState(handle, &dcb));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.StopBits = ONE5STOPBITS;  // 1.5 stop bits need 5 data bits
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetCommState(handle, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    os_peer::SlaveTermios after;
    ASSERT_TRUE(os_peer::slave_termios(pty, after));
    EXPECT_EQ(after.cflag, before.cflag);
    EXPECT_EQ(after.ospeed, 4800u);
}

TEST_F(SerialDevice, SilentReadCompletesAtTheTotalTimeout) {
    open_configured();
    Overlapped o;
    char buffer[1024];
    auto t0 = Clock::now();
    DWORD got = 99;
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD transferred = 99;
    // GetOverlappedResult alone drives the read to its end.
    EXPECT_TRUE(GetOverlappedResult(handle, &o.ov, &transferred, TRUE)) << "error " << GetLastError();
    long long took = ms_since(t0);
    EXPECT_EQ(transferred, 0u);
    EXPECT_GE(took, 40);
    EXPECT_LE(took, 200);
}

TEST_F(SerialDevice, BurstComesBackInOneRead) {
    open_configured();
    const std::vector<char> burst = pattern(300);
    Overlapped o;
    char buffer[1024];
    auto t0 = Clock::now();
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(os_peer::master_write(pty, burst.data(), burst.size()));
    Outcome r = finish(o, t0);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(r.ok) << "error " << r.error;
    ASSERT_EQ(r.bytes, burst.size());
    EXPECT_EQ(std::memcmp(buffer, burst.data(), burst.size()), 0);
    EXPECT_LE(r.ms, 200);
}

TEST_F(SerialDevice, SteadyTrickleEndsAtTheTotalTimeout) {
    // A byte every 10 ms never leaves a 20 ms gap: the 50 ms total ends the read.
    open_configured();
    std::thread trickle([this] {
        for (int i = 0; i < 25; ++i) {
            char c = static_cast<char>('a' + i);
            os_peer::master_write(pty, &c, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Overlapped o;
    char buffer[1024];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Outcome r = read(o, buffer, sizeof buffer);
    trickle.join();
    ASSERT_TRUE(r.ok) << "error " << r.error;
    EXPECT_GE(r.bytes, 1u);
    EXPECT_LT(r.bytes, 25u);
    EXPECT_GE(r.ms, 40);
    EXPECT_LT(r.ms, 200);
}

TEST_F(SerialDevice, LineRateTrickleArrivesWholeAndInOrderAcrossReads) {
    // 16 bytes a millisecond, as a UART's FIFO hands them over: the reads that
    // look at the line now and then instead of at every piece lose nothing,
    // and each ends at the 50 ms total with what came until then.
    open_configured();
    const std::vector<char> bytes = pattern(16 * 150);
    std::thread trickle([this, &bytes] {
        for (std::size_t i = 0; i < bytes.size(); i += 16) {
            os_peer::master_write(pty, bytes.data() + i, 16);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<char> got;
    int reads = 0;
    while (got.size() < bytes.size() && reads < 100) {
        Overlapped o;
        char buffer[1024];
        Outcome r = read(o, buffer, sizeof buffer);
        ASSERT_TRUE(r.ok) << "error " << r.error;
        got.insert(got.end(), buffer, buffer + r.bytes);
        ++reads;
        if (reads == 1) {
            EXPECT_GE(r.ms, 40);
            EXPECT_LT(r.ms, 200);
        }
    }
    trickle.join();
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

// Bytes the far end sent before the read: a read they fill completes at
// once, well before any time-out, and the rest comes with the next read; a
// burst that does not fill it ends at the interval after its last byte (the
// long total time-out cannot).
TEST_F(SerialDevice, ReadOfBytesSentBeforeItEndsByItsTimeouts) {
    struct Case {
        const char* what;
        COMMTIMEOUTS timeouts;
        std::size_t sent;
        DWORD expect_bytes;
        long long min_ms;
        long long below_ms;
    };
    const Case cases[] = {
        {"a burst ends at the interval after its last byte", {20, 0, 1500, 0, 0}, 64, 64, 15, 500},
        {"a full buffer completes at once", server_timeouts, 1500, 1024, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_configured(c.timeouts);
        const std::vector<char> bytes = pattern(c.sent);
        ASSERT_TRUE(os_peer::master_write(pty, bytes.data(), bytes.size()));
        ASSERT_TRUE(os_peer::wait_slave_queued(pty, static_cast<int>(c.sent), 1000));
        Overlapped o;
        char buffer[1024];
        Outcome r = read(o, buffer, sizeof buffer);
        ASSERT_TRUE(r.ok) << "error " << r.error;
        EXPECT_EQ(r.bytes, c.expect_bytes);
        EXPECT_GE(r.ms, c.min_ms);
        EXPECT_LT(r.ms, c.below_ms);
        EXPECT_EQ(std::memcmp(buffer, bytes.data(), r.bytes), 0);
        if (c.sent > c.expect_bytes) {
            // The rest comes with the next read.
            r = read(o, buffer, sizeof buffer);
            ASSERT_TRUE(r.ok) << "error " << r.error;
            EXPECT_EQ(r.bytes, c.sent - c.expect_bytes);
            EXPECT_EQ(std::memcmp(buffer, bytes.data() + c.expect_bytes, r.bytes), 0);
        }
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

// The device is read a wake-up's worth at a time into a receive queue of
// the layer's own, as a Windows driver keeps one. `queue` bytes are written
// and a first read of `first` takes its share, leaving the rest queued (the
// kernel's side then holds none); the next read's time-outs keep their
// Windows meaning measured from that queue: a queue that fills the read
// completes it at once; bytes found queued count as arriving at the read's
// start, so the interval runs from there; bytes that arrive later restart it.
struct QueuedReadCase {
    const char* what;
    COMMTIMEOUTS timeouts;
    std::size_t queue;
    DWORD first;
    std::size_t later;  // bytes the far end sends after the read has started
    int later_ms;       // when
    DWORD expect_bytes;
    long long min_ms;
    long long max_ms;
};

TEST_F(SerialDevice, ReadTimeoutsCountFromTheReceiveQueue) {
    const QueuedReadCase cases[] = {
        {"the queue fills the read", server_timeouts, 3000, 1000, 0, 0, 1024, 0, 15},
        {"fewer queued: the interval from the read's start", {20, 0, 1500, 0, 0}, 1500, 1024, 0, 0, 476, 15, 300},
        {"queued, then more: the interval from the last arrival",
         {20, 0, 1500, 0, 0},
         1500,
         1024,
         100,
         15,
         576,
         30,
         400},
    };
    for (const QueuedReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        open_configured(c.timeouts);
        const std::vector<char> bytes = pattern(c.queue + c.later);
        ASSERT_TRUE(os_peer::master_write(pty, bytes.data(), c.queue));
        ASSERT_TRUE(os_peer::wait_slave_queued(pty, static_cast<int>(c.queue), 1000));
        Overlapped o;
        std::vector<char> buffer(1024);
        Outcome r = read(o, buffer.data(), c.first);
        ASSERT_TRUE(r.ok) << "error " << r.error;
        ASSERT_EQ(r.bytes, c.first);
        // Everything left is in the layer's queue, none of it in the kernel's.
        EXPECT_EQ(os_peer::slave_queued(pty), 0);
        COMSTAT status;
        DWORD errors = 0;
        ASSERT_TRUE(ClearCommError(handle, &errors, &status));
        EXPECT_EQ(status.cbInQue, c.queue - c.first);

        std::thread later;
        if (c.later > 0)
            later = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.later_ms));
                os_peer::master_write(pty, bytes.data() + c.queue, c.later);
            });
        r = read(o, buffer.data(), 1024);
        if (later.joinable()) later.join();
        ASSERT_TRUE(r.ok) << "error " << r.error;
        EXPECT_EQ(r.bytes, c.expect_bytes);
        EXPECT_GE(r.ms, c.min_ms);
        EXPECT_LE(r.ms, c.max_ms);
        EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + c.first, r.bytes), 0) << "bytes out of order";
        EXPECT_EQ(os_peer::slave_queued(pty), 0);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

TEST_F(SerialDevice, QueuedBytesAreCountedAndPurged) {
    open_configured();
    const std::vector<char> bytes = pattern(2000);
    ASSERT_TRUE(os_peer::master_write(pty, bytes.data(), 1500));
    ASSERT_TRUE(os_peer::wait_slave_queued(pty, 1500, 1000));
    Overlapped o;
    char buffer[1024];
    Outcome r = read(o, buffer, 1000);
    ASSERT_TRUE(r.ok) << "error " << r.error;
    ASSERT_EQ(r.bytes, 1000u);
    // The queue's 500 and the driver's 100.
    ASSERT_TRUE(os_peer::master_write(pty, bytes.data() + 1500, 100));
    ASSERT_TRUE(os_peer::wait_slave_queued(pty, 100, 1000));
    COMSTAT status;
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(handle, &errors, &status));
    EXPECT_EQ(status.cbInQue, 600u);
    ASSERT_TRUE(PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR));
    ASSERT_TRUE(ClearCommError(handle, &errors, &status));
    EXPECT_EQ(status.cbInQue, 0u);
    // Only what comes after the purge is read.
    ASSERT_TRUE(os_peer::master_write(pty, bytes.data() + 1600, 400));
    ASSERT_TRUE(os_peer::wait_slave_queued(pty, 400, 1000));
    r = read(o, buffer, sizeof buffer);
    ASSERT_TRUE(r.ok) << "error " << r.error;
    ASSERT_EQ(r.bytes, 400u);
    EXPECT_EQ(std::memcmp(buffer, bytes.data() + 1600, 400), 0);
}

// CancelIoEx cancels the operation it names, from any thread, and says so
// when there is none such.
TEST_F(SerialDevice, CancelIoExCancelsTheNamedOperationFromAnyThread) {
    Overlapped reading;
    Overlapped other;
    char buffer[64];
    ASSERT_NO_FATAL_FAILURE(open_with_pending_read(reading, buffer, sizeof buffer));
    EXPECT_FALSE(CancelIoEx(handle, &other.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    BOOL cancelled = FALSE;
    std::thread([&] { cancelled = CancelIoEx(handle, &reading.ov); }).join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(WaitForSingleObject(reading.ov.hEvent, 0), WAIT_OBJECT_0);
    DWORD got = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, &reading.ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(handle, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(SerialDevice, CancelIoAbortsAPendingRead) {
    Overlapped o;
    char buffer[16];
    ASSERT_NO_FATAL_FAILURE(open_with_pending_read(o, buffer, sizeof buffer));
    ASSERT_TRUE(CancelIo(handle));
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_OBJECT_0);  // completion is signalled
    DWORD transferred = 99;
    EXPECT_FALSE(GetOverlappedResult(handle, &o.ov, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(transferred, 0u);
}

// As on Windows, CancelIo cancels only what the calling thread started: one
// pump cancelling its read must leave the other pump's write alone.
TEST_F(SerialDevice, CancelIoCancelsOnlyTheCallersOperations) {
    Overlapped o;
    char buffer[16];
    ASSERT_NO_FATAL_FAILURE(open_with_pending_read(o, buffer, sizeof buffer));
    std::thread other([this] { CancelIo(handle); });
    other.join();
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 150), WAIT_TIMEOUT) << "another thread's CancelIo cancelled this read";
    ASSERT_TRUE(CancelIo(handle));
    expect_failed(finish(o, Clock::now(), 1000), ERROR_OPERATION_ABORTED);
}

TEST_F(SerialDevice, WaitForMultipleObjectsDrivesTheRead) {
    open_configured();
    Overlapped o;
    HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE waits[2] = {o.ov.hEvent, other};
    char buffer[1024];
    const char bytes[] = "hello\r\n";

    // Silent line: the read's event is raised by the wait itself at 50 ms.
    auto t0 = Clock::now();
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 2000), WAIT_OBJECT_0);
    long long took = ms_since(t0);
    EXPECT_GE(took, 40);
    EXPECT_LE(took, 200);
    DWORD transferred = 99;
    EXPECT_TRUE(GetOverlappedResult(handle, &o.ov, &transferred, FALSE));  // already complete: no wait
    EXPECT_EQ(transferred, 0u);

    // With bytes: the wait completes the read and fills the record.
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(os_peer::master_write(pty, bytes, 7));
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(o.ov.Internal, ERROR_SUCCESS);
    EXPECT_EQ(o.ov.InternalHigh, 7u);
    EXPECT_TRUE(GetOverlappedResult(handle, &o.ov, &transferred, FALSE));
    EXPECT_EQ(transferred, 7u);
    EXPECT_EQ(std::memcmp(buffer, bytes, 7), 0);

    // The other event raised first wins; the read is still pending.
    COMMTIMEOUTS wait_for_full_buffer = no_timeouts;
    ASSERT_TRUE(SetCommTimeouts(handle, &wait_for_full_buffer));
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    SetEvent(other);
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 2000), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(GetOverlappedResult(handle, &o.ov, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    CancelIo(handle);
    CloseHandle(other);
}

// A serial operation that could complete counts at the moment of the wait,
// as on Windows, where it completes when its bytes or its time-out come,
// waiter or not: it wins over a raised event behind it.
TEST_F(SerialDevice, CompletableOperationBeatsARaisedEventBehindIt) {
    open_configured();
    Overlapped o;
    HANDLE behind = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const HANDLE waits[2] = {o.ov.hEvent, behind};
    char buffer[8];
    const char bytes[] = "8 bytes!";
    DWORD got = 0;
    struct Case {
        const char* what;
        bool with_bytes;  // else the silent read's 50 ms run out
    };
    for (const Case c : {Case{"bytes in", true}, Case{"time-out passed", false}}) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        if (c.with_bytes) {
            ASSERT_TRUE(os_peer::master_write(pty, bytes, sizeof buffer));
            ASSERT_TRUE(os_peer::wait_slave_queued(pty, sizeof buffer, 1000));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        }
        EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 0), WAIT_OBJECT_0);
        DWORD transferred = 99;
        EXPECT_TRUE(GetOverlappedResult(handle, &o.ov, &transferred, FALSE));
        EXPECT_EQ(transferred, c.with_bytes ? sizeof buffer : 0u);
    }
    // A read that has neither its bytes nor its time-out yet stays pending:
    // the event behind it wins.
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, &o.ov));
    EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 0), WAIT_OBJECT_0 + 1);
    CancelIo(handle);
    CloseHandle(behind);
}

TEST_F(SerialDevice, PurgeDiscardsWaitingBytes) {
    open_configured();
    const std::vector<char> bytes = pattern(50);
    ASSERT_TRUE(os_peer::master_write(pty, bytes.data(), bytes.size()));
    ASSERT_TRUE(os_peer::wait_slave_queued(pty, 50, 1000));
    ASSERT_TRUE(PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR));
    EXPECT_EQ(os_peer::slave_queued(pty), 0);
    Overlapped o;
    char buffer[1024];
    Outcome r = read(o, buffer, sizeof buffer);
    ASSERT_TRUE(r.ok) << "error " << r.error;
    EXPECT_EQ(r.bytes, 0u);
}

TEST_F(SerialDevice, PurgeAbortsAPendingRead) {
    Overlapped o;
    char buffer[16];
    ASSERT_NO_FATAL_FAILURE(open_with_pending_read(o, buffer, sizeof buffer));
    ASSERT_TRUE(PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR));
    expect_failed(finish(o, Clock::now(), 500), ERROR_OPERATION_ABORTED);
}

TEST_F(SerialDevice, OverlappedWriteArrivesOnTheMaster) {
    open_configured();
    const std::vector<char> bytes = pattern(1024);
    Overlapped o;
    auto t0 = Clock::now();
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &o.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        Outcome r = finish(o, t0);
        ASSERT_TRUE(r.ok) << "error " << r.error;
        written = r.bytes;
    }
    EXPECT_EQ(written, bytes.size());
    std::vector<char> seen(bytes.size());
    ASSERT_EQ(os_peer::master_read(pty, seen.data(), seen.size(), 2000), bytes.size());
    EXPECT_EQ(seen, bytes);  // no output processing: LF stays LF
}

TEST_F(SerialDevice, ReadFailsAfterTheMasterCloses) {
    open_configured();
    os_peer::close_master(pty);
    Overlapped o;
    char buffer[64];
    Outcome r = read(o, buffer, sizeof buffer);
    expect_failed(r, ERROR_IO_DEVICE);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_LT(r.ms, 200);
    // And again: a device that has gone stays gone.
    r = read(o, buffer, sizeof buffer);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_IO_DEVICE);
}

TEST_F(SerialDevice, PendingReadFailsWhenTheMasterCloses) {
    Overlapped o;
    char buffer[64];
    // Without time-outs, only the hang-up can end this read.
    ASSERT_NO_FATAL_FAILURE(open_with_pending_read(o, buffer, sizeof buffer));
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        os_peer::close_master(pty);
    });
    Outcome r = finish(o, Clock::now(), 2000);
    closer.join();
    expect_failed(r, ERROR_IO_DEVICE);
}

TEST_F(SerialDevice, SecondOpenIsRefusedUntilTheFirstCloses) {
    handle = open_com(com7);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(open_com(com7), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Another name for the same device is the same device.
    link("com8");
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(open_com("\\\\.\\COM8"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    ASSERT_TRUE(CloseHandle(handle));
    handle = open_com(com7);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
}

TEST_F(SerialDevice, OpenAndCloseManyTimes) {
    for (int i = 0; i < 20; ++i) {
        open_configured();
        ASSERT_TRUE(CloseHandle(handle));
        handle = INVALID_HANDLE_VALUE;
    }
}

// UUCP lock files as other programs write them, naming a live process (PID
// 1) or one that has ended: text in its usual forms, a binary int, garbage,
// and a lock file that cannot be read.
TEST_F(SerialDevice, UucpLockFiles) {
    const std::string lock = lock_path();
    if (FILE* probe = std::fopen(lock.c_str(), "wx")) {
        std::fclose(probe);
        std::remove(lock.c_str());
    } else {
        GTEST_SKIP() << "cannot make " << lock;
    }
    const long dead = os_peer::dead_pid();
    ASSERT_GT(dead, 0);
    auto text = [](const char* format, long pid) {
        char b[32];
        return std::string(b, static_cast<std::size_t>(std::snprintf(b, sizeof b, format, pid)));
    };
    auto binary = [](long pid) {
        std::int32_t v = static_cast<std::int32_t>(pid);
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    };
    struct Case {
        std::string what;
        std::string contents;
        bool held;
    };
    const Case cases[] = {
        {"ASCII 10 wide, live", text("%10ld\n", 1), true},
        {"ASCII 10 wide, dead", text("%10ld\n", dead), false},
        {"ASCII short with newline, live", text("%ld\n", 1), true},
        {"ASCII short with newline, dead", text("%ld\n", dead), false},
        {"ASCII 4 bytes, live (not the int 0x0a202031)", "  1\n", true},
        {"ASCII without newline, live", text("%ld", 1), true},
        {"binary int, live", binary(1), true},
        {"binary int, dead (stale)", binary(dead), false},
        {"garbage", "hello, world\n", false},
        {"empty", "", false},
    };
    struct Cleanup {
        const std::string& path;
        ~Cleanup() { std::remove(path.c_str()); }
    } cleanup{lock};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = std::fopen(lock.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(c.contents.data(), 1, c.contents.size(), f), c.contents.size());
        std::fclose(f);
        expect_open_held(c.held);
    }
    // A lock file that cannot be read (here a directory) leaves the owner unknown: held.
    std::remove(lock.c_str());
    ASSERT_TRUE(os_peer::make_dir(lock));
    handle = open_com(com7);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    rmdir(lock.c_str());
}

// A lock file that is no regular file cannot name its owner, and reading it
// could block (a FIFO waits for a writer) or touch a device: each holds the
// port, and the open answers at once. A huge lock file is read only as far as
// a PID goes.
TEST_F(SerialDevice, UucpLockFilesThatAreNoPlainFile) {
    const std::string lock = lock_path();
    const std::string aside = lock + ".target";
    if (!os_peer::make_dir(lock)) GTEST_SKIP() << "cannot make " << lock;
    os_peer::remove_entry(lock);
    struct Cleanup {
        const std::string& lock;
        const std::string& aside;
        ~Cleanup() {
            os_peer::remove_entry(lock);
            os_peer::remove_entry(aside);
        }
    } cleanup{lock, aside};
    const long long huge = 1LL << 40;
    struct Case {
        const char* what;
        std::function<bool()> make;
        bool held;
    };
    const Case cases[] = {
        {"a FIFO", [&] { return os_peer::make_fifo(lock); }, true},
        {"a symlink to a FIFO", [&] { return os_peer::make_fifo(aside) && os_peer::make_symlink(aside, lock); }, true},
        {"a directory", [&] { return os_peer::make_dir(lock); }, true},
        {"a device node", [&] { return os_peer::make_null_device(lock); }, true},
        {"a symlink to a device node", [&] { return os_peer::make_symlink("/dev/null", lock); }, true},
        {"a huge file naming a live process", [&] { return os_peer::make_sparse_file(lock, "        1\n", huge); },
         true},
        {"a huge file of zeros", [&] { return os_peer::make_sparse_file(lock, "", huge); }, false},
        {"a symlink to a lock file naming a live process",
         [&] { return os_peer::make_sparse_file(aside, "1\n", 2) && os_peer::make_symlink(aside, lock); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        os_peer::remove_entry(lock);
        os_peer::remove_entry(aside);
        ASSERT_TRUE(c.make());
        const auto t0 = Clock::now();
        expect_open_held(c.held);
        EXPECT_LT(ms_since(t0), 500);
    }
}

TEST_F(SerialDevice, NamesThatOpenNothing) {
    const char* const names[] = {
        "\\\\.\\COM9",  // no com9 in the directory
        "\\\\.\\COM0", "\\\\.\\COM", "\\\\.\\COM-1", "\\\\.\\COM7x", "\\\\.\\LPT1", "com7.txt", "",
    };
    for (const char* name : names) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(open_com(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
    }
}

TEST_F(SerialDevice, DosDeviceNameIsThePathOfTheComNumber) {
    char target[256];
    std::memset(target, 'x', sizeof target);
    const std::string path = dir + "/com7";
    ASSERT_EQ(QueryDosDeviceA("COM7", target, sizeof target), path.size() + 2);
    EXPECT_EQ(std::string(target), path);
    EXPECT_EQ(target[path.size() + 1], '\0');  // the list's end
    // Too small for the list: nothing, and the reason.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(QueryDosDeviceA("COM7", target, static_cast<DWORD>(path.size() + 1)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A bare DOS name only, of a COM port whose path leads somewhere.
    for (const char* name : {"\\\\.\\COM7", "COM9", "LPT1", "COM0", ""}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(QueryDosDeviceA(name, target, sizeof target), 0u) << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
    }
}

TEST_F(SerialDevice, PortsAboveNineOpenThroughThePrefix) {
    link("com12");
    HANDLE h = open_com("\\\\.\\COM12");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(SerialDevice, CallsOnHandlesThatAreNoDevice) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Overlapped o;
    char buffer[4];
    DWORD n = 0;
    DCB dcb;
    COMMTIMEOUTS t = server_timeouts;
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &o.ov));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &n, &o.ov));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(GetCommState(h, &dcb));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetCommTimeouts(h, &t));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(PurgeComm(h, PURGE_RXCLEAR));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
}

}  // namespace
