#include "platform/core/FileTime.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Instant {
    const char* name;
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::int64_t fileTime;
};

// File times of instants whose values are known independently of the conversion (the epoch constant is the
// published 100-ns count from 1601-01-01 to 1970-01-01).
TEST(FileTime, UnixTimesBecomeTicksSince1601) {
    const Instant instants[] = {
        {"unix epoch", 0, 0, 116444736000000000},
        {"1601-01-01", -11644473600, 0, 0},
        {"ticks below 100 ns are dropped", 1, 999'999'999, 116444736000000000 + 19'999'999},
        {"before 1970", -1, 500'000'000, 116444736000000000 - 5'000'000},
    };
    for (const Instant& instant : instants) {
        EXPECT_EQ(platform::UnixTimeAsFileTime(instant.seconds, instant.nanoseconds), instant.fileTime) << instant.name;
    }
}

}  // namespace
