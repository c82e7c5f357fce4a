#include "ThreadMessageQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace platform::messages {
namespace {

bool InRange(UINT message, UINT filterMin, UINT filterMax) noexcept {
    return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

}  // namespace

ThreadMessageQueue::ThreadMessageQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_.Get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void ThreadMessageQueue::Wake() noexcept {
    const std::uint64_t one = 1;
    // A full counter already wakes the reader; nothing is lost when the write fails.
    [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof(one));
}

void ThreadMessageQueue::DrainWake() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake_.Get(), &count, sizeof(count));
}

void ThreadMessageQueue::Post(const MSG& message) {
    {
        std::scoped_lock lock(mutex_);
        posted_.push_back(message);
    }
    Wake();
}

bool ThreadMessageQueue::PeekPosted(MSG& message, HWND window, UINT filterMin, UINT filterMax, bool remove) {
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
        if ((window == nullptr || it->hwnd == window) && InRange(it->message, filterMin, filterMax)) {
            message = *it;
            if (remove) posted_.erase(it);
            return true;
        }
    }
    return false;
}

bool ThreadMessageQueue::PeekTimer(MSG& message, HWND window, UINT filterMin, UINT filterMax, bool remove,
                                   std::uint64_t now) {
    if (!InRange(WM_TIMER, filterMin, filterMax)) return false;
    Timer* due = nullptr;
    for (Timer& timer : timers_) {
        if ((window == nullptr || timer.window == window) && timer.deadline <= now &&
            (due == nullptr || timer.deadline < due->deadline)) {
            due = &timer;
        }
    }
    if (due == nullptr) return false;
    message = MSG{due->window, WM_TIMER, due->id, 0, static_cast<DWORD>(now)};
    // Rearmed from now, not from the missed deadline: a late loop gets one WM_TIMER, never a burst.
    if (remove) due->deadline = now + due->interval;
    return true;
}

bool ThreadMessageQueue::AnyTimerDue(std::uint64_t now) const {
    return std::any_of(timers_.begin(), timers_.end(), [now](const Timer& t) { return t.deadline <= now; });
}

std::optional<std::uint64_t> ThreadMessageQueue::NextDeadline() {
    std::scoped_lock lock(mutex_);
    std::optional<std::uint64_t> next;
    for (const Timer& timer : timers_) {
        if (!next || timer.deadline < *next) next = timer.deadline;
    }
    return next;
}

void ThreadMessageQueue::SetTimer(HWND window, UINT_PTR id, UINT interval, std::uint64_t now) {
    std::scoped_lock lock(mutex_);
    for (Timer& timer : timers_) {
        if (timer.window == window && timer.id == id) {
            timer.interval = interval;
            timer.deadline = now + interval;
            return;
        }
    }
    timers_.push_back(Timer{window, id, interval, now + interval});
}

bool ThreadMessageQueue::KillTimer(HWND window, UINT_PTR id) {
    std::scoped_lock lock(mutex_);
    const auto it = std::find_if(timers_.begin(), timers_.end(),
                                 [&](const Timer& t) { return t.window == window && t.id == id; });
    if (it == timers_.end()) return false;
    timers_.erase(it);
    return true;
}

void ThreadMessageQueue::ForgetWindow(HWND window) {
    std::scoped_lock lock(mutex_);
    std::erase_if(timers_, [window](const Timer& t) { return t.window == window; });
    std::erase_if(posted_, [window](const MSG& m) { return m.hwnd == window; });
}

}  // namespace platform::messages
