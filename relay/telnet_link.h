// Inside the relay: the two halves of a line-control (RFC 2217) link and
// what each asks of the other, in plain types.
//
// The Telnet half (telnet_link.cpp) runs the codec, decides what each line
// action asks of the device and answers it, and keeps the reply queue. The
// device half (line_control.cpp) makes the Windows calls on the port. They
// are apart because the codec's header brings <atomic>, which cannot meet
// the platform's header in one file.
//
// One thread sends to a line-control client: serial_to_net_pump. What the
// client-reading pump has to say (negotiation answers, replies to
// COM-PORT-OPTION commands) goes into a reply queue that serial_to_net_pump
// empties between its own sends, so a reply never lands inside a chunk of
// relayed bytes and no lock is held across a send. The queue is a ring with
// one writer and one reader; a writer that finds no room waits for it (or
// for stop_pumps), which holds back only its reading of a client that
// floods commands and reads nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ---- the Telnet half, for the supervisor and the pumps ----

// A new session for a client, its opening queued, from the line the device
// was opened with (parity and stop bits in the Windows codes). Called while
// no pump runs.
void telnet_link_begin(std::uint32_t speed, std::uint8_t data, std::uint8_t parity, std::uint8_t stop);
// net_to_serial_pump: wire bytes from the client, taken from the front until
// they have made about telnet_link_write_max device bytes (or all of them);
// their data written to the device in writes of at most that, their line
// actions applied and answered in order, between the bytes around them.
// *taken is how many were taken; the rest waits for the next call. False
// when stop_pumps came while it waited for room in the queue.
constexpr std::size_t telnet_link_write_max = 1024;
bool telnet_link_from_client(const char* bytes, std::size_t count, std::size_t* taken);
// serial_to_net_pump: the queued bytes that lie in one piece (empty when
// none), and how many of them have gone.
std::span<const char> telnet_link_pending();
void telnet_link_sent(std::size_t count);
// The client has asked for its data to be held (FLOWCONTROL-SUSPEND).
bool telnet_link_suspended();
// Device bytes for the wire, 0xFF doubled; `wire` has twice their room.
std::size_t telnet_link_escape(const char* bytes, std::size_t count, char* wire);
// What the client is to hear of modem lines now `lines` and of line errors
// `errors` (both in RFC 2217's bits, which are Windows' MS_ and CE_ bits),
// into `out` of telnet_link_news_max bytes. Returns the length.
constexpr std::size_t telnet_link_news_max = 64;
std::size_t telnet_link_news(std::uint8_t lines, std::uint8_t errors, char* out);
// Line errors that a ClearCommError made for another reason found; taken
// by the next look (telnet_link_take_errors).
void telnet_link_errors_seen(std::uint32_t errors);
std::uint32_t telnet_link_take_errors();

// ---- the device half, for the Telnet half (line_control.cpp) ----

void link_write_device(const char* bytes, std::size_t count);
// The line onto the device through the link's own DCB; false when refused.
bool link_set_line(std::uint32_t speed, std::uint8_t data, std::uint8_t parity, std::uint8_t stop);
// 0 none, 1 XON/XOFF, 2 hardware (RTS/CTS); false when refused.
bool link_set_flow(std::uint8_t flow, bool rts);
void link_set_dtr(bool on);
void link_set_rts(bool on);
bool link_set_break(bool on);
void link_purge(bool from_device, bool to_device);
std::uint8_t link_modem_lines();
std::uint8_t link_line_errors();
// Waits until serial_to_net_pump has sent something (or stop_pumps): false
// on stop_pumps. link_room_check arms the wait before the room is looked at.
void link_room_check();
bool link_wait_room();
void link_wake_sender();
void link_audit(const char* change);
