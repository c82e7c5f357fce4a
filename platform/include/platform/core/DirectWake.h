#pragma once

#include "platform/core/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

// A wake-up from one thread to the one thread that waits on it, for threads that hand work back and forth. The
// waiter first watches for the wake for a bounded time (5 to 250 microseconds, adapted to how soon its recent wakes
// came), so a quick answer costs the waker a store rather than the wake-up of a CPU that went idle (which a virtual
// machine pays dearly for, more so when the scheduler keeps the two threads on different CPUs); only then does it
// sleep on a pipe, whose write the kernel treats as a synchronous hand-off. The watching is skipped when the process
// may use only one CPU, and by a waiter that must sleep until woken (Watch::Never). Wakes do not count: any number
// before a wait end that one wait.
class DirectWake {
public:
    enum class Watch { BeforeSleeping, Never };

    explicit DirectWake(Watch watch = Watch::BeforeSleeping);  // throws std::system_error when no pipe can be made
    DirectWake(const DirectWake&) = delete;
    DirectWake& operator=(const DirectWake&) = delete;

    void Wake() noexcept;
    // Waits until woken (true, the wake consumed) or timeoutMs passed (false); timeoutMs < 0 waits without limit.
    bool Wait(int timeoutMs) noexcept;

private:
    bool TakeWake() noexcept;
    bool Sleep(int timeoutMs, std::chrono::steady_clock::time_point start) noexcept;

    std::atomic<int> state_{0};  // idle, woken, or the waiter sleeps on the pipe
    bool watch_ = false;
    std::int64_t watchNs_ = 0;  // the waiter's own: how long it watches before it sleeps
    UniqueFd read_;
    UniqueFd write_;
};

}  // namespace platform
