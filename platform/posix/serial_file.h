// A serial device behind a HANDLE, shared by serial_device.cpp (opening,
// reads and writes), comm_state.cpp (line settings, queues) and
// modem_lines.cpp (modem lines, line errors).
#pragma once

#include "objects.h"
// objects.h first: the system headers below must not see the Windows names.
#include <pthread.h>

#include "comm_lines.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace winapi::detail {

struct SerialFile;

// One overlapped read or write. It is driven by whichever thread waits on
// its event (see objects.h) and completes by the COMMTIMEOUTS rules.
struct SerialOp : EventSource {
    SerialFile* file = nullptr;
    bool reading = true;
    // Each operation has its own lock, so that a read and a write move at
    // the same time; nothing holds both but close, SetCommTimeouts.
    std::mutex lock;
    bool pending = false;  // guarded by lock, like every field below
    OVERLAPPED* overlapped = nullptr;
    Event* event = nullptr;
    char* read_buffer = nullptr;
    const char* write_buffer = nullptr;
    DWORD asked = 0;
    DWORD done = 0;
    std::int64_t started_ms = 0;
    std::int64_t last_byte_ms = 0;
    // A read whose bytes trickle in looks at the device at look_at_ms (-1:
    // at every piece the line delivers); see plan_next_look.
    std::int64_t look_at_ms = -1;
    std::int64_t first_piece_us = 0;
    DWORD first_piece = 0;
    pthread_t owner{};  // the thread that started it: CancelIo cancels only its own

    bool prepare(pollfd& p, std::int64_t& deadline_ms) override;
    void advance(short revents) override;
};

// The receive queue, as a Windows serial driver keeps one (SetupComm's input
// queue): the device is read a wake-up's worth at a time into it, and reads
// take their bytes from it. Guarded by the read operation's lock; `queued`
// mirrors `count` for ClearCommError, which takes no lock of the reader's.
struct ReceiveQueue {
    static constexpr DWORD capacity = 16384;
    std::array<char, capacity> bytes;
    DWORD start = 0;
    DWORD count = 0;
    std::atomic<DWORD> queued{0};
};

struct SerialFile : Object {
    SerialFile() : Object(Kind::file) {}
    bool close_handle() override;
    BOOL cancel_io(OVERLAPPED* overlapped) override;
    int fd = -1;              // changes only in close, under both operations' locks
    COMMTIMEOUTS timeouts{};  // likewise; all zero, as a device nobody has configured: reads wait for a full buffer
    SerialOp read_op;
    SerialOp write_op;
    CommLines lines;  // modem lines and line errors (comm_lines.h)
    ReceiveQueue input;
    std::string uucp_lock;  // the lock file this open made, or empty; set once, released by close
};

// The serial device behind a HANDLE, or nullptr (ERROR_INVALID_HANDLE recorded)
// (serial_file.cpp).
SerialFile* as_file(HANDLE h);

// The modem lines (modem_lines.cpp) for serial_device.cpp and comm_state.cpp.
void watch_lines(SerialFile& f);                        // at open: the line errors count from now
DWORD take_line_errors(SerialFile& f);                  // ClearCommError: the errors since the last call
void note_line_control(SerialFile& f, const DCB& dcb);  // SetCommState
void report_line_control(SerialFile& f, DCB& dcb);      // GetCommState

// Device controls kept apart from the Windows names (comm_state.cpp).
int flush_device(int fd, bool input, bool output);
// Bytes in the driver's receive and transmit queues (TIOCINQ / TIOCOUTQ); -1 on failure.
int queued_bytes(int fd, bool input);

}  // namespace winapi::detail
