/*
 * Waits on file descriptors through ppoll and answers with Win32 wait codes. PollOnce does one
 * poll and sorts its result; the wait function loops over it, either until one handle is signalled
 * or until all are signalled at the same look. Nothing is read from the descriptors, so a wait
 * does not use up a signal.
 */
#include "platform/native/Wait.h"

#include "platform/core/LastError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// ppoll reports hang-up and error even when not asked for. If they did not count, the loop would
// be woken by them again and again without finishing.
bool IsSignalled(const pollfd& entry) noexcept { return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Outcome of one ppoll over `entries`.
enum class PollOutcome { Ready, TimedOut, Interrupted, Failed, Closed };

// Blocks until one entry is ready, the deadline passes (never when infinite) or, with `look`, not at all.
PollOutcome PollOnce(std::vector<pollfd>& entries, bool look, bool infinite, Clock::time_point deadline) noexcept {
    // Left at zero it makes ppoll return at once; a null pointer makes it block without limit.
    timespec wait{};
    timespec* waitPointer = nullptr;
    if (look) {
        waitPointer = &wait;
    } else if (!infinite) {
        // Clamped because ppoll rejects a negative time. With 1500 ms left, tv_sec is 1 and
        // tv_nsec 500000000.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        wait.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        waitPointer = &wait;
    }
    for (pollfd& entry : entries) entry.revents = 0;
    const int ready = ::ppoll(entries.data(), entries.size(), waitPointer, nullptr);
    if (ready < 0) return errno == EINTR ? PollOutcome::Interrupted : PollOutcome::Failed;
    // Checked before readiness, so one closed descriptor fails the wait even when another is
    // signalled.
    for (const pollfd& entry : entries) {
        if ((entry.revents & POLLNVAL) != 0) return PollOutcome::Closed;
    }
    return ready == 0 ? PollOutcome::TimedOut : PollOutcome::Ready;
}

}  // namespace

std::uint32_t WaitForMultipleObjectsEx(std::uint32_t count, const int* handles, bool waitAll,
                                       std::uint32_t milliseconds, bool alertable) noexcept {
    if (count == 0 || count > 64 || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    const bool infinite = milliseconds == INFINITE;
    // Fixed once, so retries after an interruption do not lengthen the wait. It is not consulted
    // when the wait is infinite.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    std::vector<pollfd> all(count);
    for (std::uint32_t i = 0; i < count; ++i) all[i] = pollfd{handles[i], POLLIN, 0};
    // Wait-all blocks only on the handles that were not signalled at the last look, then looks at all of them
    // again: they count only when signalled together.
    std::vector<pollfd> waiting;
    bool lookAtAll = true;
    while (true) {
        std::vector<pollfd>& entries = lookAtAll ? all : waiting;
        const PollOutcome outcome = PollOnce(entries, waitAll && lookAtAll, infinite, deadline);
        switch (outcome) {
            case PollOutcome::Interrupted:
                if (alertable) return WAIT_IO_COMPLETION;
                // Continues the outer loop with the same set of handles; PollOnce works out the
                // time left anew.
                continue;
            case PollOutcome::Failed:
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            case PollOutcome::Closed:
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            case PollOutcome::TimedOut:
            case PollOutcome::Ready:
                break;
        }
        if (!waitAll) {
            for (std::uint32_t i = 0; i < count; ++i) {
                // The lowest signalled index wins when several are ready.
                if (IsSignalled(all[i])) return WAIT_OBJECT_0 + i;
            }
            if (outcome == PollOutcome::TimedOut) return WAIT_TIMEOUT;
            continue;
        }
        if (lookAtAll) {
            waiting.clear();
            for (const pollfd& entry : all) {
                // If A is signalled and B is not, only B is polled next, since A would end each
                // poll at once. When B fires both are looked at again, and if A was reset
                // meanwhile the wait moves to A.
                if (!IsSignalled(entry)) waiting.push_back(pollfd{entry.fd, POLLIN, 0});
            }
            if (waiting.empty()) return WAIT_OBJECT_0;
            // Tested after the look, so a timeout of zero still checks all handles once.
            if (!infinite && Clock::now() >= deadline) return WAIT_TIMEOUT;
            lookAtAll = false;
        } else {
            if (outcome == PollOutcome::TimedOut) return WAIT_TIMEOUT;
            lookAtAll = true;
        }
    }
}

void SwitchToThread() noexcept { ::sched_yield(); }

void Sleep(std::uint32_t milliseconds) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
