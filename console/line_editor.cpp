// The console's screen and line editor.
#include <array>
#include <cstring>

#include "console/console.h"
#include "console/screens.h"
#include "relay/relay.h"

namespace {

constexpr std::size_t line_capacity = 1023;
constexpr std::size_t receive_chunk = 1024;

struct ConsoleLine {
    std::array<char, line_capacity> bytes;
    std::size_t length;
};

// A NUL byte ends the text it falls in.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// Redraws the screen and runs the line: the command is everything before
// the first space, the parameter everything after it, untrimmed.
CommandResult run_line(const ConsoleLine& line) {
    send_text(screens::title);
    std::string_view text(line.bytes.data(), line.length);
    std::size_t space = text.find(' ');
    std::string_view command = space == std::string_view::npos ? text : text.substr(0, space);
    std::string_view parameter = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    return run_command(up_to_nul(command), up_to_nul(parameter));
}

// Blocks until the client socket is readable (data, end of stream or an
// error), so that a failing receive is never retried in a spin.
void wait_readable() { socket_readable(client_socket, INFINITE); }

// Everything after the CR that starts the relay belongs to the relay, LF
// and NUL bytes included: the console's line ends at the CR.
void hand_over(const char* rest, int count) {
    std::memcpy(relay_first_bytes.bytes.data(), rest, static_cast<std::size_t>(count));
    relay_first_bytes.count = count;
}

// What ends the console before its client does: a stop, and else a newcomer,
// which takes the console over as it would the relay. In this order: a stop
// beats a newcomer, and a newcomer beats the client's own leave behind it.
enum class Interrupt { none, stop, newcomer };

// The slots of the console's waits, in that order; the RFC 2217 listeners'
// and links' events follow (rfc2217_waits), for the supervisor to serve
// while the console runs: they end no console session.
constexpr DWORD stop_service_slot = 0;  // the service must stop
constexpr DWORD newcomer_slot = 1;      // a newcomer is waiting to be accepted
constexpr DWORD client_slot = 2;        // the client sent, left or failed
constexpr DWORD rfc2217_first_slot = 3;

Interrupt interrupt_of(DWORD which) {
    if (which == WAIT_OBJECT_0 + stop_service_slot) return Interrupt::stop;
    if (which == WAIT_OBJECT_0 + newcomer_slot) return Interrupt::newcomer;
    return Interrupt::none;
}

// The console's waits: its own, then the RFC 2217 events. Returns their count.
DWORD console_waits(HANDLE* waits, HANDLE client) {
    waits[stop_service_slot] = relay_signals.stop_service;
    waits[newcomer_slot] = relay_signals.accept_ready;
    waits[client_slot] = client;
    return rfc2217_first_slot + static_cast<DWORD>(rfc2217_waits(waits + rfc2217_first_slot));
}

// Looked at between receives and between lines, never inside a command: what
// the console has begun it finishes. RFC 2217 events waiting are served.
Interrupt pending_interrupt() {
    for (;;) {
        HANDLE own[2] = {relay_signals.stop_service, relay_signals.accept_ready};  // stop_service_slot, newcomer_slot
        const Interrupt why = interrupt_of(WaitForMultipleObjects(2, own, FALSE, 0));
        if (why != Interrupt::none) return why;
        HANDLE waits[rfc2217_waits_max];
        const DWORD count = static_cast<DWORD>(rfc2217_waits(waits));
        if (count == 0) return Interrupt::none;
        const DWORD which = WaitForMultipleObjects(count, waits, FALSE, 0);
        if (which >= WAIT_OBJECT_0 + count) return Interrupt::none;
        serve_rfc2217(static_cast<int>(which - WAIT_OBJECT_0));
    }
}

// Waits until the client sends, leaves or fails (client_ready), a newcomer
// connects or the service is told to stop: a client silent in the console
// must hold neither, nor keep the RFC 2217 listeners and links from being
// served. Without an event, only the socket is waited for.
Interrupt wait_for_client(WSAEVENT client_ready) {
    if (client_ready == WSA_INVALID_EVENT) {
        wait_readable();
        return Interrupt::none;
    }
    HANDLE waits[rfc2217_first_slot + rfc2217_waits_max];
    for (;;) {
        // Taken afresh each time: serving an RFC 2217 event changes them.
        const DWORD count = console_waits(waits, client_ready);
        const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (which >= WAIT_OBJECT_0 + rfc2217_first_slot && which < WAIT_OBJECT_0 + count) {
            serve_rfc2217(static_cast<int>(which - WAIT_OBJECT_0 - rfc2217_first_slot));
            continue;
        }
        if (which >= WAIT_OBJECT_0 + count) wait_readable();  // a failed wait must not spin
        return interrupt_of(which);
    }
}

// The console's end on a stop (the stop steps release the client) or for a
// newcomer: the client is let go without a word, and what it sent that the
// console has not read goes with it. The link ends as if the client had
// left, so that it ends even when the newcomer is gone before its accept.
int give_up(Interrupt why) {
    if (why == Interrupt::stop) return console_client_left;
    raise_link_end(LinkEnd::takeover);
    return console_taken_over;
}

int converse(WSAEVENT client_ready) {
    send_text(screens::title);
    send_text(screens::command_list);
    send_text(screens::prompt);

    ConsoleLine line;
    line.length = 0;
    std::array<char, receive_chunk> chunk;
    for (;;) {
        if (Interrupt why = pending_interrupt(); why != Interrupt::none) return give_up(why);
        // Cleared before the receive: what arrives after it raises it again.
        if (client_ready != WSA_INVALID_EVENT) WSAResetEvent(client_ready);
        int received = recv(client_socket, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (received == 0) {
            raise_link_end(LinkEnd::client_left);
            return console_client_left;
        }
        if (received < 0) {
            int error = WSAGetLastError();
            if (!is_would_block(error)) {
                // A reset or failed connection: the client is gone, as at the
                // end of the stream. Retrying would hold the supervisor.
                raise_link_end(LinkEnd::receive_failed, error);
                return console_client_left;
            }
            if (client_ready == WSA_INVALID_EVENT) {
                make_blocking(client_socket);
            }
            if (Interrupt why = wait_for_client(client_ready); why != Interrupt::none) return give_up(why);
            continue;
        }
        for (int i = 0; i < received; ++i) {
            const char byte = chunk[static_cast<std::size_t>(i)];
            if (byte == '\x7f') {
                if (line.length > 0) {
                    send_text(screens::delete_echo);
                    --line.length;
                } else {
                    send_text(screens::bell);
                }
            } else if (byte == '\r') {
                if (run_line(line) == CommandResult::enter_relay) {
                    hand_over(chunk.data() + i + 1, received - i - 1);
                    return console_entered_relay;
                }
                send_text(screens::prompt);
                line.length = 0;
                if (Interrupt why = pending_interrupt(); why != Interrupt::none) return give_up(why);
            } else if (line.length < line_capacity) {
                line.bytes[line.length++] = byte;
                send(client_socket, &byte, 1, 0);  // echo, one send per byte
            } else {
                send_text(screens::bell);
            }
        }
    }
}

}  // namespace

int run_console() {
    relay_first_bytes.count = 0;
    // While the console runs, the socket is selected for reading on an event
    // of its own (which makes it non-blocking); the pumps get it back
    // blocking, without the association.
    WSAEVENT client_ready = WSACreateEvent();
    if (client_ready != WSA_INVALID_EVENT && WSAEventSelect(client_socket, client_ready, FD_READ | FD_CLOSE) != 0) {
        WSACloseEvent(client_ready);
        client_ready = WSA_INVALID_EVENT;
    }
    int result = converse(client_ready);
    if (client_ready != WSA_INVALID_EVENT) {
        WSAEventSelect(client_socket, nullptr, 0);
        make_blocking(client_socket);
        WSACloseEvent(client_ready);
    }
    return result;
}
