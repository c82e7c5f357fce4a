/*
 * Turns seconds since 1970 into UTC text by splitting them into a calendar date and a time of day.
 * No local time zone is involved.
 */
#include "AnalyticsCore/Record/UtcTimestamp.h"

#include <chrono>
#include <cwchar>

namespace Orlix::Analytics {

bool FormatUtcSeconds(std::int64_t seconds, std::wstring& text) {
    using namespace std::chrono;
    if (seconds < 0) return false;
    const sys_seconds point{std::chrono::seconds(seconds)};
    // Rounds down to midnight; the rest is the time of day. For 90061 the day is 1970-01-02 and
    // 3661 seconds remain, giving "1970-01-02 01:01:01Z".
    const sys_days day = floor<days>(point);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> time{point - day};
    const int year = static_cast<int>(date.year());
    // A fifth year digit would break the fixed width of 20 characters.
    if (!date.ok() || year < 1900 || year > 9999) return false;
    wchar_t buffer[50];
    const int written = std::swprintf(buffer, 50, L"%04d-%02u-%02u %02lld:%02lld:%02lldZ", year,
                                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                      static_cast<long long>(time.hours().count()),
                                      static_cast<long long>(time.minutes().count()),
                                      static_cast<long long>(time.seconds().count()));
    // swprintf returns a negative number on failure; on success the count excludes the terminator.
    if (written <= 0) return false;
    text.assign(buffer, static_cast<std::size_t>(written));
    return true;
}

std::wstring FormatUtcTimestamp() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::wstring text;
    // The return value can be ignored because a failure leaves the text empty.
    FormatUtcSeconds(now.time_since_epoch().count(), text);
    return text;
}

}  // namespace Orlix::Analytics
