// The installer's own custom actions (ttyhub.wxs), a DLL in its Binary table.
// - check_rfc2217: refuses a bad RFC2217 value before anything changes, and
//   names it in the installer's log (and, with a user interface, on screen).
// - keep_rfc2217: without RFC2217, takes the value of the installed service.
// - configure_service: writes the service's command line, the program's path
//   quoted, and at a maintenance install restarts the service with it.
// Windows Installer's service tables cannot do either: an existing entry is
// not changed at a maintenance install, and wine's installer writes the path
// unquoted.
// The program's headers first: the platform header brings winsock2.h before
// windows.h, as Winsock asks.
#include "host/host.h"
#include "relay/relay.h"
// After windows.h, which they need.
#include <msi.h>
#include <msiquery.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The ENTRIES of an RFC2217 value, separated by blanks: one for each port.
std::vector<std::wstring> entries_of(const std::wstring& value) {
    std::vector<std::wstring> entries;
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t end = value.find(L' ', at);
        if (end != at) entries.push_back(value.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        if (end == std::wstring::npos) break;
        at = end + 1;
    }
    return entries;
}

// Whether the program takes the value's ENTRIES, by its own parser
// (host/rfc2217_option.cpp); the refusal (empty when it takes them).
std::wstring rfc2217_refusal(const std::wstring& value) {
    const std::vector<std::wstring> entries = entries_of(value);
    Rfc2217Listener table[rfc2217_listener_max] = {};
    int count = 0;
    for (const std::wstring& entry : entries) {
        std::string narrow;
        for (wchar_t c : entry) narrow += c > 0 && c < 0x7f ? static_cast<char>(c) : '?';
        Rfc2217Listener listener = {};
        Rfc2217Why why = {};
        if (count == rfc2217_listener_max) return L"more than 16 ENTRIES";
        if (parse_rfc2217_entry(narrow.c_str(), &listener, &why) != rfc2217_entry_taken ||
            add_rfc2217_listener(listener, table, &count, &why) != rfc2217_entry_taken) {
            std::wstring text;
            for (const char* c = why.text; *c != '\0'; ++c) text += static_cast<wchar_t>(*c);
            return entries.size() == 1 ? text : entry + L": " + text;
        }
    }
    return {};
}

bool valid_rfc2217(const std::wstring& value) { return !entries_of(value).empty() && rfc2217_refusal(value).empty(); }

// A property's value; empty if it has none.
std::wstring get_property(MSIHANDLE install, const wchar_t* name) {
    wchar_t none[1] = L"";
    DWORD size = 0;
    if (MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) return {};
    std::wstring value(size + 1, L'\0');
    size += 1;
    if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
}

// One line to the log; an error is also shown when the installation has a
// user interface. The text is a field, not the template, so that brackets in
// a value are not formatted.
void say(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
    MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, L"ttyhub: [1]");
    MsiRecordSetStringW(record, 1, text.c_str());
    MsiProcessMessage(install, kind, record);
    MsiCloseHandle(record);
}

std::wstring refusal(const std::wstring& value) {
    const std::wstring why = entries_of(value).empty() ? L"no ENTRY in it" : rfc2217_refusal(value);
    return L"RFC2217=" + value + L" refused: " + why;
}

// The service's command line: the path, quoted if it has a blank (as -i
// writes it), and the RFC 2217 option for each ENTRY of the value.
std::wstring command_line(const std::wstring& path, const std::wstring& rfc2217) {
    std::wstring line = path.find(L' ') != std::wstring::npos ? L"\"" + path + L"\"" : path;
    for (const std::wstring& entry : entries_of(rfc2217)) line += L" --rfc2217 " + entry;
    return line;
}

// The service's command line; empty if it cannot be read.
std::wstring service_line(SC_HANDLE service) {
    DWORD size = 0;
    QueryServiceConfigW(service, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);  // aligned for the record
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (size == 0 || !QueryServiceConfigW(service, config, size, &size) || config->lpBinaryPathName == nullptr)
        return {};
    return config->lpBinaryPathName;
}

// Waits, at most `patience_ms`, for the service to leave its pending states;
// the state it ends in, or 0 if it could not be read.
DWORD settled_state(SC_HANDLE service, DWORD patience_ms, DWORD* exit_code) {
    SERVICE_STATUS status{};
    for (DWORD waited = 0;; waited += 100) {
        if (!QueryServiceStatus(service, &status)) return 0;
        *exit_code = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                            : status.dwWin32ExitCode;
        if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOPPED ||
            waited >= patience_ms)
            return status.dwCurrentState;
        Sleep(100);
    }
}

// Stops the service if it runs; true once it has stopped.
bool stop_service(SC_HANDLE service) {
    SERVICE_STATUS status{};
    DWORD exit_code = 0;
    if (settled_state(service, 30000, &exit_code) == SERVICE_STOPPED) return true;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    for (DWORD waited = 0; waited < 30000; waited += 100) {
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED) return true;
        Sleep(100);
    }
    return false;
}

// Starts the service; true once it runs. Its exit code if it ended instead.
bool start_service(SC_HANDLE service, DWORD* exit_code) {
    *exit_code = 0;
    if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        *exit_code = GetLastError();
        return false;
    }
    return settled_state(service, 30000, exit_code) == SERVICE_RUNNING;
}

}  // namespace

// Immediate, before an upgrade removes the entry: without RFC2217, the
// value the installed service runs with, if any, so that an upgrade or a
// maintenance install keeps it (KEPT_RFC2217 says it was kept).
extern "C" __declspec(dllexport) UINT __stdcall keep_rfc2217(MSIHANDLE install) {
    if (!get_property(install, L"RFC2217").empty()) return ERROR_SUCCESS;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == nullptr ? nullptr : OpenServiceW(manager, L"ttyhub", SERVICE_QUERY_CONFIG);
    std::wstring line;
    if (service != nullptr) {
        line = service_line(service);
        CloseServiceHandle(service);
    }
    if (manager != nullptr) CloseServiceHandle(manager);
    // Every "--rfc2217 ENTRY" of the line, blank-separated, in their order.
    const std::wstring option = L" --rfc2217 ";
    std::wstring value;
    for (std::size_t at = line.find(option); at != std::wstring::npos; at = line.find(option, at + 1)) {
        const std::size_t from = at + option.size();
        const std::size_t end = line.find(L' ', from);
        value += (value.empty() ? L"" : L" ") +
                 line.substr(from, end == std::wstring::npos ? std::wstring::npos : end - from);
    }
    if (value.empty() || !valid_rfc2217(value)) return ERROR_SUCCESS;
    MsiSetPropertyW(install, L"RFC2217", value.c_str());
    MsiSetPropertyW(install, L"KEPT_RFC2217", L"1");
    say(install, INSTALLMESSAGE_INFO, L"keeps RFC2217=" + value + L" of the installed service");
    return ERROR_SUCCESS;
}

// Immediate, before anything changes: RFC2217, if given, in the form the
// program takes.
extern "C" __declspec(dllexport) UINT __stdcall check_rfc2217(MSIHANDLE install) {
    const std::wstring value = get_property(install, L"RFC2217");
    if (value.empty() || valid_rfc2217(value)) return ERROR_SUCCESS;
    say(install, INSTALLMESSAGE_ERROR, refusal(value));
    return ERROR_INSTALL_FAILURE;
}

// Deferred, once the service entry exists: CustomActionData is
// "MODE|PROGRAM|RFC2217", MODE "install" (the entry is new: StartServices
// starts it) or "change" (a maintenance install: the running service is
// stopped and started again with the new line; if it does not start, the
// line it had is put back and started, and the installation fails).
extern "C" __declspec(dllexport) UINT __stdcall configure_service(MSIHANDLE install) {
    const std::wstring data = get_property(install, L"CustomActionData");
    const std::size_t first = data.find(L'|');
    const std::size_t second = first == std::wstring::npos ? first : data.find(L'|', first + 1);
    if (second == std::wstring::npos) {
        say(install, INSTALLMESSAGE_ERROR, L"configure_service: no data");
        return ERROR_INSTALL_FAILURE;
    }
    const bool change = data.compare(0, first, L"change") == 0;
    const std::wstring program = data.substr(first + 1, second - first - 1);
    const std::wstring rfc2217 = data.substr(second + 1);
    if (!rfc2217.empty() && !valid_rfc2217(rfc2217)) {
        say(install, INSTALLMESSAGE_ERROR, refusal(rfc2217));
        return ERROR_INSTALL_FAILURE;
    }
    const std::wstring line = command_line(program, rfc2217);

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == nullptr ? nullptr
                                           : OpenServiceW(manager, L"ttyhub",
                                                          SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG |
                                                              SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    if (service == nullptr) {
        say(install, INSTALLMESSAGE_ERROR,
            L"cannot open the service ttyhub (error " + std::to_wstring(GetLastError()) + L")");
        if (manager != nullptr) CloseServiceHandle(manager);
        return ERROR_INSTALL_FAILURE;
    }
    // The line it had, to put back.
    const std::wstring before = service_line(service);

    UINT result = ERROR_SUCCESS;
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, line.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
        say(install, INSTALLMESSAGE_ERROR,
            L"cannot set the service's command line " + line + L" (error " + std::to_wstring(GetLastError()) + L")");
        result = ERROR_INSTALL_FAILURE;
    } else {
        say(install, INSTALLMESSAGE_INFO, L"service command line " + line + L" (was " + before + L")");
        DWORD code = 0;
        if (change && !(stop_service(service) && start_service(service, &code))) {
            std::wstring text = L"the service did not start with " + line + L" (error " + std::to_wstring(code) + L")";
            if (!before.empty() &&
                ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, before.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                DWORD again = 0;
                stop_service(service);
                text += start_service(service, &again)
                            ? L"; it runs with " + before + L" again"
                            : L"; its command line is " + before + L" again, and that did not start either";
            }
            say(install, INSTALLMESSAGE_ERROR, text);
            result = ERROR_INSTALL_FAILURE;
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}
