// Inside the relay: what the supervisor and the pumps use of a line-control
// (RFC 2217) link's device half (line_control.cpp), and what it uses of the
// pumps. The Telnet half and the reply queue: telnet_link.h.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// pumps.cpp: a write to the device as net_to_serial_pump makes it.
void write_to_device(const char* bytes, DWORD count, OVERLAPPED& overlapped);

// The supervisor, while no pump runs, once the device is open: a new
// session, its opening queued for the client, the line as the device was
// opened with.
void line_control_begin();

// net_to_serial_pump: a line-control link receives up to this many wire
// bytes at a time. Doubled 0xFF can make half of them; twice the console's
// chunk keeps the device's writes near 1 KiB all the same.
constexpr DWORD line_control_receive_max = 2048;

// net_to_serial_pump: wire bytes from the client (at most
// line_control_receive_max), taken from the front until about 1 KiB has been
// written to the device with `writing` (or all of them are taken), their
// line actions applied and answered. *taken is how many were taken. False
// when stop_pumps came while it waited for room in the reply queue.
bool line_control_from_client(const char* bytes, DWORD count, OVERLAPPED& writing, DWORD* taken);

// serial_to_net_pump: `count` queued bytes have gone (room for more).
void line_control_sent(std::size_t count);
// Looks at the modem lines and the line errors and builds what the client
// is to hear of them into `out` (telnet_link_news_max bytes); its length.
std::size_t line_control_look(char* out);
