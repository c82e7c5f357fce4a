#pragma once

#include <cstdint>

// The interrupt clock: 100-nanosecond units since boot, the stand-ins for QueryInterruptTime(Precise) and
// QueryUnbiasedInterruptTime(Precise). The biased clock includes time spent suspended (CLOCK_BOOTTIME); the
// unbiased one excludes it (CLOCK_MONOTONIC, which stops while the machine sleeps). The kernel reads both clocks
// precisely, so the precise and plain forms give the same values.
namespace platform {

void QueryInterruptTime(std::uint64_t* interruptTime) noexcept;
void QueryInterruptTimePrecise(std::uint64_t* interruptTime) noexcept;
bool QueryUnbiasedInterruptTime(std::uint64_t* unbiasedTime) noexcept;  // false only for a null pointer
void QueryUnbiasedInterruptTimePrecise(std::uint64_t* unbiasedTime) noexcept;

}  // namespace platform
