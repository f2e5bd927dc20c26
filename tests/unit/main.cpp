// The unit tests' entry, with two rules GoogleTest does not keep by itself:
// - a run whose filter selects no test fails: a ctest entry that names a
//   suite the binary no longer has must not pass;
// - a skipped test is listed with its reason, as "NAME ... skipped 'REASON'"
//   (the line scripts/test.sh collects from the Python suites too), and
//   under CI (the CI variable set and not "false", "no" or "0") it fails
//   the run: a green CI run has run every test.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool under_ci() {
    const char* v = std::getenv("CI");
    if (v == nullptr) return false;
    std::string s;
    for (const char* p = v; *p != '\0'; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)))
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return !(s.empty() || s == "0" || s == "false" || s == "no");
}

// The reason a skipped test gave (GTEST_SKIP() << "..."), on one line.
std::string skip_reason(const ::testing::TestResult& result) {
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(i);
        if (!part.skipped()) continue;
        for (const char* p = part.message(); *p != '\0'; ++p) reason += *p == '\n' ? ' ' : *p;
    }
    return reason.empty() ? "no reason given" : reason;
}

// Lists every skipped test; returns how many there were.
int report_skips(bool ci) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    int skipped = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            if (!info.should_run() || !info.result()->Skipped()) continue;
            ++skipped;
            const std::string reason = skip_reason(*info.result());
            if (ci)
                std::printf("%s.%s ... FAIL: would skip, and CI runs every test: %s\n", info.test_suite_name(),
                            info.name(), reason.c_str());
            else std::printf("%s.%s ... skipped '%s'\n", info.test_suite_name(), info.name(), reason.c_str());
        }
    }
    return skipped;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(list_tests)) return status;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() == 0) {
        std::printf("no test matches the filter '%s': FAILED\n", GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    const bool ci = under_ci();
    const int skipped = report_skips(ci);
    std::fflush(stdout);
    if (ci && skipped > 0) return 1;
    return status;
}
