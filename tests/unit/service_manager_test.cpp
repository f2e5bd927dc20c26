// CreateServiceA on Linux refuses a binary path that systemd could not run
// as the program of a unit: anything but an absolute path is an invalid
// name, and nothing is written.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

using namespace winapi;

constexpr DWORD ERROR_INVALID_NAME = 123;  // Windows' code, as the layer reports it

TEST(ServiceManager, ProgramMustBeAnAbsolutePath) {
    char dir_template[] = "/tmp/ttyhub-units-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    ASSERT_EQ(setenv("TTYHUB_UNIT_DIR", dir.c_str(), 1), 0);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    auto create = [&](const char* path) {
        return CreateServiceA(manager, "ttyhub", "ttyhub - a serial port server", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    };
    for (const char* path : {"./ttyhub", "ttyhub", "bin/ttyhub", "-opt/ttyhub", "\"./my dir/ttyhub\" -x", "C:ttyhub"}) {
        SCOPED_TRACE(path);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(create(path), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    SC_HANDLE service = create("\"/opt/my dir/ttyhub\" -x");
    EXPECT_NE(service, nullptr) << GetLastError();
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    unsetenv("TTYHUB_UNIT_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
