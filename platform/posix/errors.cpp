// errno to Windows error codes, and the per-thread last error.
#include <cerrno>

#include "objects.h"

namespace winapi {
namespace {
// Keeps one error slot per thread and translates errno values into it, through one table for
// Windows codes and another for Winsock codes. Both getters read the same slot, so WSAGetLastError
// also returns a code that a file call stored. Nothing here clears the slot on success: it holds
// the last stored code until another replaces it.
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }
int WSAGetLastError() { return static_cast<int>(last_error); }

namespace detail {

// Several errnos share a code, so the original cannot always be recovered: EROFS becomes
// ERROR_ACCESS_DENIED, which errno_from_error turns into EACCES.
DWORD error_from_errno(int e) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT:
    // A device node with no device behind it reads as a missing file.
    case ENXIO:
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:  // a lock held by another program
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL:
    // ENOTTY is how an ioctl fails on a descriptor that does not support it, so GetCommState on
    // something other than a terminal reports an invalid parameter.
    case ENOTTY: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    // An unlisted errno still gives a failure code, never ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
    }
}

// Has no case for 0, which would come out as WSAEINVAL, so call it only after a failure.
int wsa_error_from_errno(int e) {
    switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case ENOTSOCK: return WSAENOTSOCK;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // Sending to a peer that has gone gives EPIPE, reported here as a reset; error_from_errno
    // gives ERROR_BROKEN_PIPE for the same errno.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

// The errno behind a Windows error code (the ERRNO= that systemd takes with
// a failed stop): the inverse of the two mappings above where a code stands
// for one errno, 0 elsewhere. Kept beside them so that the three agree.
int errno_from_error(DWORD code) {
    // One switch can serve both families because Winsock codes lie in a range of their own, above
    // the Windows codes used here.
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_PATH_NOT_FOUND: return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_OPERATION_ABORTED: return ECANCELED;
    case ERROR_IO_DEVICE: return EIO;
    case ERROR_TIMEOUT: return ETIMEDOUT;
    case WSAEINTR: return EINTR;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAENOPROTOOPT: return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAESOCKTNOSUPPORT: return ESOCKTNOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    // ENOMEM maps to this code too, but comes back as ENOBUFS.
    case WSAENOBUFS: return ENOBUFS;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return ESHUTDOWN;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    // ERROR_SUCCESS and ERROR_GEN_FAILURE both end here, so 0 does not by itself mean success.
    default: return 0;
    }
}

// Takes errno as an argument, so the caller can save it before cleanup calls change it.
DWORD record_errno(int e) {
    last_error = error_from_errno(e);
    return last_error;
}

// Stores the Winsock code in the slot shared with record_errno; ETIMEDOUT becomes WSAETIMEDOUT
// here but ERROR_TIMEOUT there, so the choice of recorder decides which code callers must compare
// with.
int record_wsa_errno(int e) {
    last_error = static_cast<DWORD>(wsa_error_from_errno(e));
    return static_cast<int>(last_error);
}

}  // namespace detail
}  // namespace winapi
