#pragma once

#include "platform/time/TimeZone.h"

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// A calendar date and time held as an automation date: days since 1899-12-30 00:00 as a double, the time of day
// in the fraction. Before that day the whole part counts back while the fraction still runs forward from
// midnight (-1.25 is 1899-12-29 06:00). A value carries a status: dates that the conversion refuses are invalid,
// and invalid dates stay invalid through arithmetic.
class OleDate {
public:
    // The automation range: 0100-01-01 00:00:00 to 9999-12-31 23:59:59.
    static constexpr double kMinValue = -657434.0;
    static constexpr double kMaxValue = 2958465.99999;

    OleDate() = default;  // invalid

    // Year, month, day and time of day as given. Valid only when the conversion accepts the fields and
    // converting back yields the same fields, so the 30th of February is invalid rather than the 2nd of March.
    static OleDate FromFields(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour = 0,
                              std::int64_t minute = 0, std::int64_t second = 0);
    static OleDate FromCivil(const platform::CivilTime& time);
    static OleDate FromValue(double value);

    // Fields to automation date. Accepts years 100 to 9999, months 1 to 12, days 1 to 31 (a day past the end of
    // its month runs on into the next), hours 0-23, minutes and seconds 0-59.
    static bool CivilToValue(const platform::CivilTime& time, double& value);
    // Automation date to fields, rounded to the nearest second. False outside the automation range.
    static bool ValueToCivil(double value, platform::CivilTime& time);

    bool IsValid() const noexcept { return valid_; }
    double Value() const noexcept { return value_; }
    bool ToCivil(platform::CivilTime& time) const;

    // Whole days later (negative: earlier). A result outside the automation range is invalid.
    OleDate AddDays(std::int64_t days) const;

    // Both valid and less than half a second apart.
    bool IsEqualTo(const OleDate& other) const;
    // Both valid and this one chronologically earlier (respectively later), beyond the half-second of equality.
    bool IsEarlierThan(const OleDate& other) const;
    bool IsLaterThan(const OleDate& other) const;

    // The date through the C library's wide time formatting (at most 255 characters). "Invalid DateTime" for an
    // invalid date; false when the formatting produced nothing (an over-long or rejected format).
    bool Format(const std::wstring& format, std::wstring& text) const;

private:
    OleDate(double value, bool valid) : value_(value), valid_(valid) {}
    // Days and fraction on one forward-running scale (-0.75 for -1.25).
    double Linear() const;
    static double FromLinear(double linear);

    double value_ = 0.0;
    bool valid_ = false;
};

}  // namespace XMLUpdater::v3
