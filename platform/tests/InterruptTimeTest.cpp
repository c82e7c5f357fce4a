/*
 * Brackets interrupt-time readings between two readings of the matching system clock, so the
 * comparisons need neither a tolerance nor fixed values, but do depend on the order of the calls.
 */
#include "platform/core/InterruptTime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace platform {
namespace {

std::uint64_t Clock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Whole units of 100 ns, rounded down: 2 s and 250 ns give 20,000,002.
    return static_cast<std::uint64_t>(now.tv_sec) * 10'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

TEST(InterruptTime, BiasedCountsTimeSinceBootIncludingSuspend) {
    const std::uint64_t before = Clock(CLOCK_BOOTTIME);
    std::uint64_t plain = 0, precise = 0;
    QueryInterruptTime(&plain);
    QueryInterruptTimePrecise(&precise);
    const std::uint64_t after = Clock(CLOCK_BOOTTIME);
    EXPECT_GE(plain, before);
    EXPECT_LE(plain, precise);
    EXPECT_LE(precise, after);
}

TEST(InterruptTime, UnbiasedExcludesSuspend) {
    const std::uint64_t before = Clock(CLOCK_MONOTONIC);
    std::uint64_t plain = 0, precise = 0;
    EXPECT_TRUE(QueryUnbiasedInterruptTime(&plain));
    QueryUnbiasedInterruptTimePrecise(&precise);
    const std::uint64_t after = Clock(CLOCK_MONOTONIC);
    EXPECT_GE(plain, before);
    EXPECT_LE(plain, precise);
    EXPECT_LE(precise, after);
    std::uint64_t biased = 0;
    QueryInterruptTime(&biased);
    // The biased time is read last and also counts suspended time, so it cannot be below the
    // unbiased one.
    EXPECT_GE(biased, precise);
    EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
}

}  // namespace
}  // namespace platform
