/*
 * Checks the self log lines that reach standard error, and the formatting of UTC times. The line
 * tests go through capture, which sets the environment switch, runs one logging call and returns
 * what it wrote.
 */
#include <gtest/gtest.h>
#include "platform/process/EnvironmentVariables.h"

#include <cstdlib>
#include <regex>
#include <string>

#include "core_tech/error_category.h"
#include "etw-logging/detail/self_log.h"

namespace etw_logging::v1 {
namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. The variable
// is unset again at the end to keep later tests quiet.
std::string capture(bool enabled, void (*write)()) {
    if (enabled) {
        platform::WriteEnvironmentVariable(self_log_variable, std::string("1"));
    } else {
        platform::WriteEnvironmentVariable(self_log_variable, std::nullopt);
    }
    ::testing::internal::CaptureStderr();
    write();
    std::string output = ::testing::internal::GetCapturedStderr();
    platform::WriteEnvironmentVariable(self_log_variable, std::nullopt);
    return output;
}

TEST(self_log, writes_nothing_when_switched_off) {
    EXPECT_EQ(capture(false, [] { self_log({}, ETW_SELF_LOG_SITE(10, L"[etw] quiet %d"), 1); }), "");
}

TEST(self_log, plain_line_has_prefix_and_message) {
    const std::string line = capture(true, [] { self_log({}, ETW_SELF_LOG_SITE(300, L"[etw] value %d '%ls'"), 7, L"x"); });
    // Time, process name and ids differ from run to run and are matched by shape only; the site,
    // the message and the zero codes are matched exactly.
    const std::regex shape(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\]\['[^']*'\(0x0\)\]\[0:[0-9a-f]+:[0-9a-f]+ \(0x0\)\])"
        R"(\[self_log_test\.cpp:300\] \[etw\] value 7 'x'\n$)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(self_log, error_line_names_category_value_and_text) {
    const std::string line = capture(true, [] {
        self_log(core_tech::v1::make_win32_error(5), ETW_SELF_LOG_SITE(582, L"[etw] failed to log message"));
    });
    // The search stops at the opening parenthesis, leaving the wording of the error text open.
    const std::size_t tail = line.find("[self_log_test.cpp:582][win32:5] [etw] failed to log message (");
    EXPECT_NE(tail, std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
}

struct time_case {
    // Counted in units of 100 nanoseconds from the start of 1970, negative before it: 10000 units
    // are one millisecond.
    long long time;
    const char* text;
};

class iso_time : public ::testing::TestWithParam<time_case> {};

TEST_P(iso_time, formats_utc_with_milliseconds) {
    // The text takes 24 characters and the terminating null one more.
    char text[25];
    format_iso8601_utc_into(text, GetParam().time);
    EXPECT_STREQ(text, GetParam().text);
}

// The cases cover zero, milliseconds padded to three digits (12 becomes .012), the leap day of
// 2000, and a time before 1970, where -10000 must step back to .999 of the previous second.
INSTANTIATE_TEST_SUITE_P(cases, iso_time,
                         ::testing::Values(time_case{0, "1970-01-01T00:00:00.000Z"},
                                           time_case{17067024000120000LL,
                                                     "2024-01-31T12:00:00.012Z"},
                                           time_case{9517840000000000LL, "2000-02-29T00:26:40.000Z"},
                                           time_case{-10000, "1969-12-31T23:59:59.999Z"}));

}  // namespace
}  // namespace etw_logging::v1
