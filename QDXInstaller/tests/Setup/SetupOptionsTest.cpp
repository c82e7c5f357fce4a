/*
 * Checks how the setup reads its wait and migration switches from the argument list. Each labelled
 * row is parsed into a fresh options object, whose two flags and timeout are compared with the
 * row; the label also names the test.
 */
#include "QDXInstaller/src/Setup/SetupOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setup_options_test {
namespace {

struct OptionsCase {
    const char* label;
    std::vector<std::wstring> arguments;
    bool wait;
    bool migration;
    std::uint32_t timeout;
};

class SetupOptionsParsing : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(SetupOptionsParsing, ReadsWaitAndMigration) {
    const OptionsCase& c = GetParam();
    const Installer::SetupOptions options(c.arguments);
    EXPECT_EQ(options.wait, c.wait);
    EXPECT_EQ(options.migration, c.migration);
    EXPECT_EQ(options.waitTimeout, c.timeout);
}

// A timeout is read as far as its digits go: " +42x" gives 42, and text without a number gives 0,
// the same as a plain /wait. 4294967296 is one past the 32-bit range and also gives 0, while -1
// wraps to 4294967295. Switch names are case-sensitive, and of two /wait arguments the first
// counts.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupOptionsParsing,
    ::testing::Values(OptionsCase{"none", {}, false, false, 0},
                      OptionsCase{"others", {L"/silent=1", L"/offline", L"plain"}, false, false, 0},
                      OptionsCase{"wait", {L"/wait"}, true, false, 0},
                      OptionsCase{"waitMinus", {L"-wait"}, true, false, 0},
                      OptionsCase{"waitCapital", {L"/Wait"}, false, false, 0},
                      OptionsCase{"waitTimeout", {L"/wait=5000"}, true, false, 5000},
                      OptionsCase{"waitBlanksAndSign", {L"/wait= +42x"}, true, false, 42},
                      OptionsCase{"waitNotANumber", {L"/wait=abc"}, true, false, 0},
                      OptionsCase{"waitTooLarge", {L"/wait=4294967296"}, true, false, 0},
                      OptionsCase{"waitNegativeWraps", {L"/wait=-1"}, true, false, 4294967295u},
                      OptionsCase{"migration", {L"/migration=ignored"}, false, true, 0},
                      OptionsCase{"both", {L"/silent", L"-migration", L"/wait=10"}, true, true, 10},
                      OptionsCase{"firstWaitCounts", {L"/wait=7", L"/wait=9"}, true, false, 7}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace setup_options_test
