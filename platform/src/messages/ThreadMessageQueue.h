#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/messages/WindowMessages.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::messages {

// One thread's posted messages and window timers, with the eventfd that wakes the thread's message wait. Posting
// works from any thread; timers and peeking are the owner's.
class ThreadMessageQueue {
public:
    ThreadMessageQueue();  // throws std::system_error when no eventfd can be made

    int WakeDescriptor() const noexcept { return wake_.Get(); }
    void Wake() noexcept;
    void DrainWake() noexcept;

    void Post(const MSG& message);
    // The clock is read only when there are timers to look at.
    // A message for the filter: posted ones first; then the earliest due timer, rearmed from now when removed.
    template <class Clock>
    bool Peek(MSG& message, HWND window, UINT filterMin, UINT filterMax, bool remove, Clock&& now) {
        std::scoped_lock lock(mutex_);
        if (PeekPosted(message, window, filterMin, filterMax, remove)) return true;
        return !timers_.empty() && PeekTimer(message, window, filterMin, filterMax, remove, now());
    }
    template <class Clock>
    bool HasInput(DWORD wakeMask, Clock&& now) {
        std::scoped_lock lock(mutex_);
        if ((wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0 && !posted_.empty()) return true;
        return (wakeMask & QS_TIMER) != 0 && !timers_.empty() && AnyTimerDue(now());
    }
    // The earliest timer deadline, if there is a timer.
    std::optional<std::uint64_t> NextDeadline();

    void SetTimer(HWND window, UINT_PTR id, UINT interval, std::uint64_t now);
    bool KillTimer(HWND window, UINT_PTR id);
    // Drops the window's timers and queued messages.
    void ForgetWindow(HWND window);

private:
    bool PeekPosted(MSG& message, HWND window, UINT filterMin, UINT filterMax, bool remove);
    bool PeekTimer(MSG& message, HWND window, UINT filterMin, UINT filterMax, bool remove, std::uint64_t now);
    bool AnyTimerDue(std::uint64_t now) const;

    struct Timer {
        HWND window;
        UINT_PTR id;
        UINT interval;
        std::uint64_t deadline;
    };

    std::mutex mutex_;
    std::deque<MSG> posted_;
    std::vector<Timer> timers_;
    UniqueFd wake_;
};

}  // namespace platform::messages
