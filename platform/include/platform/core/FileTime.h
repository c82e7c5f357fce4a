#pragma once

#include <cstdint>

namespace platform {

// File times count 100-ns ticks since 1601-01-01 UTC: the unit of registry write times, file facts, trace stamps and
// signature times.
inline constexpr std::int64_t kFileTimeTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
inline constexpr std::int64_t kUnixEpochAsFileTime = kSecondsFrom1601To1970 * kFileTimeTicksPerSecond;

// A time given as seconds and nanoseconds since 1970 as a file time.
constexpr std::int64_t UnixTimeAsFileTime(std::int64_t seconds, std::int64_t nanoseconds = 0) noexcept {
    return kUnixEpochAsFileTime + seconds * kFileTimeTicksPerSecond + nanoseconds / 100;
}

}  // namespace platform
