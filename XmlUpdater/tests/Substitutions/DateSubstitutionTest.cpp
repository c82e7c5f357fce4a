/*
 * Drives CDateSubstitution with a fixed clock and a fixed zone offset, so that expected dates and
 * epoch seconds are constants. The argument has the form date@pattern|format, with pattern and
 * format optional. One table covers parsing, day names, epoch conversion and failures, and checks
 * the answer together with the log. Two separate tests cover an output that is too long and the
 * effect of the zone on the same instant.
 */
#include "XmlUpdater/Substitutions/DateSubstitution.h"

#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"
#include "XmlUpdater/tests/Substitutions/FixedTime.h"

#include <gtest/gtest.h>

namespace XMLUpdater::v3 {
namespace date_substitution_test {
namespace {

using testing::CapturedEngineLog;
using testing::FixedClock;
using testing::FixedOffsetZone;

// 2024-04-30 23:30:00 UTC: already 2024-05-01 01:30 two hours east of UTC.
constexpr std::int64_t kNow = 1714519800;
constexpr std::int64_t kTwoHoursEast = 2 * 3600;

// One call and its outcome. The name becomes the suffix of the test name, so it must be unique and
// made of letters, digits or underscores.
struct DateCase {
    const char* name;
    const wchar_t* arguments;
    const wchar_t* answer;
    const wchar_t* logLine;  // a level-1 line expected, or null for none
};

class DateSubstitution : public ::testing::TestWithParam<DateCase> {
protected:
    FixedClock clock_{kNow};
    FixedOffsetZone zone_{kTwoHoursEast};
};

// The log check works both ways: a case without a log line must leave the log empty, so an answer
// such as "Invalid DateTime" has to come back silently.
TEST_P(DateSubstitution, Answers) {
    const DateCase& c = GetParam();
    CapturedEngineLog log;
    CDateSubstitution handler(clock_, zone_);
    EXPECT_EQ(handler.Substitute(c.arguments, nullptr), c.answer);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Has(1, c.logLine)) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

// Local midnight of 2024-05-01 two hours east is 1714521600 - 7200 = 1714514400. In "yyyy yyyy"
// the first yyyy becomes 2024, then the first remaining yy becomes 24, leaving "2024 24yy".
// Lower-casing turns %Y into %y, hence 24. Elements are cut from the text at the pattern's
// positions: "2024-05" has 7 characters, so dd at offset 8 finds nothing. A readable but
// impossible date gives "Invalid DateTime" as text, yet the same kind of date gives !UNKNOWN when
// epoch output is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateSubstitution,
    ::testing::Values(
        DateCase{"TodayIsTheLocalDate", L"TODAY", L"2024-05-01", nullptr},
        DateCase{"TomorrowWithFormat", L"TOMORROW|dd/mm/yyyy", L"02/05/2024", nullptr},
        DateCase{"YesterdayAcrossTheMonth", L"YESTERDAY|yyyymmdd", L"20240430", nullptr},
        DateCase{"TodayIgnoresThePattern", L"TODAY@nonsense", L"2024-05-01", nullptr},
        DateCase{"TodayAsEpochKeepsTheTime", L"TODAY|epoch", L"1714519800", nullptr},
        DateCase{"DayNamesAreCaseSensitive", L"today", L"!UNKNOWN", L"failed to parse year: today"},
        DateCase{"TwoDigitYear99Is1999", L"12-31-99@mm-dd-yy", L"1999-12-31", nullptr},
        DateCase{"TwoDigitYear24Is2024", L"24-05-01@yy-mm-dd", L"2024-05-01", nullptr},
        DateCase{"TwoDigitYear70Is1970", L"70-05-01@yy-mm-dd", L"1970-05-01", nullptr},
        DateCase{"LocalMidnightAsEpoch", L"2024-05-01@yyyy-mm-dd|epoch", L"1714514400", nullptr},
        DateCase{"PatternAndFormatAreLowerCased", L"2024-05-01@YYYY-MM-DD|DD.MM.YYYY", L"01.05.2024", nullptr},
        DateCase{"UpperCaseDirectiveActsLowerCase", L"2024-05-01@yyyy-mm-dd|%Y", L"24", nullptr},
        DateCase{"OnlyFirstTokenOccurrenceIsReplaced", L"2024-05-01@yyyy-mm-dd|yyyy yyyy", L"2024 24yy", nullptr},
        DateCase{"PositionsNotSeparatorsMatter", L"01052024@ddmmyyyy", L"2024-05-01", nullptr},
        DateCase{"EpochSecondsToLocalDate", L"1714519800@epoch", L"2024-05-01", nullptr},
        DateCase{"EpochPatternIsLowerCased", L"1714519800@EPOCH|yyyy", L"2024", nullptr},
        DateCase{"EpochStopsAtFirstNonDigit", L"1714519800xyz@epoch", L"2024-05-01", nullptr},
        DateCase{"EpochZeroIsAFailure", L"0@epoch", L"!UNKNOWN", L"failed to convert epoch date: 0"},
        DateCase{"EpochWithoutNumber", L"soon@epoch", L"!UNKNOWN", L"failed to convert epoch date: soon"},
        DateCase{"EpochBeyondTheCalendar", L"9000000000000000000@epoch", L"Invalid DateTime", nullptr},
        DateCase{"ThirtiethOfFebruaryIsInvalid", L"2024-02-30@yyyy-mm-dd", L"Invalid DateTime", nullptr},
        DateCase{"NoPatternCannotFindTheYear", L"2024-05-01", L"!UNKNOWN", L"failed to parse year: 2024-05-01"},
        DateCase{"PatternWithoutMonth", L"2024-05-01@yyyy", L"!UNKNOWN", L"failed to parse month: 2024-05-01"},
        DateCase{"PatternWithoutDay", L"2024-05-01@yyyy-mm", L"!UNKNOWN", L"failed to parse day: 2024-05-01"},
        DateCase{"DayBeyondTheText", L"2024-05@yyyy-mm-dd", L"!UNKNOWN", L"failed to parse day: 2024-05"},
        DateCase{"ElementWithoutDigits", L"xx-05-01@yy-mm-dd", L"!UNKNOWN",
                 L"failed to convert date element(s) to int: year = xx, month = 05, day = 01"},
        DateCase{"EpochOutputBefore1900IsZero", L"1850-01-01@yyyy-mm-dd|epoch", L"0", nullptr},
        DateCase{"EpochOutputBefore1970IsNegative", L"1950-01-01@yyyy-mm-dd|epoch", L"-631159200", nullptr},
        DateCase{"EpochOutputOfInvalidDate", L"2023-02-29@yyyy-mm-dd|epoch", L"!UNKNOWN",
                 L"GetAsSystemTime failed: 87"}),
    [](const auto& info) { return std::string(info.param.name); });

// The format holds 300 characters that are no date tokens, so the output would be as long and must
// be refused with !UNKNOWN.
TEST(DateSubstitutionFormat, OverlongResultIsLoggedOnce) {
    CapturedEngineLog log;
    FixedClock clock(kNow);
    FixedOffsetZone zone(0);
    CDateSubstitution handler(clock, zone);
    EXPECT_EQ(handler.Substitute(L"TODAY|" + std::wstring(300, L'x'), nullptr), L"!UNKNOWN");
    // Has to be fatal, because the next line indexes the first entry. The message text is left
    // open; only the count and the level are fixed.
    ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
    EXPECT_EQ(log.Lines()[0].level, 1);
}

// The instant is 23:30 UTC on 30 April, so an offset of zero keeps that day and two hours more
// reach 1 May. Parsed dates use the zone too: midnight at offset zero is 1714521600, which is 7200
// more than the table expects two hours east.
TEST(DateSubstitutionFormat, ZoneDecidesTheLocalDate) {
    FixedClock clock(kNow);
    FixedOffsetZone utc(0);
    FixedOffsetZone east(kTwoHoursEast);
    EXPECT_EQ(CDateSubstitution(clock, utc).Substitute(L"TODAY", nullptr), L"2024-04-30");
    EXPECT_EQ(CDateSubstitution(clock, east).Substitute(L"TODAY", nullptr), L"2024-05-01");
    EXPECT_EQ(CDateSubstitution(clock, utc).Substitute(L"2024-05-01@yyyy-mm-dd|epoch", nullptr), L"1714521600");
}

}  // namespace
}  // namespace date_substitution_test
}  // namespace XMLUpdater::v3
