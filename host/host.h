// Process entry and service hosting: the run mode from the command line,
// the service entry and its control handler, and installing and removing
// the service entry.
#pragma once

#include "platform/platform.h"

constexpr const char* service_name = "ttyhub";
constexpr const char* service_display_name = "ttyhub - a serial port server";

// Writes the five usage lines to standard output.
void print_usage();

// The service main routine and its control handler.
void WINAPI service_entry(DWORD argc, LPSTR* argv);
void WINAPI service_control(DWORD control);

// Formats `format` with its one integer (%d or %ld) and writes it to the
// system debugger channel; a format of 1000 characters or more writes nothing.
void debug_print(const char* format, long value);

// "-i pathname" and "-r": create or delete the service entry "ttyhub" and
// print the result on standard output. Each returns the process exit status:
// 0 when the entry was created or deleted, 1 when a step failed. With
// `rfc2217_entries` (`rfc2217_entry_count` values parse_rfc2217_entry took, side
// by side), the service's command line runs it with "--rfc2217 ENTRY" for
// each, in their order.
int install_service(const char* path, char* const* rfc2217_entries = nullptr, int rfc2217_entry_count = 0);
int remove_service();

// "--rfc2217 ENTRY", ENTRY = COMn[:PORT][,WORD]...: COMn from COM1 to COM16,
// PORT from 1 to 65535 but not 9600 (2217 when left out), and each WORD a
// speed (digits, 1 to 2147483647), a framing (8N1, 7E1, 5N1.5: data bits 5
// to 8, parity N, O, E, M or S, stop bits 1, 1.5 or 2, one a serial driver
// takes), "takeover" or "refuse"; one of each kind at most.
struct Rfc2217Listener;

// Why a ENTRY is refused: the end of its refusal line, after "refused: ".
// A word of it longer than rfc2217_why_word_max is cut there and ends in
// "..." (the line names the whole ENTRY as well).
constexpr int rfc2217_why_word_max = 48;
struct Rfc2217Why {
    char text[160];
};

// Results of parse_rfc2217_entry and add_rfc2217_listener.
constexpr int rfc2217_entry_taken = 0;
constexpr int rfc2217_entry_bad_port = 1;           // the COMn[:PORT] part
constexpr int rfc2217_entry_empty_word = 2;         // a comma with no word after it
constexpr int rfc2217_entry_bad_word = 3;           // no speed, framing, takeover or refuse
constexpr int rfc2217_entry_bad_speed = 4;          // digits, but not 1 to 2147483647
constexpr int rfc2217_entry_framing_not_taken = 5;  // 5 data bits with 2 stop bits, 6 to 8 with 1.5
constexpr int rfc2217_entry_second_speed = 6;
constexpr int rfc2217_entry_second_framing = 7;
constexpr int rfc2217_entry_second_rule = 8;      // takeover or refuse again
constexpr int rfc2217_entry_com_port_taken = 9;   // another listener serves that COM port
constexpr int rfc2217_entry_tcp_port_taken = 10;  // another listener has that TCP port

// The listener ENTRY asks for in *listener (a speed of 0 and no framing: the
// console's; the rule takeover unless it says refuse). Returns
// rfc2217_entry_taken, or the first refusal, from left to right, with its
// text in *why.
int parse_rfc2217_entry(const char* entry, Rfc2217Listener* listener, Rfc2217Why* why);
// Appends `listener` to the first *count entries of `table` (room for
// rfc2217_listener_max) unless one of them serves its COM port or has its
// TCP port: rfc2217_entry_taken, or the refusal with its text in *why.
int add_rfc2217_listener(const Rfc2217Listener& listener, Rfc2217Listener* table, int* count, Rfc2217Why* why);
// Writes the refusal line of `entry` (nullptr: "--rfc2217" came without one)
// with `why` on standard output; returns the exit status, 1.
int refuse_rfc2217_option(const char* entry, const char* why);
