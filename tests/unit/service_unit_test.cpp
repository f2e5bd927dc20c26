// The unit that CreateServiceA writes, as systemd rates its sandbox: the
// exposure level of `systemd-analyze security --offline=yes` (0 safe .. 10
// unsafe) stays at 2.0 or below. Skipped where systemd-analyze is missing.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace winapi;

constexpr double exposure_limit = 2.0;

std::string analyze_tool() {
    for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "";
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

TEST(ServiceUnit, ExposureRatingIsAtMostTwo) {
    const std::string tool = analyze_tool();
    if (tool.empty()) GTEST_SKIP() << "no systemd-analyze";
    char dir_template[] = "/tmp/ttyhub-unit-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    ASSERT_EQ(setenv("TTYHUB_UNIT_DIR", dir.c_str(), 1), 0);

    // As the program installs itself.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceA(manager, "ttyhub", "ttyhub - a serial port server", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       "/usr/local/bin/ttyhub", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    const std::string out = run(tool + " security --offline=yes --no-pager " + dir + "/ttyhub.service 2>&1");
    std::filesystem::remove_all(dir);
    // std::regex is left out: GCC 12 reports its own std::function as maybe
    // uninitialised in the sanitizer builds, which fail on warnings.
    constexpr std::string_view label = "Overall exposure level for ttyhub.service: ";
    const std::size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    const double rating = std::strtod(out.c_str() + at + label.size(), nullptr);
    EXPECT_LE(rating, exposure_limit) << out;
}

}  // namespace
