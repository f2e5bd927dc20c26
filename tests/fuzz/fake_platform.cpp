// The Windows calls of the console and the serial port, played from the fuzz
// input (layout in fake_platform.h), and the relay's process-wide records
// that the console uses, in place of the start-up code that owns them.
//
// Beyond playing its part, every call checks that it is used the way the
// server uses it: on the client socket, on a device that is held, with the
// arguments open_port must pass. A misuse ends the run.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "host/host.h"
#include "relay/link.h"
#include "relay/relay.h"
#include "serial/serial.h"

#include "fake_platform.h"
#include "invariant.h"

namespace {

// Stand-ins for the signals: only their addresses matter.
int stop_service_object, link_ended_object, stop_pumps_object, read_done_object, write_done_object, accept_object;
int link_wake_object, link_room_object;
constexpr SOCKET fake_client = 7;
constexpr SOCKET fake_listener = 3;

struct Device {
    bool held;
    long long port;
    DWORD reported_flags;  // the DCB flag word GetCommState handed out
    DCB reported;          // and the whole DCB
    fake::HeldLine line;   // what the last SetCommState the driver took set
};
// More than one device held at once is a leak; the spare slots let the
// check see it instead of running out.
Device devices[4];

struct Run {
    const std::uint8_t* stream;
    std::size_t size;
    std::size_t next;         // first byte not handed out yet
    std::uint32_t chunk_rng;  // cuts the stream into receives
    bool line_by_line;        // and a receive ends after a CR
    bool ends_in_reset;       // the client's connection is reset at the end
    std::uint8_t device_mask;
    std::uint8_t open_plan;
    std::uint8_t close_plan;
    unsigned opens;   // opens that reached a device
    unsigned closes;  // CloseHandle calls on devices
    bool blocked;     // the last receive would have blocked
    bool ended;       // a receive has reported the end of the stream
    bool link_ended;
    unsigned long receives;
    DWORD last_error;
    bool look_timeouts;  // the look at an open device has set its read-at-once time-outs
};
Run run;

std::uint32_t next_random(std::uint32_t& state) {
    // xorshift32: cheap, and the same cut for the same seed byte every time.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

Device* device_of(HANDLE h) {
    for (Device& d : devices)
        if (h == static_cast<HANDLE>(&d)) return &d;
    return nullptr;
}

Device* held(HANDLE h, const char* call) {
    Device* d = device_of(h);
    if (d == nullptr) fake::fail("%s on %p, which is no device handle", call, h);
    if (!d->held) fake::fail("%s on a device handle already closed", call);
    return d;
}

// The 2-bit step of the open plan for the open that is configuring now.
unsigned plan_step() { return (run.open_plan >> (2 * ((run.opens - 1) % 4))) & 3u; }

DWORD flag_word(const DCB& dcb) {
    DWORD flags;
    std::memcpy(&flags, reinterpret_cast<const unsigned char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD),
                sizeof flags);
    return flags;
}

}  // namespace

RelaySignals relay_signals = {&stop_service_object, &link_ended_object, &stop_pumps_object, &read_done_object,
                              &write_done_object,   &accept_object,     &link_wake_object,  &link_room_object};
SOCKET listen_socket = fake_listener;
// No RFC 2217 listener runs here: only console clients.
Rfc2217Listener rfc2217_listeners[rfc2217_listener_max] = {};
int rfc2217_listener_count = 0;
int rfc2217_waits(HANDLE*) { return 0; }
void serve_rfc2217(int) { fake::fail("an RFC 2217 event served with no listener"); }
bool take_port_for_console(int) { return true; }
SOCKET client_socket = fake_client;
RelayFirstBytes relay_first_bytes = {{}, 0};

namespace fake {

Stats stats;

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    invariant_broken("console", format, args);
}

void start(const std::uint8_t* data, std::size_t size) {
    std::memset(&run, 0, sizeof run);
    std::memset(devices, 0, sizeof devices);
    run.chunk_rng = 0x9e3779b9u ^ (static_cast<std::uint32_t>(data[0] & 0x3f) * 0x01000193u);
    run.line_by_line = (data[0] & 0x80) != 0;
    run.ends_in_reset = (data[0] & 0x40) != 0;
    run.device_mask = data[1];
    run.open_plan = data[2];
    run.close_plan = data[3];
    // The console's link, as start-up makes it: its end is link_ended.
    static const bool made = [] {
        console_link_record.link_ended = relay_signals.link_ended;
        link_trail_init(console_link_record.trail, 0, 0);
        return true;
    }();
    (void)made;
    run.stream = data + header_size;
    run.size = size - header_size;
    client_socket = fake_client;
    listen_socket = fake_listener;
}

std::size_t stream_left() { return run.size - run.next; }
bool link_ended_raised() { return run.link_ended; }
void clear_link_ended() { run.link_ended = false; }

int held_devices() {
    int n = 0;
    for (const Device& d : devices) n += d.held;
    return n;
}

const void* held_device() {
    for (const Device& d : devices)
        if (d.held) return &d;
    return nullptr;
}

HeldLine held_line() {
    for (const Device& d : devices)
        if (d.held) return d.line.configured ? d.line : HeldLine{d.port, false, 0, 0, 0, 0};
    return {0, false, 0, 0, 0, 0};
}

}  // namespace fake

namespace winapi {

// The debugger channel carries only the audit trail here: each write must be
// one line of the trail's own.
void OutputDebugStringA(LPCSTR output) {
    std::string_view text(output);
    if (text.empty() || text.back() != '\n') fake::fail("audit line without its line end");
    text.remove_suffix(1);
    if (text.substr(0, 8) != "ttyhub: " || text.size() > 1022)
        fake::fail("audit line of %zu bytes that is not the trail's", text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) fake::fail("audit line holding control byte %d", c);
}

}  // namespace winapi

// The diagnostics queue, played at once: what goes to the debugger channel
// reaches it in the same call, to be checked there.
void post_diagnostic(unsigned sinks, std::string_view line) {
    if ((sinks & to_debugger) == 0) return;
    char text[1024];
    if (line.size() >= sizeof text) fake::fail("diagnostic line of %zu bytes", line.size());
    if (!line.empty()) std::memcpy(text, line.data(), line.size());
    text[line.size()] = '\0';
    OutputDebugStringA(text);
}

namespace winapi {

DWORD GetLastError() { return run.last_error; }
void SetLastError(DWORD error) { run.last_error = error; }
int WSAGetLastError() { return static_cast<int>(run.last_error); }

BOOL SetEvent(HANDLE event) {
    if (event != relay_signals.link_ended) fake::fail("the console raised a signal other than link_ended");
    run.link_ended = true;
    return TRUE;
}

int WSAFDIsSet(SOCKET s, fd_set* set) {
    for (UINT i = 0; i < set->fd_count && i < static_cast<UINT>(fd_set_size); ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

int select(int, fd_set* readable, fd_set* writable, fd_set* failed, const timeval*) {
    if (readable == nullptr || writable != nullptr || failed != nullptr)
        fake::fail("the console selects for more than readability");
    if (readable->fd_count != 1 || readable->fd_array[0] != client_socket)
        fake::fail("the console selects on something other than the client socket alone");
    if (!run.blocked) fake::fail("the console waits although its last receive did not fail");
    return 1;  // readable: the next receive has bytes
}

// The console's own event, on which it waits for the client (or a stop).
int console_event_object;
HANDLE const console_event = &console_event_object;

WSAEVENT WSACreateEvent() { return console_event; }

BOOL WSACloseEvent(WSAEVENT event) {
    if (event != console_event) fake::fail("WSACloseEvent of an event the console did not create");
    return TRUE;
}

BOOL WSAResetEvent(WSAEVENT event) {
    if (event != console_event) fake::fail("WSAResetEvent of an event other than the console's");
    return TRUE;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long network_events) {
    if (s != client_socket) fake::fail("WSAEventSelect other than on the client socket");
    if (network_events == 0) return 0;
    if (event != console_event || network_events != (FD_READ | FD_CLOSE))
        fake::fail("WSAEventSelect for %#lx on another event", network_events);
    return 0;
}

// No stop and no newcomer come while the console plays: a look for them
// (no time-out) finds neither, and a wait ends on the client.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeout) {
    // With no RFC 2217 listener, the console's waits are its own.
    if (count < 2 || all || handles[0] != relay_signals.stop_service || handles[1] != relay_signals.accept_ready)
        fake::fail("the console looks for something other than a stop and then a newcomer");
    if (count == 2) {
        if (timeout != 0) fake::fail("the console waits for a stop or a newcomer alone");
        return WAIT_TIMEOUT;
    }
    if (count != 3 || handles[2] != console_event)
        fake::fail("the console waits on something other than a stop, a newcomer and its client");
    if (!run.blocked) fake::fail("the console waits although its last receive did not fail");
    return WAIT_OBJECT_0 + 2;  // the client: the next receive has bytes
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (s != client_socket || command != FIONBIO || argument == nullptr || *argument != 0)
        fake::fail("ioctlsocket other than FIONBIO 0 on the client socket");
    return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (s != client_socket || buffer == nullptr || flags != 0) fake::fail("recv other than on the client socket");
    if (length <= 0 || length > static_cast<int>(fake::receive_limit))
        fake::fail("recv of %d bytes; the console receives 1 to %zu", length, fake::receive_limit);
    if (run.ended) fake::fail("recv again after the end of the stream (or a reset)");
    if (++run.receives > (1ul << 20)) fake::fail("more than a million receives: the console spins");
    fake::on_receive_call();
    if (run.next == run.size) {
        run.ended = true;
        if (run.ends_in_reset) {
            run.last_error = WSAECONNRESET;
            return SOCKET_ERROR;  // the client has gone without a goodbye
        }
        return 0;  // the client has gone
    }
    std::uint32_t r = next_random(run.chunk_rng);
    if (!run.blocked && (r & 15) == 0) {
        // What a socket still in non-blocking mode reports before data comes.
        run.blocked = true;
        ++fake::stats.would_block;
        run.last_error = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    run.blocked = false;
    std::size_t size;
    switch ((r >> 4) & 3) {
    case 0: size = 1; break;
    case 1: size = 1 + (r >> 8) % 8; break;
    case 2: size = 1 + (r >> 8) % 64; break;
    default: size = 1 + (r >> 8) % fake::receive_limit; break;
    }
    if (size > static_cast<std::size_t>(length)) size = static_cast<std::size_t>(length);
    if (size > fake::stream_left()) size = fake::stream_left();
    if (run.line_by_line) {
        const void* cr = std::memchr(run.stream + run.next, '\r', size);
        if (cr != nullptr)
            size = static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - (run.stream + run.next)) + 1;
    }
    std::memcpy(buffer, run.stream + run.next, size);
    run.next += size;
    fake::on_received(buffer, static_cast<int>(size));
    return static_cast<int>(size);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (s != client_socket || flags != 0) fake::fail("send other than on the client socket");
    if (buffer == nullptr || length <= 0)
        fake::fail("send of %d bytes from %p", length, static_cast<const void*>(buffer));
    fake::on_send(buffer, length);
    return length;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes, DWORD creation,
                   DWORD flags, HANDLE template_file) {
    char expected[40];
    std::snprintf(expected, sizeof expected, "\\\\.\\COM%d", port_settings.port);
    if (name == nullptr || std::strcmp(name, expected) != 0)
        fake::fail("CreateFileA(\"%s\") while the port is %d", name == nullptr ? "(null)" : name, port_settings.port);
    if (access != (GENERIC_READ | GENERIC_WRITE) || share_mode != 0 || attributes != nullptr ||
        creation != OPEN_EXISTING || flags != FILE_FLAG_OVERLAPPED || template_file != nullptr)
        fake::fail("CreateFileA with access %#x, share %#x, creation %u, flags %#x", access, share_mode, creation,
                   flags);
    const long long port = port_settings.port;
    if (port < 1) fake::fail("CreateFileA on COM%lld", port);
    if (!((run.device_mask >> ((port - 1) % 8)) & 1)) {
        run.last_error = ERROR_FILE_NOT_FOUND;
        ++fake::stats.open_results[13];
        return INVALID_HANDLE_VALUE;
    }
    for (const Device& d : devices)
        if (d.held && d.port == port) {
            // Held already (after a failed configuration): exclusive use.
            run.last_error = ERROR_ACCESS_DENIED;
            ++fake::stats.open_results[13];
            return INVALID_HANDLE_VALUE;
        }
    Device* slot = nullptr;
    for (Device& d : devices)
        if (!d.held) {
            slot = &d;
            break;
        }
    if (slot == nullptr) fake::fail("four devices held at once: devices leak");
    std::memset(slot, 0, sizeof *slot);
    slot->held = true;
    slot->port = port;
    // A second device held now is no fault yet: open_port releases the one
    // it held before. The checker counts devices once the line has run.
    ++run.opens;
    return static_cast<HANDLE>(slot);
}

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    Device* d = held(file, "GetCommState");
    if (dcb == nullptr) fake::fail("GetCommState without a DCB");
    if (plan_step() == 1) {
        run.last_error = ERROR_GEN_FAILURE;
        ++fake::stats.open_results[14];
        return FALSE;
    }
    // What a driver reports: arbitrary flags and characters, from the input.
    std::uint32_t r = run.chunk_rng ^ (run.opens * 0x85ebca6bu) ^ 0x27d4eb2fu;
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = 9600;
    DWORD flags = next_random(r);
    std::memcpy(reinterpret_cast<unsigned char*>(dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), &flags, sizeof flags);
    std::uint32_t more = next_random(r);
    dcb->XonLim = static_cast<WORD>(more);
    dcb->XoffLim = static_cast<WORD>(more >> 16);
    dcb->ByteSize = 8;
    std::uint32_t chars = next_random(r);
    dcb->XonChar = static_cast<char>(chars);
    dcb->XoffChar = static_cast<char>(chars >> 8);
    dcb->ErrorChar = static_cast<char>(chars >> 16);
    dcb->EofChar = static_cast<char>(chars >> 24);
    dcb->EvtChar = static_cast<char>(next_random(r));
    d->reported = *dcb;
    d->reported_flags = flags;
    return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    Device* d = held(file, "SetCommState");
    if (dcb == nullptr) fake::fail("SetCommState without a DCB");
    // open_port changes the speed, the framing and the flag word, and nothing else.
    if (dcb->BaudRate != static_cast<DWORD>(port_settings.speed) || dcb->ByteSize != port_settings.data ||
        dcb->Parity != port_settings.parity || dcb->StopBits != port_settings.stop)
        fake::fail("SetCommState with %u/%u/%u/%u while the settings are %d/%u/%u/%u", dcb->BaudRate, dcb->ByteSize,
                   dcb->Parity, dcb->StopBits, port_settings.speed, port_settings.data, port_settings.parity,
                   port_settings.stop);
    const DWORD want = (d->reported_flags & 0xFFFF9013u) | 0x1011u;
    if (flag_word(*dcb) != want)
        fake::fail("SetCommState with flags %#x; the driver reported %#x, so %#x was due", flag_word(*dcb),
                   d->reported_flags, want);
    const DCB& r = d->reported;
    if (dcb->DCBlength != r.DCBlength || dcb->wReserved != r.wReserved || dcb->XonLim != r.XonLim ||
        dcb->XoffLim != r.XoffLim || dcb->XonChar != r.XonChar || dcb->XoffChar != r.XoffChar ||
        dcb->ErrorChar != r.ErrorChar || dcb->EofChar != r.EofChar || dcb->EvtChar != r.EvtChar ||
        dcb->wReserved1 != r.wReserved1)
        fake::fail("SetCommState changed DCB fields beyond speed, framing and flags");
    if (plan_step() == 2 || dcb->BaudRate > fake::speed_limit) {
        run.last_error = ERROR_INVALID_PARAMETER;
        ++fake::stats.open_results[15];
        return FALSE;
    }
    d->line = {d->port, true, dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits};
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    held(file, "SetCommTimeouts");
    if (timeouts != nullptr && timeouts->ReadIntervalTimeout == MAXDWORD && timeouts->ReadTotalTimeoutMultiplier == 0 &&
        timeouts->ReadTotalTimeoutConstant == 0 && timeouts->WriteTotalTimeoutMultiplier == 0 &&
        timeouts->WriteTotalTimeoutConstant == 0) {
        // The look at an open device: a read that returns at once, then the port's own again.
        if (port_state.is_open != 1 || run.look_timeouts) fake::fail("read-at-once time-outs other than for a look");
        run.look_timeouts = true;
        return TRUE;
    }
    if (timeouts == nullptr || timeouts->ReadIntervalTimeout != 20 || timeouts->ReadTotalTimeoutMultiplier != 0 ||
        timeouts->ReadTotalTimeoutConstant != 50 || timeouts->WriteTotalTimeoutMultiplier != 0 ||
        timeouts->WriteTotalTimeoutConstant != 0)
        fake::fail("SetCommTimeouts with other time-outs than 20/0/50/0/0");
    if (run.look_timeouts) {
        run.look_timeouts = false;  // put back after the look
        return TRUE;
    }
    if (plan_step() == 3) {
        run.last_error = ERROR_GEN_FAILURE;
        ++fake::stats.open_results[16];
        return FALSE;
    }
    ++fake::stats.open_results[0];
    return TRUE;
}

BOOL CloseHandle(HANDLE object) {
    Device* d = device_of(object);
    if (d == nullptr) fake::fail("CloseHandle(%p), which is no device handle", object);
    if (!d->held) fake::fail("CloseHandle twice on one device handle");
    d->held = false;
    if ((run.close_plan >> (run.closes++ % 8)) & 1) {
        // The handle is gone either way; the caller only hears of a failure.
        run.last_error = ERROR_INVALID_HANDLE;
        ++fake::stats.close_failures;
        return FALSE;
    }
    return TRUE;
}

// The look at an open device before it is shown or used (device_answers):
// a read on the relay's serial read event (under the read-at-once time-outs,
// see SetCommTimeouts) that finds the line silent. The played devices never
// go away.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
    held(file, "ReadFile");
    if (port_state.is_open != 1 || !run.look_timeouts) fake::fail("ReadFile other than a look at an open device");
    if (buffer == nullptr || to_read == 0 || overlapped == nullptr ||
        overlapped->hEvent != relay_signals.serial_read_done)
        fake::fail("ReadFile of %u bytes other than the look's", to_read);
    if (read != nullptr) *read = 0;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE, DWORD) { fake::fail("a wait for a look that completed at once"); }
BOOL CancelIo(HANDLE) { fake::fail("CancelIo of a look that completed at once"); }
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) {
    fake::fail("GetOverlappedResult of a look that completed at once");
}

DWORD QueryDosDeviceA(LPCSTR device_name, LPSTR target_path, DWORD size) {
    if (port_state.handle == nullptr) fake::fail("QueryDosDeviceA(\"%s\") with no device held", device_name);
    const int n = std::snprintf(target_path, size, "/dev/fake/%s", device_name);
    if (n < 0 || static_cast<DWORD>(n) + 2 > size) return 0;
    target_path[n + 1] = '\0';
    return static_cast<DWORD>(n) + 2;
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    const LONG held = *destination;  // one thread here
    if (held == comparand) *destination = exchange;
    return held;
}

// The trail's lock of line changes: one thread here.
void InitializeCriticalSection(CRITICAL_SECTION*) {}
void EnterCriticalSection(CRITICAL_SECTION*) {}
void LeaveCriticalSection(CRITICAL_SECTION*) {}

u_short ntohs(u_short value) { return static_cast<u_short>((value >> 8) | (value << 8)); }

}  // namespace winapi
