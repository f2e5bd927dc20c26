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
// 0 when the entry was created or deleted, 1 when a step failed.
int install_service(const char* path);
int remove_service();
