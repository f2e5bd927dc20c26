// The service handles of this layer, shared by service_manager.cpp (the
// service entries: systemd unit files) and service_dispatcher.cpp (the
// running service: the sd_notify protocol and SIGTERM as the stop control).
#pragma once

#include "objects.h"
// objects.h first: the system headers below must not see the Windows names.
#include <unistd.h>

namespace winapi::detail {

// Windows error codes that only the service calls use.
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

// A descriptor closed at the end of its scope.
struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// Every HANDLE of Kind::service is one of these. A manager or service handle
// is closed through CloseServiceHandle (or CloseHandle); the status handle
// of the running service is process-wide and is never closed, as on Windows.
struct ServiceObject : Object {
    enum class Role { manager, service, status };
    explicit ServiceObject(Role r) : Object(Kind::service), role(r) {}
    Role role;
};

// The object behind an SC_HANDLE or SERVICE_STATUS_HANDLE of the given role,
// or nullptr with ERROR_INVALID_HANDLE recorded.
inline ServiceObject* as_service_object(HANDLE h, ServiceObject::Role role) {
    auto* o = static_cast<Object*>(h);
    if (o == nullptr || h == INVALID_HANDLE_VALUE || o->kind != Kind::service ||
        static_cast<ServiceObject*>(o)->role != role) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<ServiceObject*>(o);
}

}  // namespace winapi::detail
