// The operating-system interface of ttyhub: the Windows API subset the
// server calls. On Windows these are the real Windows and Winsock headers;
// elsewhere, our own implementation of the same names on POSIX.
//
// Any standard header may come before or after this one. On POSIX the
// layer's names live in namespace winapi, and only those the server calls are
// brought in, one by one: the C library declares fd_set, timeval and select
// under the Winsock names too (<sys/select.h> comes with <cstdlib> and
// <string>), so the server never names those and waits for a readable socket
// through socket_readable below.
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

namespace winsock_sets {
using ::fd_set, ::timeval, ::select;
}  // namespace winsock_sets
#else
#include "posix/win32.h"

// Types and records.
using winapi::BOOL, winapi::WORD, winapi::DWORD, winapi::UINT, winapi::LONG, winapi::ULONG, winapi::HANDLE,
    winapi::LPVOID, winapi::LPDWORD, winapi::LPSTR, winapi::LPCSTR, winapi::SOCKET, winapi::WSAEVENT,
    winapi::LPSECURITY_ATTRIBUTES, winapi::LPDCB, winapi::LPCOMMTIMEOUTS, winapi::LPOVERLAPPED, winapi::SC_HANDLE,
    winapi::SERVICE_STATUS_HANDLE, winapi::CRITICAL_SECTION, winapi::DCB, winapi::COMMTIMEOUTS, winapi::OVERLAPPED,
    winapi::COMSTAT, winapi::sockaddr, winapi::sockaddr_in, winapi::WSADATA, winapi::tcp_keepalive, winapi::WSABUF,
    winapi::SERVICE_STATUS, winapi::SERVICE_TABLE_ENTRYA;
// Calls.
using winapi::GetLastError, winapi::SetLastError, winapi::CreateEventA, winapi::SetEvent, winapi::ResetEvent,
    winapi::WaitForSingleObject, winapi::WaitForMultipleObjects, winapi::CloseHandle, winapi::Sleep,
    winapi::CreateThread, winapi::InterlockedCompareExchange, winapi::InitializeCriticalSection,
    winapi::EnterCriticalSection, winapi::LeaveCriticalSection, winapi::OutputDebugStringA, winapi::CreateFileA,
    winapi::GetCommState, winapi::SetCommState, winapi::SetCommTimeouts, winapi::PurgeComm, winapi::ReadFile,
    winapi::WriteFile, winapi::GetOverlappedResult, winapi::CancelIo, winapi::CancelIoEx, winapi::ClearCommError,
    winapi::QueryDosDeviceA, winapi::WSAStartup, winapi::WSACleanup, winapi::WSAGetLastError, winapi::WSACreateEvent,
    winapi::WSAEventSelect, winapi::WSAResetEvent, winapi::WSACloseEvent, winapi::WSASend,
    winapi::WSAGetOverlappedResult, winapi::WSAIoctl, winapi::StartServiceCtrlDispatcherA,
    winapi::RegisterServiceCtrlHandlerA, winapi::SetServiceStatus, winapi::OpenSCManagerA, winapi::CreateServiceA,
    winapi::OpenServiceA, winapi::DeleteService, winapi::CloseServiceHandle, winapi::EscapeCommFunction,
    winapi::GetCommModemStatus, winapi::socket, winapi::bind, winapi::listen, winapi::accept, winapi::recv,
    winapi::send, winapi::shutdown, winapi::closesocket, winapi::ioctlsocket, winapi::setsockopt, winapi::htons,
    winapi::ntohs;
// Constants.
using winapi::debug_channel_is_stderr, winapi::select_wakes_on_shutdown;
using winapi::WSA_INVALID_EVENT, winapi::TRUE, winapi::FALSE, winapi::INVALID_HANDLE_VALUE, winapi::INVALID_SOCKET,
    winapi::SOCKET_ERROR, winapi::INFINITE, winapi::MAXDWORD, winapi::WAIT_OBJECT_0, winapi::WAIT_TIMEOUT,
    winapi::ERROR_FILE_NOT_FOUND, winapi::ERROR_ACCESS_DENIED, winapi::ERROR_INVALID_HANDLE, winapi::ERROR_GEN_FAILURE,
    winapi::ERROR_INVALID_PARAMETER, winapi::ERROR_OPERATION_ABORTED, winapi::ERROR_IO_PENDING, winapi::ERROR_TIMEOUT,
    winapi::WSA_OPERATION_ABORTED, winapi::WSA_IO_PENDING, winapi::WSAEINTR, winapi::WSAEWOULDBLOCK,
    winapi::WSAECONNRESET, winapi::WSAETIMEDOUT, winapi::GENERIC_READ, winapi::GENERIC_WRITE, winapi::OPEN_EXISTING,
    winapi::FILE_FLAG_OVERLAPPED, winapi::PURGE_RXABORT, winapi::PURGE_TXCLEAR, winapi::PURGE_RXCLEAR, winapi::NOPARITY,
    winapi::ODDPARITY, winapi::EVENPARITY, winapi::MARKPARITY, winapi::SPACEPARITY, winapi::ONESTOPBIT,
    winapi::ONE5STOPBITS, winapi::TWOSTOPBITS, winapi::DTR_CONTROL_DISABLE, winapi::DTR_CONTROL_ENABLE,
    winapi::RTS_CONTROL_DISABLE, winapi::RTS_CONTROL_ENABLE, winapi::RTS_CONTROL_HANDSHAKE, winapi::AF_INET,
    winapi::SOCK_STREAM, winapi::IPPROTO_TCP, winapi::TCP_NODELAY, winapi::SOL_SOCKET, winapi::SO_KEEPALIVE,
    winapi::SO_SNDTIMEO, winapi::SO_SNDBUF, winapi::TCP_MAXRT, winapi::MSG_PEEK, winapi::SD_BOTH, winapi::SOMAXCONN,
    winapi::FD_READ, winapi::FD_ACCEPT, winapi::FD_CLOSE, winapi::SIO_KEEPALIVE_VALS, winapi::FIONBIO,
    winapi::INADDR_ANY, winapi::SERVICE_WIN32_OWN_PROCESS, winapi::SERVICE_WIN32, winapi::SERVICE_STOPPED,
    winapi::SERVICE_START_PENDING, winapi::SERVICE_STOP_PENDING, winapi::SERVICE_RUNNING, winapi::SERVICE_ACCEPT_STOP,
    winapi::SERVICE_CONTROL_STOP, winapi::SERVICE_CONTROL_INTERROGATE, winapi::SERVICE_AUTO_START,
    winapi::SERVICE_ERROR_NORMAL, winapi::SC_MANAGER_ALL_ACCESS, winapi::SERVICE_ALL_ACCESS, winapi::DELETE,
    winapi::SETRTS, winapi::CLRRTS, winapi::SETDTR, winapi::CLRDTR, winapi::SETBREAK, winapi::CLRBREAK,
    winapi::MS_CTS_ON, winapi::MS_DSR_ON, winapi::MS_RING_ON, winapi::MS_RLSD_ON, winapi::CE_OVERRUN,
    winapi::CE_RXPARITY, winapi::CE_FRAME, winapi::CE_BREAK;

namespace winsock_sets {
using winapi::fd_set, winapi::timeval, winapi::select;
}  // namespace winsock_sets
#endif

// Waits up to `ms` milliseconds (INFINITE: no limit) until `s` is readable:
// data, the end of the stream or an error, which a receive then tells apart.
// Returns what select does: 1 readable, 0 on the time-out, SOCKET_ERROR.
inline int socket_readable(SOCKET s, DWORD ms) {
    winsock_sets::fd_set readable;
    readable.fd_count = 1;  // a Winsock set: the count, then the sockets
    readable.fd_array[0] = s;
    winsock_sets::timeval limit = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    return winsock_sets::select(0, &readable, nullptr, nullptr, ms == INFINITE ? nullptr : &limit);
}
