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
// `rfc2217` (a value parse_rfc2217_option took), the service's command line
// runs it with "--rfc2217 <value>".
int install_service(const char* path, const char* rfc2217 = nullptr);
int remove_service();

// "--rfc2217 COMn[:PORT]": COMn from COM1 to COM16, PORT from 1 to 65535
// but not 9600 (2217 when left out). False for anything else.
struct Rfc2217Listener;
bool parse_rfc2217_option(const char* value, Rfc2217Listener* listener);
// Says on standard output why the value (nullptr: none was given) is
// refused; returns the exit status, 1.
int refuse_rfc2217_option(const char* value);
