/*
 * Converts between Unix seconds and local calendar time in the process's time zone, through the C
 * library. The one object behind LocalTimeZone has no fields; the zone itself is the C library's
 * process-wide state, set from TZ.
 */
#include "platform/time/TimeZone.h"

#include <cerrno>
#include <ctime>
#include <limits>

static_assert(sizeof(time_t) == sizeof(std::int64_t), "64-bit calendar time");

namespace platform {
namespace {

class ProcessTimeZone final : public TimeZone {
public:
    bool ToLocal(std::int64_t unixSeconds, CivilTime& local) const override {
        // localtime_r need not look at TZ again; tzset makes a changed TZ count.
        ::tzset();
        const time_t moment = static_cast<time_t>(unixSeconds);
        tm parts{};
        if (::localtime_r(&moment, &parts) == nullptr) return false;
        // tm counts years from 1900 and months from 0: January 2024 arrives as 124 and 0.
        local.year = static_cast<std::int64_t>(parts.tm_year) + 1900;
        local.month = parts.tm_mon + 1;
        local.day = parts.tm_mday;
        local.hour = parts.tm_hour;
        local.minute = parts.tm_min;
        local.second = parts.tm_sec;
        return true;
    }

    bool FromLocal(const CivilTime& local, std::int64_t& unixSeconds) const override {
        const std::int64_t tmYear = local.year - 1900;
        // tm_year is an int, so a year that doesn't fit is refused before the cast could change
        // it.
        if (tmYear < std::numeric_limits<int>::min() || tmYear > std::numeric_limits<int>::max()) return false;
        tm parts{};
        parts.tm_year = static_cast<int>(tmYear);
        parts.tm_mon = local.month - 1;
        parts.tm_mday = local.day;
        parts.tm_hour = local.hour;
        parts.tm_min = local.minute;
        parts.tm_sec = local.second;
        // Leaves it to mktime to find out whether summer time applies at that moment.
        parts.tm_isdst = -1;
        // -1 is also the answer for 1969-12-31 23:59:59 UTC; only errno tells the two apart.
        errno = 0;
        // Fields out of range are carried over, not refused: 31 April becomes 1 May.
        const time_t moment = ::mktime(&parts);
        if (moment == static_cast<time_t>(-1) && errno != 0) return false;
        unixSeconds = static_cast<std::int64_t>(moment);
        return true;
    }
};

}  // namespace

const TimeZone& LocalTimeZone() noexcept {
    // Made at the first call and then shared, so the reference stays valid after the return.
    static const ProcessTimeZone zone;
    return zone;
}

}  // namespace platform
