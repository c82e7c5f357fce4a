/*
 * Answers time since boot in units of 100 ns, read from the kernel's clocks. The interrupt time
 * uses CLOCK_BOOTTIME, which goes on counting while the system is suspended; the unbiased time
 * uses CLOCK_MONOTONIC, which does not.
 */
#include "platform/core/InterruptTime.h"

#include <ctime>

namespace platform {
namespace {

std::uint64_t Read(clockid_t clock) noexcept {
    timespec now{};
    ::clock_gettime(clock, &now);
    // 2 s and 500 ns give 20,000,000 + 5 units.
    return static_cast<std::uint64_t>(now.tv_sec) * 10'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

}  // namespace

void QueryInterruptTime(std::uint64_t* interruptTime) noexcept {
    if (interruptTime != nullptr) *interruptTime = Read(CLOCK_BOOTTIME);
}

void QueryInterruptTimePrecise(std::uint64_t* interruptTime) noexcept {
    if (interruptTime != nullptr) *interruptTime = Read(CLOCK_BOOTTIME);
}

bool QueryUnbiasedInterruptTime(std::uint64_t* unbiasedTime) noexcept {
    if (unbiasedTime == nullptr) return false;
    *unbiasedTime = Read(CLOCK_MONOTONIC);
    return true;
}

void QueryUnbiasedInterruptTimePrecise(std::uint64_t* unbiasedTime) noexcept {
    if (unbiasedTime != nullptr) *unbiasedTime = Read(CLOCK_MONOTONIC);
}

}  // namespace platform
