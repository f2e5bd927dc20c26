// Installing and removing the service entry "ttyhub".
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host.h"

int install_service(const char* path, const char* rfc2217) {
    // Not examined: if it failed, CreateServiceA fails too.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A path with a blank is quoted, unless it already starts with a quote,
    // so that the service manager does not run a prefix of it; the service's
    // own options follow it.
    static std::array<char, 32767 + 3 + 64> command;  // the longest Windows path, two quotes, the option, a NUL
    std::string_view given(path);
    const bool quote = given.find(' ') != std::string_view::npos && given.front() != '"';
    const char* binary = path;
    if ((quote || rfc2217 != nullptr) && given.size() + 3 <= command.size() - 64) {
        const int n = std::snprintf(command.data(), command.size(), quote ? "\"%s\"%s%s" : "%s%s%s", path,
                                    rfc2217 != nullptr ? " --rfc2217 " : "", rfc2217 != nullptr ? rfc2217 : "");
        if (n > 0 && static_cast<std::size_t>(n) < command.size()) binary = command.data();
    }
    // Never a service without the option it was asked for: no command line, and CreateService fails.
    if (rfc2217 != nullptr && binary == path) binary = nullptr;
    SC_HANDLE service = CreateServiceA(manager, service_name, service_display_name, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       binary, nullptr, nullptr, nullptr, nullptr, nullptr);
    int status = 1;
    if (service == nullptr) {
        std::fputs("CreateService failed\n", stdout);
    } else {
        if (rfc2217 == nullptr)
            std::printf("Created service 'ttyhub', binary path %s\n", path);
        else
            std::printf("Created service 'ttyhub', binary path %s --rfc2217 %s\n", path, rfc2217);
        std::fputs("You should now start the service using the service manager.\n", stdout);
        CloseServiceHandle(service);
        status = 0;
    }
    std::fflush(stdout);
    // The manager handle is left to the end of the process.
    return status;
}

int remove_service() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        std::fputs("Couldn't open service manager\n", stdout);
        std::fflush(stdout);
        return 1;
    }
    int status = 1;
    SC_HANDLE service = OpenServiceA(manager, service_name, DELETE);
    if (service == nullptr) {
        std::fputs("Couldn't open ttyhub service\n", stdout);
    } else if (!DeleteService(service)) {
        std::fputs("Couldn't delete ttyhub service\n", stdout);
    } else {
        std::fputs("Deleted service 'ttyhub'\n", stdout);
        CloseServiceHandle(service);
        status = 0;
    }
    std::fflush(stdout);
    return status;
}
