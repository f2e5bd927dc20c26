// errno to Windows error codes: one table for file and device calls, one for
// socket calls, and the per-thread last error they are recorded in.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "objects.h"

namespace {

using namespace winapi;

// The name is streamed into the failure message, because the assertion itself shows only the two
// codes and not which errno produced them.
struct FileCase {
    int error;
    const char* name;
    DWORD expected;
};

// Several errno values fold into one Windows code, so the mapping cannot be reversed: ENOENT,
// ENXIO and ENODEV all give ERROR_FILE_NOT_FOUND. EDOM stands for every value without a row of its
// own and pins the fallback, ERROR_GEN_FAILURE.
const FileCase file_cases[] = {
    {0, "0", ERROR_SUCCESS},
    {ENOENT, "ENOENT", ERROR_FILE_NOT_FOUND},
    {ENXIO, "ENXIO", ERROR_FILE_NOT_FOUND},
    {ENODEV, "ENODEV", ERROR_FILE_NOT_FOUND},
    {ENOTDIR, "ENOTDIR", ERROR_PATH_NOT_FOUND},
    {EMFILE, "EMFILE", ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, "ENFILE", ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, "EACCES", ERROR_ACCESS_DENIED},
    {EPERM, "EPERM", ERROR_ACCESS_DENIED},
    {EBUSY, "EBUSY", ERROR_ACCESS_DENIED},
    {EWOULDBLOCK, "EWOULDBLOCK", ERROR_ACCESS_DENIED},  // a lock another program holds
    {EBADF, "EBADF", ERROR_INVALID_HANDLE},
    {ENOMEM, "ENOMEM", ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, "EEXIST", ERROR_FILE_EXISTS},
    {EINVAL, "EINVAL", ERROR_INVALID_PARAMETER},
    {ENOTTY, "ENOTTY", ERROR_INVALID_PARAMETER},
    {EPIPE, "EPIPE", ERROR_BROKEN_PIPE},
    {EIO, "EIO", ERROR_IO_DEVICE},
    {ETIMEDOUT, "ETIMEDOUT", ERROR_TIMEOUT},
    {ECANCELED, "ECANCELED", ERROR_OPERATION_ABORTED},
    {ENOSYS, "ENOSYS", ERROR_NOT_SUPPORTED},
    {EDOM, "EDOM (no closer code)", ERROR_GEN_FAILURE},
};

TEST(ErrorMapping, FileErrorsFromErrno) {
    for (const FileCase& c : file_cases) EXPECT_EQ(detail::error_from_errno(c.error), c.expected) << c.name;
}

struct SocketCase {
    int error;
    const char* name;
    int expected;
};

// The same errno can mean something else here than in the file table: EWOULDBLOCK is
// WSAEWOULDBLOCK rather than ERROR_ACCESS_DENIED, and EBADF is WSAENOTSOCK rather than
// ERROR_INVALID_HANDLE. EAGAIN has its own row although on Linux it equals EWOULDBLOCK.
const SocketCase socket_cases[] = {
    {EINTR, "EINTR", WSAEINTR},
    {EACCES, "EACCES", WSAEACCES},
    {EFAULT, "EFAULT", WSAEFAULT},
    {EINVAL, "EINVAL", WSAEINVAL},
    {EMFILE, "EMFILE", WSAEMFILE},
    {EWOULDBLOCK, "EWOULDBLOCK", WSAEWOULDBLOCK},
    {EAGAIN, "EAGAIN", WSAEWOULDBLOCK},
    {EINPROGRESS, "EINPROGRESS", WSAEINPROGRESS},
    {ENOTSOCK, "ENOTSOCK", WSAENOTSOCK},
    {EBADF, "EBADF (a closed socket)", WSAENOTSOCK},
    {EAFNOSUPPORT, "EAFNOSUPPORT", WSAEAFNOSUPPORT},
    {EADDRINUSE, "EADDRINUSE", WSAEADDRINUSE},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", WSAEADDRNOTAVAIL},
    {ENETDOWN, "ENETDOWN", WSAENETDOWN},
    {ENETUNREACH, "ENETUNREACH", WSAENETUNREACH},
    {ECONNABORTED, "ECONNABORTED", WSAECONNABORTED},
    {ECONNRESET, "ECONNRESET", WSAECONNRESET},
    {ENOBUFS, "ENOBUFS", WSAENOBUFS},
    {ENOTCONN, "ENOTCONN", WSAENOTCONN},
    {ESHUTDOWN, "ESHUTDOWN", WSAESHUTDOWN},
    {ETIMEDOUT, "ETIMEDOUT", WSAETIMEDOUT},
    {ECONNREFUSED, "ECONNREFUSED", WSAECONNREFUSED},
    {EHOSTUNREACH, "EHOSTUNREACH", WSAEHOSTUNREACH},
};

TEST(ErrorMapping, SocketErrorsFromErrno) {
    for (const SocketCase& c : socket_cases) EXPECT_EQ(detail::wsa_error_from_errno(c.error), c.expected) << c.name;
}

// The record functions both return the mapped code and store it for the calling thread, so each
// call is checked twice: by its result and by reading the last error back.
TEST(ErrorMapping, RecordedErrorIsTheLastError) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(detail::record_errno(EIO), ERROR_IO_DEVICE);
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_EQ(detail::record_wsa_errno(ECONNRESET), WSAECONNRESET);
    // WSAGetLastError and GetLastError read the same value, as on Windows.
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    // WSA codes are compared as int above, while GetLastError yields a DWORD; the cast keeps both
    // sides unsigned.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
}

TEST(ErrorMapping, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Neither ERROR_SUCCESS nor a code used in this test, so the check after the join passes only
    // if the thread really stored what it read.
    DWORD seen_there = 12345;
    std::thread other([&seen_there] {
        seen_there = GetLastError();  // a new thread starts with no error
        // Differs from the code set by the main thread, so a last error shared between threads
        // would show up in the final check.
        SetLastError(ERROR_IO_DEVICE);
    });
    // The join must come before seen_there is read: it orders the other thread's write before that
    // read, and a std::thread destroyed while still joinable ends the program.
    other.join();
    EXPECT_EQ(seen_there, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
