#pragma once

#include "platform/core/FileTime.h"

#include <cstdint>
#include <ctime>

namespace platform::trace::detail {

// System time as 100 ns units since 1601, the unit event time stamps use. Async-signal-safe.
inline std::int64_t SystemTimeAsFileTime() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return UnixTimeAsFileTime(now.tv_sec, now.tv_nsec);
}

// Milliseconds of a clock that never goes back (for rates and quiet times, not for stamps).
inline std::uint64_t MonotonicMilliseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace platform::trace::detail
