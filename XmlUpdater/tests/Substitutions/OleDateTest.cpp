/*
 * Pins down a date type that stores days since 1899-12-30 as a double, with the time of day as the
 * fraction. The tests go from building dates out of calendar fields, through conversion back to
 * fields, day arithmetic and comparison, to formatting. Invalid dates run through them as a value
 * of their own: they come from bad fields, a default constructor or leaving the supported range,
 * and later calls must cope with them.
 */
#include "XmlUpdater/Substitutions/OleDate.h"

#include <gtest/gtest.h>

namespace XMLUpdater::v3 {
namespace {

struct FieldsCase {
    const char* name;
    std::int64_t year, month, day, hour, minute, second;
    bool valid;
    double value;  // checked when valid
};

class OleDateFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(OleDateFields, ValidOnlyWhenTheFieldsRoundTrip) {
    const FieldsCase& c = GetParam();
    const OleDate date = OleDate::FromFields(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(date.IsValid(), c.valid);
    if (c.valid) {
        EXPECT_DOUBLE_EQ(date.Value(), c.value);
    }
}

// The fraction is added to the size of a negative day: 06:00 on day -1 is -1.25, not -0.75. Fields
// out of range are refused, not carried over, so hour 24 does not become the next day. HugeDay
// does not fit a 32-bit int, so the range check must see the full 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, OleDateFields,
    ::testing::Values(FieldsCase{"Epoch", 1899, 12, 30, 0, 0, 0, true, 0.0},
                      FieldsCase{"FirstDayOf1900", 1900, 1, 1, 0, 0, 0, true, 2.0},
                      FieldsCase{"NoonAfterEpoch", 1899, 12, 30, 12, 0, 0, true, 0.5},
                      // Before the epoch the fraction still counts forward from midnight.
                      FieldsCase{"MorningBeforeEpoch", 1899, 12, 29, 6, 0, 0, true, -1.25},
                      FieldsCase{"LeapDay", 2024, 2, 29, 0, 0, 0, true, 45351.0},
                      FieldsCase{"NoLeapDay", 2023, 2, 29, 0, 0, 0, false, 0},
                      FieldsCase{"ThirtiethOfFebruary", 2024, 2, 30, 0, 0, 0, false, 0},
                      FieldsCase{"Month13", 2024, 13, 1, 0, 0, 0, false, 0},
                      FieldsCase{"Month0", 2024, 0, 1, 0, 0, 0, false, 0},
                      FieldsCase{"Day0", 2024, 1, 0, 0, 0, 0, false, 0},
                      FieldsCase{"Day32", 2024, 1, 32, 0, 0, 0, false, 0},
                      FieldsCase{"FirstSupportedDay", 100, 1, 1, 0, 0, 0, true, -657434.0},
                      FieldsCase{"Year99", 99, 12, 31, 0, 0, 0, false, 0},
                      FieldsCase{"LastSupportedDay", 9999, 12, 31, 0, 0, 0, true, 2958465.0},
                      FieldsCase{"Year10000", 10000, 1, 1, 0, 0, 0, false, 0},
                      FieldsCase{"Hour24", 2024, 1, 1, 24, 0, 0, false, 0},
                      FieldsCase{"HugeDay", 2024, 1, 4000000000LL, 0, 0, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OleDate, CivilRoundTripRoundsToTheNearestSecond) {
    platform::CivilTime time;
    // 45351 is 2024-02-29, and the fraction is 47655.4 seconds, which rounds down to 13:14:15.
    ASSERT_TRUE(OleDate::ValueToCivil(45351.0 + (3600.0 * 13 + 60 * 14 + 15.4) / 86400.0, time));
    EXPECT_EQ(time.year, 2024);
    EXPECT_EQ(time.month, 2);
    EXPECT_EQ(time.day, 29);
    EXPECT_EQ(time.hour, 13);
    EXPECT_EQ(time.minute, 14);
    EXPECT_EQ(time.second, 15);
    // Just before midnight rounds up into the next day.
    ASSERT_TRUE(OleDate::ValueToCivil(45351.0 + 86399.8 / 86400.0, time));
    EXPECT_EQ(time.day, 1);
    EXPECT_EQ(time.month, 3);
    EXPECT_EQ(time.hour, 0);
    // One day beyond either limit must fail.
    EXPECT_FALSE(OleDate::ValueToCivil(OleDate::kMaxValue + 1.0, time));
    EXPECT_FALSE(OleDate::ValueToCivil(OleDate::kMinValue - 1.0, time));
}

// Plain addition on the stored value would turn -1.25 into -0.25; the expected 0.25 shows that the
// result is brought back to the form used from the epoch on.
TEST(OleDate, AddDaysCrossesTheEpochAndMonthEnds) {
    const OleDate morning = OleDate::FromFields(1899, 12, 29, 6, 0, 0);
    EXPECT_DOUBLE_EQ(morning.AddDays(1).Value(), 0.25);   // 1899-12-30 06:00
    EXPECT_DOUBLE_EQ(morning.AddDays(-1).Value(), -2.25);  // 1899-12-28 06:00
    EXPECT_TRUE(OleDate::FromFields(2024, 2, 28).AddDays(1).IsEqualTo(OleDate::FromFields(2024, 2, 29)));
    EXPECT_TRUE(OleDate::FromFields(2024, 3, 1).AddDays(-1).IsEqualTo(OleDate::FromFields(2024, 2, 29)));
    // The day after the last supported one is invalid, and adding days to an invalid date does not
    // make it valid.
    EXPECT_FALSE(OleDate::FromFields(9999, 12, 31).AddDays(1).IsValid());
    EXPECT_FALSE(OleDate().AddDays(0).IsValid());
}

// Values are offset by 0.4 and 0.6 seconds, one on each side of the limit. Equality and order must
// agree: dates 0.4 seconds apart are equal, so neither may count as earlier.
TEST(OleDate, EqualityAllowsLessThanHalfASecond) {
    const OleDate base = OleDate::FromValue(45000.0);
    EXPECT_TRUE(base.IsEqualTo(OleDate::FromValue(45000.0 + 0.4 / 86400.0)));
    EXPECT_FALSE(base.IsEqualTo(OleDate::FromValue(45000.0 + 0.6 / 86400.0)));
    EXPECT_TRUE(base.IsEarlierThan(OleDate::FromValue(45000.0 + 0.6 / 86400.0)));
    EXPECT_FALSE(base.IsEarlierThan(OleDate::FromValue(45000.0 + 0.4 / 86400.0)));
    // -1.25 and -1.5 are 06:00 and 12:00 of the same day.
    EXPECT_TRUE(OleDate::FromValue(-1.25).IsEarlierThan(OleDate::FromValue(-1.5)));
    // An invalid date equals nothing, not even another invalid date, much like NaN.
    EXPECT_FALSE(base.IsEqualTo(OleDate()));
    EXPECT_FALSE(OleDate().IsEqualTo(OleDate()));
}

TEST(OleDate, FormatsThroughTheTimeFormatting) {
    std::wstring text;
    ASSERT_TRUE(OleDate::FromFields(2024, 5, 1, 13, 4, 5).Format(L"%d.%m.%Y %H:%M:%S %a %j", text));
    // %j counts from 1: January to April 2024 have 121 days, so 1 May is day 122.
    EXPECT_EQ(text, L"01.05.2024 13:04:05 Wed 122");
    // Formatting an invalid date succeeds with a fixed text and ignores the pattern, so the return
    // value does not tell whether the date was valid.
    ASSERT_TRUE(OleDate().Format(L"%Y", text));
    EXPECT_EQ(text, L"Invalid DateTime");
    // Output length is limited: 255 characters must pass and 300 must fail. The lengths between
    // are not pinned down here.
    EXPECT_FALSE(OleDate::FromFields(2024, 5, 1).Format(std::wstring(300, L'x'), text));
    ASSERT_TRUE(OleDate::FromFields(2024, 5, 1).Format(std::wstring(255, L'x'), text));
    EXPECT_EQ(text.size(), 255u);
}

}  // namespace
}  // namespace XMLUpdater::v3
