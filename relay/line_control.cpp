// The device half of a line-control (RFC 2217) link (telnet_link.h): the
// Windows calls that carry out what the client asked of the port.
//
// The link keeps a DCB of its own, started from the one open_port set: DTR
// and RTS as the client set them survive every later SetCommState (which
// sets both from the DCB), and the console's port_settings are never
// touched, so a link's changes end with it.
#include <cstring>

#include "relay/line_control.h"
#include "relay/relay.h"
#include "relay/telnet_link.h"
#include "serial/serial.h"

namespace {

DCB link_dcb;
OVERLAPPED* link_writing = nullptr;  // net_to_serial_pump's, during line_control_from_client

// The slots of the wait for room in the reply queue.
constexpr DWORD room_slot = 0;
constexpr DWORD stop_slot = 1;

}  // namespace

void line_control_begin() {
    std::memset(&link_dcb, 0, sizeof link_dcb);
    link_dcb.DCBlength = sizeof link_dcb;
    GetCommState(port_state.handle, &link_dcb);
    // As open_port set them: DTR and RTS raised, no flow control. Wine reports
    // the lines rather than these modes, so they are not taken from it.
    link_dcb.fDtrControl = DTR_CONTROL_ENABLE;
    link_dcb.fRtsControl = RTS_CONTROL_ENABLE;
    link_dcb.fOutxCtsFlow = 0;
    link_dcb.fOutX = 0;
    link_dcb.fInX = 0;
    const DeviceLine& line = port_state.line;
    telnet_link_begin(static_cast<std::uint32_t>(line.speed), line.data, line.parity, line.stop);
    ResetEvent(relay_signals.line_control_room);
    SetEvent(relay_signals.line_control_wake);  // the opening goes first
}

bool line_control_from_client(const char* bytes, DWORD count, OVERLAPPED& writing, DWORD* taken) {
    link_writing = &writing;
    std::size_t used = 0;
    const bool going_on = telnet_link_from_client(bytes, count, &used);
    *taken = static_cast<DWORD>(used);
    return going_on;
}

void link_write_device(const char* bytes, std::size_t count) {
    write_to_device(bytes, static_cast<DWORD>(count), *link_writing);
}

bool link_set_line(std::uint32_t speed, std::uint8_t data, std::uint8_t parity, std::uint8_t stop) {
    const DCB before = link_dcb;
    link_dcb.BaudRate = speed;
    link_dcb.ByteSize = data;
    link_dcb.Parity = parity;
    link_dcb.StopBits = stop;
    if (SetCommState(port_state.handle, &link_dcb)) return true;
    link_dcb = before;
    return false;
}

bool link_set_flow(std::uint8_t flow, bool rts) {
    constexpr std::uint8_t xon_xoff = 1;
    constexpr std::uint8_t hardware = 2;
    const DCB before = link_dcb;
    link_dcb.fOutX = flow == xon_xoff;
    link_dcb.fInX = flow == xon_xoff;
    link_dcb.XonChar = 0x11;
    link_dcb.XoffChar = 0x13;
    link_dcb.fOutxCtsFlow = flow == hardware;
    link_dcb.fRtsControl = flow == hardware ? RTS_CONTROL_HANDSHAKE : rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (SetCommState(port_state.handle, &link_dcb)) return true;
    link_dcb = before;
    return false;
}

void link_set_dtr(bool on) {
    EscapeCommFunction(port_state.handle, on ? SETDTR : CLRDTR);
    link_dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
}

void link_set_rts(bool on) {
    EscapeCommFunction(port_state.handle, on ? SETRTS : CLRRTS);
    link_dcb.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
}

bool link_set_break(bool on) { return EscapeCommFunction(port_state.handle, on ? SETBREAK : CLRBREAK) != 0; }

void link_purge(bool from_device, bool to_device) {
    // Only the buffers: an abort would end the other pump's pending read.
    DWORD flags = 0;
    if (from_device) flags |= PURGE_RXCLEAR;
    if (to_device) flags |= PURGE_TXCLEAR;
    if (flags != 0) PurgeComm(port_state.handle, flags);
}

std::uint8_t link_modem_lines() {
    DWORD status = 0;
    // A device that cannot tell (wine on a pty) has its lines read as low.
    if (!GetCommModemStatus(port_state.handle, &status)) status = 0;
    return static_cast<std::uint8_t>(status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON));
}

std::uint8_t link_line_errors() {
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    DWORD errors = 0;
    if (!ClearCommError(port_state.handle, &errors, &status)) errors = 0;
    return static_cast<std::uint8_t>((errors | telnet_link_take_errors()) & (CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK));
}

void link_room_check() { ResetEvent(relay_signals.line_control_room); }

bool link_wait_room() {
    HANDLE waits[2];
    waits[room_slot] = relay_signals.line_control_room;
    waits[stop_slot] = relay_signals.stop_pumps;
    return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + room_slot;
}

void link_wake_sender() { SetEvent(relay_signals.line_control_wake); }

void link_audit(const char* change) { audit_line_change(change); }

void line_control_sent(std::size_t count) {
    telnet_link_sent(count);
    SetEvent(relay_signals.line_control_room);
}

std::size_t line_control_look(char* out) { return telnet_link_news(link_modem_lines(), link_line_errors(), out); }
