/*
 * Checks that a text in seconds becomes a delay in milliseconds, capped at 30 seconds, with 5
 * seconds and a logged warning for text that gives no usable number. The log is created before the
 * parse, so a row can state both the result and whether the warning appears.
 */
#include "AnalyticsCore/Engine/TerminateDelay.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace terminate_delay_test {
namespace {

using Orlix::Analytics::ParseTerminateDelay;

struct DelayCase {
    const char* name;
    const wchar_t* text;
    std::int64_t milliseconds;
    bool warned;
};

class TerminateDelayCases : public ::testing::TestWithParam<DelayCase> {};

TEST_P(TerminateDelayCases, ReadsSecondsCapsAndFallsBack) {
    const DelayCase& c = GetParam();
    AnalyticsCore::testing::AnalyticsTestLog log;
    EXPECT_EQ(ParseTerminateDelay(c.text).count(), c.milliseconds);
    EXPECT_EQ(log.Has("is not a number of seconds; using 5 seconds"), c.warned) << log.Dump();
}

// The cap is silent: 31 gives 30000 without a warning, and so do digits too long for 64 bits. "-3"
// is not clamped to 0 but falls back to 5000 with the warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminateDelayCases,
    ::testing::Values(DelayCase{"Zero", L"0", 0, false}, DelayCase{"Five", L"5", 5000, false},
                      DelayCase{"Thirty", L"30", 30000, false}, DelayCase{"ThirtyOne", L"31", 30000, false},
                      DelayCase{"InstallerValue", L"30000", 30000, false},
                      DelayCase{"Past32Bits", L"99999999999", 30000, false},
                      DelayCase{"Past64Bits", L"123456789012345678901234567890", 30000, false},
                      DelayCase{"BlanksSignAndTail", L"  +7s", 7000, false}, DelayCase{"Letters", L"x", 5000, true},
                      DelayCase{"Empty", L"", 5000, true}, DelayCase{"Negative", L"-3", 5000, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace terminate_delay_test
