// The platform the console fuzz target runs on: the client socket and the
// serial device are played from the fuzz input, with no system underneath.
//
// Input layout (every byte of it is the fuzzer's to choose):
//   byte 0   chunk seed: how the stream is cut into receives (1 to 1024 bytes
//            each, now and then a receive that would block first); with bit 7
//            set a receive also ends after its first CR, as from a client
//            that sends line by line; with bit 6 set the stream ends in a
//            connection reset instead of an end of stream
//   byte 1   device mask: COM n exists when bit (n - 1) % 8 is set
//   byte 2   open plan: the k-th open that reaches a device uses bits
//            2 (k % 4) and 2 (k % 4) + 1: 0 configures fully, 1 fails
//            GetCommState, 2 fails SetCommState, 3 fails SetCommTimeouts
//   byte 3   close plan: the k-th CloseHandle reports failure when bit k % 8
//            is set (the device is released either way)
//   byte 4.. the bytes the client types, in order
// A device stays held until it is closed: opening it again meanwhile fails
// as an exclusive open does. A speed above 4000000 is refused by the driver.
//
// This header stays free of the platform headers, so that the statistics
// file can use the C library beside it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake {

constexpr std::size_t header_size = 4;
constexpr std::size_t receive_limit = 1024;  // the console receives at most this much at once
constexpr std::uint32_t speed_limit = 4000000;

// Starts a new run over one fuzz input (at least header_size bytes).
void start(const std::uint8_t* data, std::size_t size);
// Bytes of the stream not handed out yet.
std::size_t stream_left();
// Whether link_ended was raised, and clearing it as the supervisor does.
bool link_ended_raised();
void clear_link_ended();
// Devices held now (opened and not closed), and the one held if any.
int held_devices();
const void* held_device();

// The port of the device held now and the line the driver last took for it
// (speed, data bits, parity, stop bits); configured is false before that.
struct HeldLine {
    long long port;
    bool configured;
    std::uint32_t speed, data, parity, stop;
};
HeldLine held_line();

// The checker's hooks, called by the platform as the console uses it.
void on_receive_call();                          // before every receive
void on_received(const char* bytes, int count);  // the bytes a receive hands out
void on_send(const char* bytes, int count);      // every send on the client socket

// Ends the run with a message: the fuzzer reports it as a crash with this input.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Counters over all runs of this process, printed at exit when
// TTYHUB_FUZZ_STATS is set.
struct Stats {
    unsigned long long runs;
    unsigned long long sessions;
    unsigned long long lines;
    unsigned long long relay_starts;
    unsigned long long open_results[17];  // [0] success, [13..16] the failure codes
    unsigned long long would_block;
    unsigned long long debug_screens;
    unsigned long long close_failures;
};
extern Stats stats;

}  // namespace fake
