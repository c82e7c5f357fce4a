/*
 * Converts between calendar fields and automation dates by way of a whole day count from
 * 1970-01-01, and builds comparison, day arithmetic and formatting on those conversions. The
 * stored number does not run evenly below zero, so comparisons and additions go through Linear,
 * and sums come back through FromLinear. Dates made from fields pass through both conversions,
 * which is how days that do not exist are found out.
 */
#include "XmlUpdater/Substitutions/OleDate.h"

#include <array>
#include <cmath>
#include <ctime>
#include <cwchar>

namespace XMLUpdater::v3 {
namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kHalfSecond = 0.5 / kSecondsPerDay;
constexpr std::size_t kFormatBufferChars = 256;
// Only used to tell an over-long result from a genuinely empty one.
constexpr std::size_t kProbeBufferChars = 4096;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day counted on from the 1st).
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, so a leap day is the last day of its year and does not shift
    // the months before it. January and February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first to round down: year -1
    // gives era -1 and year of era 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April
    // (155 / 5) and 61 for May (308 / 5).
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

// Exact inverse of DaysFromCivil, using the same March-based years and 400-year eras.
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // The leap days are taken out before dividing by 365. Day 1460 is the leap day closing year 3:
    // (1460 - 1) / 365 gives 3, where 1460 / 365 would give 4.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

const std::int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

}  // namespace

bool OleDate::CivilToValue(const platform::CivilTime& time, double& value) {
    if (time.year < 100 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 ||
        time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
        time.second > 59) {
        return false;
    }
    const std::int64_t dayNumber = DaysFromCivil(time.year, time.month, time.day) - kOleEpochDays;
    const double fraction = (time.hour * 3600.0 + time.minute * 60.0 + time.second) / kSecondsPerDay;
    // Below zero the time of day is subtracted, so 1899-12-28 18:00, day -2 with fraction 0.75, is
    // stored as -2.75.
    value = dayNumber >= 0 ? static_cast<double>(dayNumber) + fraction : static_cast<double>(dayNumber) - fraction;
    return value >= kMinValue && value <= kMaxValue;
}

bool OleDate::ValueToCivil(double value, platform::CivilTime& time) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(value >= kMinValue && value <= kMaxValue)) return false;
    double whole = std::trunc(value);
    std::int64_t seconds = std::llround(std::fabs(value - whole) * kSecondsPerDay);
    // A time such as 23:59:59.6 rounds up to 86400 seconds. It must carry into the next day, or
    // the hour would come out as 24.
    if (seconds >= 86400) {
        seconds = 0;
        whole += 1.0;
    }
    CivilFromDays(static_cast<std::int64_t>(whole) + kOleEpochDays, time.year, time.month, time.day);
    time.hour = static_cast<int>(seconds / 3600);
    time.minute = static_cast<int>(seconds / 60 % 60);
    time.second = static_cast<int>(seconds % 60);
    return true;
}

OleDate OleDate::FromFields(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                            std::int64_t minute, std::int64_t second) {
    // Fields beyond int range can never be valid; keep them out of the narrower CivilTime fields.
    auto fits = [](std::int64_t v) { return v >= -1000000 && v <= 1000000; };
    // The year needs no such test: its field is 64 bits wide, and CivilToValue refuses years
    // outside 100 to 9999.
    if (!fits(month) || !fits(day) || !fits(hour) || !fits(minute) || !fits(second)) return OleDate();
    platform::CivilTime time;
    time.year = year;
    time.month = static_cast<int>(month);
    time.day = static_cast<int>(day);
    time.hour = static_cast<int>(hour);
    time.minute = static_cast<int>(minute);
    time.second = static_cast<int>(second);
    return FromCivil(time);
}

OleDate OleDate::FromCivil(const platform::CivilTime& time) {
    double value = 0.0;
    if (!CivilToValue(time, value)) return OleDate();
    platform::CivilTime back;
    if (!ValueToCivil(value, back)) return OleDate();
    const bool same = back.year == time.year && back.month == time.month && back.day == time.day &&
                      back.hour == time.hour && back.minute == time.minute && back.second == time.second;
    // The number is kept even when the fields differ: 31 April carries the value of 1 May but is
    // marked invalid, so check IsValid before using Value.
    return OleDate(value, same);
}

OleDate OleDate::FromValue(double value) {
    return OleDate(value, value >= kMinValue && value <= kMaxValue);
}

bool OleDate::ToCivil(platform::CivilTime& time) const {
    return valid_ && ValueToCivil(value_, time);
}

double OleDate::Linear() const {
    const double whole = std::trunc(value_);
    // On day zero the sign carries no meaning: -0.25 and 0.25 both become 0.25, which is 06:00.
    return whole + std::fabs(value_ - whole);
}

double OleDate::FromLinear(double linear) {
    // Rounding down, not towards zero, keeps the fraction positive: -0.75 splits into day -1 and
    // 0.25, giving -1.25.
    const double day = std::floor(linear);
    const double fraction = linear - day;
    return day >= 0 ? day + fraction : day - fraction;
}

OleDate OleDate::AddDays(std::int64_t days) const {
    if (!valid_) return OleDate();
    // Beyond the automation range either way; also keeps the double arithmetic exact.
    if (days > 10000000 || days < -10000000) return OleDate();
    // Adding 2 days to -1.25 goes -0.75, 1.25 and keeps 06:00; adding to the stored number would
    // give 0.75, which is 18:00.
    return FromValue(FromLinear(Linear() + static_cast<double>(days)));
}

bool OleDate::IsEqualTo(const OleDate& other) const {
    return valid_ && other.valid_ && std::fabs(Linear() - other.Linear()) < kHalfSecond;
}

bool OleDate::IsEarlierThan(const OleDate& other) const {
    // Uses the same threshold as IsEqualTo, so for two valid dates exactly one of equal, earlier
    // and later holds. With an invalid date all three are false.
    return valid_ && other.valid_ && other.Linear() - Linear() >= kHalfSecond;
}

bool OleDate::IsLaterThan(const OleDate& other) const {
    return other.IsEarlierThan(*this);
}

bool OleDate::Format(const std::wstring& format, std::wstring& text) const {
    if (!valid_) {
        // This counts as success, so a caller that must tell a real date from this text has to
        // check IsValid first.
        text = L"Invalid DateTime";
        return true;
    }
    platform::CivilTime civil;
    if (!ValueToCivil(value_, civil)) return false;
    const std::int64_t days = DaysFromCivil(civil.year, civil.month, civil.day);
    // wcsftime does not work out missing fields, so the weekday and day of the year are computed
    // here for directives such as %a and %j.
    std::tm parts{};
    parts.tm_year = static_cast<int>(civil.year - 1900);
    parts.tm_mon = civil.month - 1;
    parts.tm_mday = civil.day;
    parts.tm_hour = civil.hour;
    parts.tm_min = civil.minute;
    parts.tm_sec = civil.second;
    // Sunday is 0. The remainder is negative for early dates, hence the added 7: day -5 gives -1,
    // then 6, a Saturday.
    parts.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    parts.tm_yday = static_cast<int>(days - DaysFromCivil(civil.year, 1, 1));
    parts.tm_isdst = -1;

    std::array<wchar_t, kFormatBufferChars> buffer{};
    const std::size_t written = std::wcsftime(buffer.data(), buffer.size(), format.c_str(), &parts);
    if (written > 0 || format.empty()) {
        text.assign(buffer.data(), written);
        return true;
    }
    // Nothing written: either the result is really empty or it did not fit in 255 characters.
    std::wstring probe(kProbeBufferChars, L'\0');
    // Text in the larger buffer means the first one was too small. A format such as %p can be
    // truly empty in some locales, and that counts as success.
    if (std::wcsftime(probe.data(), probe.size(), format.c_str(), &parts) > 0) return false;
    text.clear();
    return true;
}

}  // namespace XMLUpdater::v3
