// The operating-system interface of ttyhub: the Windows API subset the
// server calls. On Windows these are the real Windows and Winsock headers;
// elsewhere, our own implementation of the same names on POSIX.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>  // SIO_KEEPALIVE_VALS
#ifndef TCP_MAXRT
#define TCP_MAXRT 5  // ws2ipdef.h of the Windows SDK; older mingw-w64 headers lack it
#endif
// Windows wakes a select in one thread when another shuts its socket down;
// wine 8 does not, and the same program runs on both, so a waiting thread
// that is stopped that way also ends its wait now and then to look for the
// stop. The POSIX layer keeps the Windows behaviour and says so.
constexpr bool select_wakes_on_shutdown = false;
// What OutputDebugStringA writes reaches a debugger or a log collector, never
// standard error; the POSIX layer writes it to standard error.
constexpr bool debug_channel_is_stderr = false;
#else
#ifdef FD_ZERO
// <sys/select.h> declares fd_set and select under the same names; it comes
// with <cstdlib> and <string>, which the server's code does without.
#error "platform.h and <sys/select.h> (from <cstdlib> or <string>) cannot meet in one file"
#endif
#include "posix/win32.h"

using namespace winapi;

// The Winsock set macros: a set holds each socket once.
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_ISSET(s, set) ::winapi::WSAFDIsSet(static_cast<::winapi::SOCKET>(s), (set))
#define FD_SET(s, set)                                                           \
    do {                                                                         \
        if (!FD_ISSET((s), (set)) && (set)->fd_count < ::winapi::fd_set_size)     \
            (set)->fd_array[(set)->fd_count++] = static_cast<::winapi::SOCKET>(s); \
    } while (0)
#endif
