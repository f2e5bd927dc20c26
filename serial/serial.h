// The serial port: the line settings a client chooses in the console, the
// state of the serial device, and opening and closing it.
//
// Settings are only stored when the console changes them; they reach the
// device when open_port runs, or, for a device already open on that port,
// when apply_line_settings runs.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "serial/line.h"

struct PortSettings {
    std::int32_t port;       // n of the device COMn
    std::int32_t speed;      // bits per second, passed to the driver unchanged
    std::uint8_t data;       // data bits, 5 to 8
    std::uint8_t parity;     // NOPARITY .. SPACEPARITY (0 to 4)
    std::uint8_t stop;       // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS (0 to 2)
    std::int32_t autoclose;  // non-zero: close the port when a client's link ends
};

// While is_open, the device's port number and the line it runs on: those of
// port_settings when it was opened or last changed in place.
struct PortState {
    HANDLE handle;      // from the last CreateFileA, nullptr when none
    int is_open;        // 1 after a fully successful open_port
    std::int32_t port;  // n of the COMn held (open, or held after a failed configuration)
    SerialLine line;    // what the device was configured with
};

// Built-in defaults: COM1, 9600 bits per second, 8 data bits, no parity,
// one stop bit, autoclose on.
extern PortSettings port_settings;
extern PortState port_state;

// Result codes of open_port; the system error code goes to *error.
constexpr int open_failed_create = 13;     // CreateFileA: nothing is held
constexpr int open_failed_get_state = 14;  // the device stays held, is_open stays 0
constexpr int open_failed_set_state = 15;  // likewise (a speed the driver refuses, say)
constexpr int open_failed_timeouts = 16;   // likewise

// Opens \\.\COM<port> for exclusive overlapped use and configures it from
// port_settings: binary mode, DTR and RTS raised, no flow control, reads that
// complete within 50 ms (20 ms after the last byte of a burst).
int open_port(int* error);
// A device of its own for an RFC 2217 link: \\.\COM<port> opened and
// configured as open_port does, with `line`, into *handle; port_state is not
// touched. Returns 0 or open_port's codes, with the system error in *error;
// on failure nothing is held (*handle nullptr).
int open_device(std::int32_t port, const SerialLine& line, HANDLE* handle, int* error);

// For a device open on port_settings.port: applies the speed, data bits,
// parity and stop bits of port_settings to it in place, as open_port
// configures a device (no close and reopen: DTR and RTS stay raised). When
// they equal what the device runs on it touches nothing. Returns 0, or
// open_failed_get_state / open_failed_set_state with the system error code
// in *error: the device then stays held and is_open is 0, as after an open
// whose configuration failed; close_port releases it.
int apply_line_settings(int* error);

// For an open port (is_open 1): whether its device still answers, from one
// read that returns at once with what the device has (the time-outs are set
// for it and put back), whose bytes are dropped: they came before any relay,
// which would purge them. False when the device has gone (unplugged, its far
// end closed). `done` is a manual-reset event for the read's completion.
// Only while no pump runs.
bool device_answers(HANDLE done);

// Whether port_state holds a device: open, or held after a failed
// configuration.
bool port_holds_device();
// The line of port_settings.
SerialLine chosen_line();
// The flags of a DCB as open_port sets them: binary mode, DTR and RTS
// raised, no hardware or software flow control, no error character, null
// stripping or abort on error. fParity and the reserved bits are left alone.
void set_binary_raised_no_flow(DCB& dcb);

// Releases the device if one is held (open or held after a failed
// configuration) and clears is_open.
void close_port();
