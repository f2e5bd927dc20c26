// The service: status reports, the stop control and the debugger channel.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console/console.h"
#include "diagnostics/diagnostics.h"
#include "host/host.h"
#include "relay/relay.h"

namespace {

struct ServiceStatusRecord {
    SERVICE_STATUS status;
    SERVICE_STATUS_HANDLE handle;
};

ServiceStatusRecord service_status = {};

void report_status() {
    if (!SetServiceStatus(service_status.handle, &service_status.status))
        debug_print(" [ttyhub] SetServiceStatus error %ld\n", static_cast<long>(GetLastError()));
}

}  // namespace

void debug_print(const char* format, long value) {
    std::string_view text(format);
    if (text.size() >= 1000) return;
    // The one %d or %ld is filled in here, so that any format is safe to pass.
    char line[1024];
    std::size_t n = 0;
    auto put = [&](std::string_view piece) {
        piece = piece.substr(0, sizeof line - 1 - n);
        if (piece.empty()) return;  // an empty view may hold no pointer at all
        std::memcpy(line + n, piece.data(), piece.size());
        n += piece.size();
    };
    bool filled = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            put("%");
            ++i;
        } else if (!filled && text.substr(i, 2) == "%d") {
            char number[24];
            put(std::string_view(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%ld", value))));
            filled = true;
            ++i;
        } else if (!filled && text.substr(i, 3) == "%ld") {
            char number[24];
            put(std::string_view(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%ld", value))));
            filled = true;
            i += 2;
        } else {
            put(text.substr(i, 1));
        }
    }
    post_diagnostic(to_debugger, std::string_view(line, n));
}

void WINAPI service_entry(DWORD, LPSTR*) {
    // The service type says both own-process and share-process, although
    // the entry is installed as an own-process service.
    service_status.status.dwServiceType = SERVICE_WIN32;
    service_status.status.dwCurrentState = SERVICE_START_PENDING;
    service_status.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    service_status.status.dwWin32ExitCode = 0;
    service_status.status.dwServiceSpecificExitCode = 0;
    service_status.status.dwCheckPoint = 0;
    service_status.status.dwWaitHint = 0;

    // A service alone in its process may register under any name.
    service_status.handle = RegisterServiceCtrlHandlerA("ttyhub_com1[8n1,9k6] at 9600", service_control);
    if (service_status.handle == nullptr) {
        debug_print(" [ttyhub] RegisterServiceCtrlHandler failed %d\n", static_cast<long>(GetLastError()));
        return;
    }

    int error = 0;
    int code = server_start(&error);
    if (code != 0) {
        service_status.status.dwWin32ExitCode = static_cast<DWORD>(code);
        service_status.status.dwServiceSpecificExitCode = static_cast<DWORD>(error);
        service_status.status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(service_status.handle, &service_status.status);
        return;
    }
    service_status.status.dwCurrentState = SERVICE_RUNNING;
    report_status();

    run_supervisor(run_console);

    service_status.status.dwCurrentState = SERVICE_STOPPED;
    service_status.status.dwWin32ExitCode = 0;
    service_status.status.dwServiceSpecificExitCode = 0;
    SetServiceStatus(service_status.handle, &service_status.status);
}

void WINAPI service_control(DWORD control) {
    bool stop = false;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        service_status.status.dwWin32ExitCode = 0;
        service_status.status.dwCurrentState = SERVICE_STOP_PENDING;
        service_status.status.dwCheckPoint = 0;
        service_status.status.dwWaitHint = 0;
        report_status();
        stop = true;
        break;
    case SERVICE_CONTROL_INTERROGATE: break;
    default: debug_print(" [ttyhub] unrecognised opcode %ld\n", static_cast<long>(control)); break;
    }
    report_status();
    // Raised only after the last report: the service thread reports stopped
    // once it has released everything, and a stop-pending report arriving
    // after that would leave the service manager showing it stopping for good.
    // The stop's own line comes after it: the stop never waits for a line.
    if (stop) {
        SetEvent(relay_signals.stop_service);
        audit_stop_requested();
    }
}
