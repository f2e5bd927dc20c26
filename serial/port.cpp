// Opening, configuring and closing the serial device.
#include <cstdio>
#include <cstring>

#include "serial/serial.h"

PortSettings port_settings = {1, 9600, 8, NOPARITY, ONESTOPBIT, 1};
PortState port_state = {nullptr, 0, 0, {}};

namespace {

constexpr COMMTIMEOUTS port_timeouts = {
    20,  // ReadIntervalTimeout: a burst ends 20 ms after its last byte
    0,   // ReadTotalTimeoutMultiplier
    50,  // ReadTotalTimeoutConstant: a read on a silent line ends after 50 ms
    0,   // WriteTotalTimeoutMultiplier: writes have no time-out
    0,   // WriteTotalTimeoutConstant
};

// The look of device_answers: a read that returns at once with what the
// device has, or nothing; and how long it may still take (it never should).
constexpr COMMTIMEOUTS look_timeouts = {MAXDWORD, 0, 0, 0, 0};
constexpr DWORD look_limit_ms = 200;

}  // namespace

SerialLine chosen_line() { return {port_settings.speed, port_settings.data, port_settings.parity, port_settings.stop}; }

void set_binary_raised_no_flow(DCB& dcb) {
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
}

namespace {

// A line's settings onto the device: what the driver
// reports, with the speed, the framing and the flags changed. Field by field,
// so that the bit-fields' layout (the compiler's, by byte order) never
// matters; fParity and the reserved bits keep what the driver reported.
int configure_line(HANDLE handle, const SerialLine& line, int* error) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        *error = static_cast<int>(GetLastError());
        return open_failed_get_state;
    }
    dcb.BaudRate = static_cast<DWORD>(line.speed);
    dcb.ByteSize = line.data;
    dcb.Parity = line.parity;
    dcb.StopBits = line.stop;
    set_binary_raised_no_flow(dcb);
    if (!SetCommState(handle, &dcb)) {
        *error = static_cast<int>(GetLastError());
        return open_failed_set_state;
    }
    return 0;
}

// Opens \\.\COM<port> for exclusive overlapped use.
HANDLE create_device(std::int32_t port) {
    // The device namespace prefix opens COM10 and above as well as COM1 to COM9.
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", port);
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// The line and the time-outs of an open onto a device just created.
int configure_device(HANDLE handle, const SerialLine& line, int* error) {
    if (int result = configure_line(handle, line, error); result != 0) return result;
    COMMTIMEOUTS timeouts = port_timeouts;
    if (!SetCommTimeouts(handle, &timeouts)) {
        *error = static_cast<int>(GetLastError());
        return open_failed_timeouts;
    }
    return 0;
}

}  // namespace

int open_port(int* error) {
    const std::int32_t port = port_settings.port;
    HANDLE handle = create_device(port);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = static_cast<int>(GetLastError());
        // A device still held from a failed configuration stays recorded, so
        // that close_port can release it.
        if (!port_holds_device()) port_state.handle = handle;
        return open_failed_create;
    }
    if (port_holds_device()) CloseHandle(port_state.handle);  // never leak a held device
    port_state.handle = handle;
    port_state.port = port;  // the device held, configured or not
    if (int result = configure_device(handle, chosen_line(), error); result != 0) return result;
    port_state.line = chosen_line();
    port_state.is_open = 1;
    return 0;
}

int open_device(std::int32_t port, const SerialLine& line, HANDLE* handle, int* error) {
    *handle = create_device(port);
    if (*handle == INVALID_HANDLE_VALUE) {
        *error = static_cast<int>(GetLastError());
        *handle = nullptr;
        return open_failed_create;
    }
    const int result = configure_device(*handle, line, error);
    if (result != 0) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
    return result;
}

int apply_line_settings(int* error) {
    const SerialLine want = chosen_line();
    if (want == port_state.line) return 0;
    // The read time-outs of the open stay in force: only the line changes.
    if (int result = configure_line(port_state.handle, want, error); result != 0) {
        port_state.is_open = 0;
        return result;
    }
    port_state.line = want;
    return 0;
}

namespace {

// One read that returns at once; true unless it failed.
bool read_answers(HANDLE done) {
    char bytes[64];
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = done;
    DWORD count = 0;
    if (ReadFile(port_state.handle, bytes, sizeof bytes, &count, &overlapped)) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    // A device that holds even this read is cancelled, and counts as there.
    if (WaitForSingleObject(done, look_limit_ms) != WAIT_OBJECT_0) CancelIo(port_state.handle);
    if (GetOverlappedResult(port_state.handle, &overlapped, &count, TRUE)) return true;
    // A read that found nothing (wine's report of it; Windows reports success) or was cancelled.
    const DWORD error = GetLastError();
    return error == ERROR_TIMEOUT || error == ERROR_OPERATION_ABORTED;
}

}  // namespace

bool device_answers(HANDLE done) {
    if (!port_holds_device()) return false;
    COMMTIMEOUTS timeouts = look_timeouts;
    if (!SetCommTimeouts(port_state.handle, &timeouts)) return false;
    const bool answers = read_answers(done);
    // The port's own time-outs again; a device that refuses them is of no
    // use to the relay either.
    timeouts = port_timeouts;
    return SetCommTimeouts(port_state.handle, &timeouts) && answers;
}

bool port_holds_device() { return port_state.handle != nullptr && port_state.handle != INVALID_HANDLE_VALUE; }

void close_port() {
    if (port_holds_device()) CloseHandle(port_state.handle);
    port_state.handle = nullptr;
    port_state.is_open = 0;
}
