// Inside the relay: what differs between the kinds of link, as a table of
// operations the pumps and the supervisor call, and the device write that
// every kind makes.
//
// A console client's link relays bytes unchanged (console_link.cpp); an RFC
// 2217 client's frames them in Telnet and carries COM-PORT-OPTION
// (rfc2217_link.cpp). The pumps never ask which kind they run: the supervisor
// starts them with their link's table, and they call it.
#pragma once

#include <cstddef>
#include <span>

#include "platform/platform.h"
#include "relay/stalled_write.h"

// What net_to_serial_pump's device writes share: their OVERLAPPED and, once a
// takeover or stop has come, one stall budget for all of them, so that the
// bytes still held then wait no longer than one stalled write would.
struct DeviceWriting {
    OVERLAPPED overlapped;
    WriteWatch watch;  // the pending write's; carried from write to write once stopping
    bool given_up;     // a stalled write was cancelled at the stop: later bytes are dropped
};

struct LinkOps {
    // The most wire bytes net_to_serial_pump receives at a time.
    DWORD receive_max;
    // net_to_serial_pump: the `kept` wire bytes at the front of `buffer` to the
    // device through `writing`: a write's worth, or with `all` every one of them.
    // What is left moves to the front, and `kept` counts it. False when
    // stop_pumps came while the link waited for room for its replies.
    bool (*to_device)(char* buffer, DWORD& kept, bool all, DeviceWriting& writing);
    // serial_to_net_pump: device bytes as the wire carries them: `bytes`
    // themselves, or `wire` (twice their room) with them framed; *count
    // becomes the wire's count.
    const char* (*to_wire)(const char* bytes, DWORD* count, char* wire);
    // What waits to go to the client besides the device's bytes, in one piece
    // (empty when nothing does), and how much of it has gone.
    std::span<const char> (*pending)();
    void (*sent)(std::size_t count);
    // What the modem lines and the line errors have done since the last look,
    // built into `out` (link_news_max bytes); its length.
    std::size_t (*news)(char* out);
    // Whether the client has asked for the device's data to be held back.
    bool (*suspended)();
    // Line errors that a ClearCommError made for another reason found.
    void (*errors_seen)(DWORD errors);
    // A link of this kind has its device to itself: it closes when the link
    // ends, whatever autoclose says.
    bool device_is_its_own;
};
constexpr std::size_t link_news_max = 64;

extern const LinkOps console_link;
extern const LinkOps rfc2217_link;

// The supervisor, while no pump runs, once an RFC 2217 client's device is
// open: a new session, its opening queued for the client, from the line the
// device was opened with.
void rfc2217_link_begin();

// A write to the device as net_to_serial_pump makes it for a link of kind
// `link` (device_write.cpp): waited for by the stalled-write rule, its bytes
// counted in link_bytes, a failure reported on standard output. After a
// stalled write was given up at a stop, no write is made: the bytes are
// dropped and reported as a write that wrote none.
void write_to_device(const char* bytes, DWORD count, DeviceWriting& writing, const LinkOps& link);
// A device error line on standard output, queued: the pump goes on (or
// raises link_ended) without waiting for whoever reads it.
void report_device_error(const char* format, int first, int second = 0);
