/*
 * Checks two date preconditions: one compares the Name date with the Value date, the other
 * compares Name with today plus Value days. Both table-driven tests fill the same three attributes
 * from a case and check the result together with the log, where a case without an expected line
 * demands silence. For the day-offset form, today comes from a DATE substitution with a fixed
 * clock and zone, so the results do not depend on when the tests run. The last two tests leave out
 * the DATE handler or the manager itself.
 */
#include "XmlUpdater/Preconditions/DateDeltaPrecondition.h"
#include "XmlUpdater/Preconditions/DatePrecondition.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Substitutions/DateSubstitution.h"
#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"
#include "XmlUpdater/tests/Substitutions/FixedTime.h"

#include <gtest/gtest.h>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;
using testing::FixedClock;
using testing::FixedOffsetZone;

// left and right become Name and Value. In the day-offset cases right holds a number of days
// instead of a date.
struct DateCase {
    const char* name;
    const wchar_t* left;
    const wchar_t* compare;
    const wchar_t* right;
    bool holds;
    const wchar_t* logLine;  // level 1, or null for no line
};

class DateCompare : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateCompare, Holds) {
    const DateCase& c = GetParam();
    CSubstitutionManager manager;
    AttributeTable attributes{{L"Name", c.left}, {L"Compare", c.compare}, {L"Value", c.right}};
    CapturedEngineLog log;
    EXPECT_EQ(CDatePrecondition().IsPreconditionSatisfied(attributes, &manager, nullptr), c.holds);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Has(1, c.logLine)) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

// A text that reads as year-month-day but names no real day, such as 2023-02-29, is not logged. It
// compares as unequal even to itself: EQ, LT and GE are false and NEQ is true. A text that does
// not read as a date, such as 2024-03 without a day, gives false and a level 1 line that tells
// whether Name or Value was the cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateCompare,
    ::testing::Values(
        DateCase{"LaterAcrossLeapDay", L"2024-03-01", L"GT", L"2024-02-29", true, nullptr},
        DateCase{"EarlierIsNotLater", L"2024-02-29", L"GT", L"2024-03-01", false, nullptr},
        DateCase{"Less", L"2023-12-31", L"LT", L"2024-01-01", true, nullptr},
        DateCase{"EqualWithoutLeadingZeros", L"2024-3-1", L"EQ", L"2024-03-01", true, nullptr},
        DateCase{"GreaterOrEqualWhenEqual", L"2024-03-01", L"GE", L"2024-03-01", true, nullptr},
        DateCase{"LessOrEqualWhenLater", L"2024-03-02", L"LE", L"2024-03-01", false, nullptr},
        DateCase{"NotEqual", L"2024-03-02", L"NEQ", L"2024-03-01", true, nullptr},
        DateCase{"InvalidIsNeverEqual", L"2023-02-29", L"EQ", L"2023-02-29", false, nullptr},
        DateCase{"InvalidIsAlwaysNotEqual", L"2023-02-29", L"NEQ", L"2023-02-29", true, nullptr},
        DateCase{"OneInvalidIsNotEqual", L"2023-02-29", L"NEQ", L"2023-03-01", true, nullptr},
        DateCase{"InvalidIsNeverLess", L"2023-02-29", L"LT", L"2024-01-01", false, nullptr},
        DateCase{"InvalidIsNeverGreaterOrEqual", L"2024-01-01", L"GE", L"2023-13-01", false, nullptr},
        DateCase{"TrailingTextIgnored", L"2024-03-01T10:00", L"EQ", L"2024-03-01", true, nullptr},
        DateCase{"SlashesDoNotParse", L"2024/03/01", L"EQ", L"2024-03-01", false,
                 L"failed to parse date from name: 2024/03/01"},
        DateCase{"ValueDoesNotParse", L"2024-03-01", L"EQ", L"2024-03", false,
                 L"failed to parse date from value: 2024-03"},
        DateCase{"SpaceBeforeSeparatorDoesNotParse", L"2024 -03-01", L"EQ", L"2024-03-01", false,
                 L"failed to parse date from name: 2024 -03-01"},
        DateCase{"UnknownName", L"!UNKNOWN", L"EQ", L"2024-03-01", false,
                 L"failed to parse date from name: !UNKNOWN"},
        DateCase{"UnknownOperator", L"2024-03-01", L"eq", L"2024-03-01", false, L"Unknown comparison operator: eq"}),
    [](const auto& info) { return std::string(info.param.name); });

// 2024-05-01 10:00 UTC.
constexpr std::int64_t kNow = 1714557600;

class DateDelta : public ::testing::TestWithParam<DateCase> {
protected:
    // The precondition finds today by expanding [DATE:TODAY] through the manager, so the handler
    // has to be registered before the first evaluation.
    DateDelta() {
        manager_.RegisterSubstitution(L"DATE", std::make_unique<CDateSubstitution>(clock_, zone_));
    }

    // Declared before manager_ and so destroyed after it: the handler built with this clock and
    // zone goes away first.
    FixedClock clock_{kNow};
    FixedOffsetZone zone_{0};
    CSubstitutionManager manager_;
};

TEST_P(DateDelta, Holds) {
    const DateCase& c = GetParam();
    AttributeTable attributes{{L"Name", c.left}, {L"Compare", c.compare}, {L"Value", c.right}};
    CapturedEngineLog log;
    EXPECT_EQ(CDateDeltaPrecondition().IsPreconditionSatisfied(attributes, &manager_, nullptr), c.holds);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Has(1, c.logLine)) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

// Today is 2024-05-01, so Value -30 means 2024-04-01: 2024-03-31 is less, while 2024-04-01 itself
// is only less or equal. Value 365 lands on 2025-05-01, as no leap day lies between. The day count
// must fit a signed 32-bit number: 2147483648 is refused with a log line, while 2147483647
// converts but leads past the calendar, which acts like an invalid date and makes NEQ true without
// a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateDelta,
    ::testing::Values(
        DateCase{"TodayEqualsTodayPlusZero", L"2024-05-01", L"EQ", L"0", true, nullptr},
        DateCase{"TodayIsBeforeTomorrow", L"2024-05-01", L"LT", L"1", true, nullptr},
        DateCase{"TodayIsAfterYesterday", L"2024-05-01", L"GT", L"-1", true, nullptr},
        DateCase{"InstalledMoreThanThirtyDaysAgo", L"2024-03-31", L"LT", L"-30", true, nullptr},
        DateCase{"InstalledExactlyThirtyDaysAgo", L"2024-04-01", L"LT", L"-30", false, nullptr},
        DateCase{"ExactlyThirtyDaysAgoIsLessOrEqual", L"2024-04-01", L"LE", L"-30", true, nullptr},
        DateCase{"FutureGreaterOrEqual", L"2025-05-01", L"GE", L"365", true, nullptr},
        DateCase{"NotEqual", L"2024-05-02", L"NEQ", L"0", true, nullptr},
        DateCase{"InvalidNameIsNotEqual", L"2024-02-30", L"NEQ", L"0", true, nullptr},
        DateCase{"InvalidNameIsNeverEqual", L"2024-02-30", L"EQ", L"2", false, nullptr},
        DateCase{"NameDoesNotParse", L"yesterday", L"EQ", L"-1", false, L"failed to parse date from name: yesterday"},
        DateCase{"DaysNotANumber", L"2024-05-01", L"EQ", L"soon", false, L"Unable to convert soon to integers"},
        DateCase{"DaysBeyond32Bits", L"2024-05-01", L"EQ", L"2147483648", false,
                 L"Unable to convert 2147483648 to integers, out of range"},
        DateCase{"ReferenceBeyondTheCalendar", L"2024-05-01", L"NEQ", L"2147483647", true, nullptr},
        DateCase{"UnknownOperator", L"2024-05-01", L"Eq", L"0", false, L"Unknown comparison operator: Eq"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text that does not parse is the expanded !UNKNOWN, yet the log line quotes the Value
// attribute, 0.
TEST(DateDeltaWithoutDate, TodayThatDoesNotExpandIsLoggedWithTheValue) {
    CSubstitutionManager manager;  // no DATE handler: [DATE:TODAY] expands to "!UNKNOWN"
    AttributeTable attributes{{L"Name", L"2024-05-01"}, {L"Compare", L"EQ"}, {L"Value", L"0"}};
    CapturedEngineLog log;
    EXPECT_FALSE(CDateDeltaPrecondition().IsPreconditionSatisfied(attributes, &manager, nullptr));
    EXPECT_TRUE(log.Has(1, L"failed to parse date from value: 0")) << log.Dump();
}

// Both preconditions need the manager to expand their attributes; with a null one they return
// false, and a level 1 line is logged.
TEST(DateDeltaWithoutDate, NoManagerIsFalse) {
    AttributeTable attributes{{L"Name", L"2024-05-01"}, {L"Compare", L"EQ"}, {L"Value", L"0"}};
    CapturedEngineLog log;
    EXPECT_FALSE(CDateDeltaPrecondition().IsPreconditionSatisfied(attributes, nullptr, nullptr));
    EXPECT_FALSE(CDatePrecondition().IsPreconditionSatisfied(attributes, nullptr, nullptr));
    EXPECT_TRUE(log.Has(1, L"invalid substitutor")) << log.Dump();
}

}  // namespace
}  // namespace XMLUpdater::v3
