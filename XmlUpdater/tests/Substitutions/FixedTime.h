/*
 * Gives tests a clock and a time zone whose answers depend on constructor arguments alone, not on
 * the machine's date or TZ setting. The zone adds its offset and splits the sum with gmtime_r; the
 * way back joins the fields with timegm and subtracts the offset, so the two directions undo each
 * other.
 */
#pragma once

#include "platform/time/TimeZone.h"
#include "platform/time/WallClock.h"

#include <ctime>

namespace XMLUpdater::v3::testing {

// A clock that always shows the same moment.
class FixedClock : public platform::WallClock {
public:
    explicit FixedClock(std::int64_t unixSeconds) : now_(unixSeconds) {}
    std::int64_t NowUnixSeconds() const override { return now_; }

private:
    std::int64_t now_;
};

// A zone a fixed number of seconds east of UTC, without daylight saving.
class FixedOffsetZone : public platform::TimeZone {
public:
    explicit FixedOffsetZone(std::int64_t offsetSeconds) : offset_(offsetSeconds) {}

    bool ToLocal(std::int64_t unixSeconds, platform::CivilTime& local) const override {
        // With an offset of 3600, moment 0 becomes 3600 and is split as 01:00 on 1970-01-01.
        const time_t moment = static_cast<time_t>(unixSeconds + offset_);
        std::tm parts{};
        if (gmtime_r(&moment, &parts) == nullptr) return false;
        local.year = parts.tm_year + 1900;
        local.month = parts.tm_mon + 1;
        local.day = parts.tm_mday;
        local.hour = parts.tm_hour;
        local.minute = parts.tm_min;
        local.second = parts.tm_sec;
        return true;
    }

    // timegm carries fields that are out of range, so 32 January is read as 1 February and the
    // answer is still true.
    bool FromLocal(const platform::CivilTime& local, std::int64_t& unixSeconds) const override {
        std::tm parts{};
        parts.tm_year = static_cast<int>(local.year - 1900);
        parts.tm_mon = local.month - 1;
        parts.tm_mday = local.day;
        parts.tm_hour = local.hour;
        parts.tm_min = local.minute;
        parts.tm_sec = local.second;
        unixSeconds = static_cast<std::int64_t>(timegm(&parts)) - offset_;
        return true;
    }

private:
    std::int64_t offset_;
};

}  // namespace XMLUpdater::v3::testing
