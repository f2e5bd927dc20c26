// Installing and removing the service entry "ttyhub".
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "relay/relay.h"

namespace {

constexpr std::string_view rfc2217_switch = " --rfc2217 ";
// The longest ENTRY parse_rfc2217_entry takes: "COM16:65535,2147483647,5N1.5,takeover"
// (the numbers at most 5 and 10 digits).
constexpr std::size_t rfc2217_entry_longest = 37;

}  // namespace

int install_service(const char* path, char* const* rfc2217_entries, int rfc2217_entry_count) {
    // Not examined: if it failed, CreateServiceA fails too.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A path with a blank is quoted, unless it already starts with a quote,
    // so that the service manager does not run a prefix of it; the service's
    // own options follow it.
    constexpr std::size_t options_room = rfc2217_listener_max * (rfc2217_switch.size() + rfc2217_entry_longest);
    // The longest Windows path, two quotes, the options, a NUL.
    static std::array<char, 32767 + 2 + options_room + 1> command;
    std::string_view given(path);
    const bool quote = given.find(' ') != std::string_view::npos && given.front() != '"';
    const char* binary = path;
    if (quote || rfc2217_entry_count > 0) {
        std::size_t n = 0;
        bool fits = true;
        auto put = [&](std::string_view piece) {
            if (!fits || piece.size() >= command.size() - n) {
                fits = false;
                return;
            }
            std::memcpy(command.data() + n, piece.data(), piece.size());
            n += piece.size();
        };
        if (quote) put("\"");
        put(given);
        if (quote) put("\"");
        for (int i = 0; i < rfc2217_entry_count; ++i) {
            put(rfc2217_switch);
            put(rfc2217_entries[i]);
        }
        command[n] = '\0';
        // Never a service without the options it was asked for: no command
        // line, and CreateService fails. A path too long to quote goes as given.
        if (fits) binary = command.data();
        else if (rfc2217_entry_count > 0) binary = nullptr;
    }
    SC_HANDLE service =
        CreateServiceA(manager, service_name, service_display_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr, nullptr, nullptr);
    int status = 1;
    if (service == nullptr) {
        std::fputs("CreateService failed\n", stdout);
    } else {
        std::printf("Created service 'ttyhub', binary path %s", path);
        for (int i = 0; i < rfc2217_entry_count; ++i) std::printf(" --rfc2217 %s", rfc2217_entries[i]);
        std::fputs("\n", stdout);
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
