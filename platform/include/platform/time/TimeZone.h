#pragma once

#include <cstdint>

namespace platform {

// A calendar date and time of day as a person reads it in some time zone. Month 1-12, day 1-31.
struct CivilTime {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Converts between moments (seconds since 1970-01-01 00:00 UTC) and local calendar time. An interface so that
// date logic can be tested under a fixed zone.
class TimeZone {
public:
    virtual ~TimeZone() = default;
    // False when the moment has no calendar time the zone can express.
    virtual bool ToLocal(std::int64_t unixSeconds, CivilTime& local) const = 0;
    // Reads the calendar time as local time (daylight saving decided by the zone's rules, as mktime does with
    // tm_isdst = -1; fields out of range are normalised). False when the result cannot be represented.
    virtual bool FromLocal(const CivilTime& local, std::int64_t& unixSeconds) const = 0;
};

// The process's own zone: the TZ environment variable, else the machine's /etc/localtime. The zone settings are
// read again on every call, so a changed TZ takes effect at once.
const TimeZone& LocalTimeZone() noexcept;

}  // namespace platform
