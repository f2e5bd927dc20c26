// The service control manager on Linux: not yet connected to systemd.
#include "objects.h"

namespace winapi {
namespace detail {
bool close_service_handle(Object* o) {
    delete o;
    return true;
}
}  // namespace detail

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA*) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
}
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
SC_HANDLE CreateServiceA(SC_HANDLE, LPCSTR, LPCSTR, DWORD, DWORD, DWORD, DWORD, LPCSTR, LPCSTR, LPDWORD, LPCSTR,
                         LPCSTR, LPCSTR) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}
SC_HANDLE OpenServiceA(SC_HANDLE, LPCSTR, DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}
BOOL DeleteService(SC_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}
}  // namespace winapi
