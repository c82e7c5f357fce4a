#pragma once

#include "platform/UniqueFd.h"
#include "platform/WindowMessages.h"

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
    // A message for the filter: posted ones first; then the earliest due timer, rearmed from `now` when removed.
    bool Peek(MSG& message, HWND window, UINT filterMin, UINT filterMax, bool remove, std::uint64_t now);
    bool HasInput(DWORD wakeMask, std::uint64_t now);
    // The earliest timer deadline, if there is a timer.
    std::optional<std::uint64_t> NextDeadline();

    void SetTimer(HWND window, UINT_PTR id, UINT interval, std::uint64_t now);
    bool KillTimer(HWND window, UINT_PTR id);
    // Drops the window's timers and queued messages.
    void ForgetWindow(HWND window);

private:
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
