#pragma once

#include <chrono>
#include <optional>

namespace platform::mutex {

// flock(LOCK_EX) that gives up at `deadline` (none: no limit). Returns 0, ETIMEDOUT or the errno of flock.
int LockFileExclusive(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);

// The real-time signal that interrupts a timed lock.
int LockTimerSignal() noexcept;

}  // namespace platform::mutex
