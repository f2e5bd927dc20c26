// Installing and removing the service entry "ttyhub".
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host.h"

int install_service(const char* path) {
    // Not examined: if it failed, CreateServiceA fails too.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A path with a blank is quoted, unless it already starts with a quote,
    // so that the service manager does not run a prefix of it.
    static std::array<char, 32767 + 3> quoted;  // the longest Windows path, two quotes and a NUL
    std::string_view given(path);
    const char* binary = path;
    if (given.find(' ') != std::string_view::npos && given.front() != '"' && given.size() + 3 <= quoted.size()) {
        quoted[0] = '"';
        std::memcpy(quoted.data() + 1, given.data(), given.size());
        quoted[given.size() + 1] = '"';
        quoted[given.size() + 2] = '\0';
        binary = quoted.data();
    }
    SC_HANDLE service = CreateServiceA(manager, service_name, service_display_name, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       binary, nullptr, nullptr, nullptr, nullptr, nullptr);
    int status = 1;
    if (service == nullptr) {
        std::fputs("CreateService failed\n", stdout);
    } else {
        std::printf("Created service 'ttyhub', binary path %s\n", path);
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
