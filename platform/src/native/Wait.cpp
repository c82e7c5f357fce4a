#include "platform/Wait.h"

#include "platform/LastError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace platform {

std::uint32_t WaitForMultipleObjectsEx(std::uint32_t count, const int* handles, bool waitAll,
                                       std::uint32_t milliseconds, bool alertable) noexcept {
    if (count == 0 || count > 64 || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    const bool infinite = milliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    std::vector<pollfd> polls(count);
    while (true) {
        for (std::uint32_t i = 0; i < count; ++i) polls[i] = pollfd{handles[i], POLLIN, 0};
        timespec wait{};
        timespec* waitPointer = nullptr;
        if (!infinite) {
            const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
            wait.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
            waitPointer = &wait;
        }
        const int ready = ::ppoll(polls.data(), count, waitPointer, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                if (alertable) return WAIT_IO_COMPLETION;
                continue;
            }
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if ((polls[i].revents & POLLNVAL) != 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
        bool all = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            const bool signalled = (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (signalled && !waitAll) return WAIT_OBJECT_0 + i;
            all = all && signalled;
        }
        if (waitAll && all) return WAIT_OBJECT_0;
        if (!infinite && Clock::now() >= deadline) return WAIT_TIMEOUT;
        if (waitAll && ready > 0) {
            // Some are signalled, not all: poll again shortly rather than spin on the ready ones.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void SwitchToThread() noexcept { ::sched_yield(); }

void Sleep(std::uint32_t milliseconds) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
