#pragma once

#include "platform/core/UniqueFd.h"

namespace platform {

// A wake-up from one thread to another that sleeps on a pipe, for threads that hand work back and forth: the
// kernel wakes a pipe's reader as a synchronous hand-off, on the waker's CPU when the waker is about to wait in
// turn, where a futex wake-up tends to rouse an idle CPU and pay for its wake-up on every exchange. Wakes do not
// count: any number before a wait end that one wait.
class DirectWake {
public:
    DirectWake();  // throws std::system_error when no pipe can be made
    DirectWake(const DirectWake&) = delete;
    DirectWake& operator=(const DirectWake&) = delete;

    void Wake() noexcept;
    // Waits until woken (true, the wake consumed) or timeoutMs passed (false); timeoutMs < 0 waits without limit.
    bool Wait(int timeoutMs) noexcept;

private:
    UniqueFd read_;
    UniqueFd write_;
};

}  // namespace platform
