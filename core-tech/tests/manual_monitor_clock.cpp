#include "manual_monitor_clock.h"

#include "platform/native/Wait.h"
#include "platform/registry/RegistryChange.h"

#include <stdexcept>

namespace core_tech::v1::registry::testing {
namespace {

// Only a bound against a hang: nothing is measured against it.
constexpr auto settle_bound = std::chrono::seconds(20);
constexpr std::uint32_t most_events = 2;

}  // namespace

manual_monitor_clock::manual_monitor_clock() : moved_(platform::CreateNotificationEvent()) {
    if (!moved_) throw std::runtime_error("no event for the manual clock");
}

registry_monitor_clock::time_point manual_monitor_clock::now() noexcept {
    std::scoped_lock lock(mutex_);
    return now_;
}

std::uint32_t manual_monitor_clock::wait(const int* events, std::uint32_t count,
                                         std::optional<time_point> deadline) noexcept {
    if (count > most_events) return platform::WAIT_FAILED;
    int handles[most_events + 1];
    for (std::uint32_t i = 0; i < count; ++i) handles[i] = events[i];
    handles[count] = moved_.Get();
    while (true) {
        {
            std::scoped_lock lock(mutex_);
            // As a real wait: an event that is already signalled wins over a time-out that has passed.
            if (deadline && now_ >= *deadline) {
                return platform::WaitForMultipleObjectsEx(count, events, false, 0, false);
            }
            waiting_ = true;
            seen_ = generation_;
            deadline_ = deadline;
        }
        changed_.notify_all();
        const std::uint32_t result = platform::WaitForMultipleObjectsEx(count + 1, handles, false, platform::INFINITE,
                                                                        false);
        {
            std::scoped_lock lock(mutex_);
            waiting_ = false;
        }
        if (result != platform::WAIT_OBJECT_0 + count) return result;
        platform::ResetNotificationEvent(moved_.Get());
    }
}

void manual_monitor_clock::advance(std::chrono::milliseconds step) {
    {
        std::scoped_lock lock(mutex_);
        now_ += step;
        ++generation_;
    }
    platform::SetNotificationEvent(moved_.Get());
}

bool manual_monitor_clock::settles_waiting_for(std::optional<time_point> deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, settle_bound,
                             [&] { return waiting_ && seen_ == generation_ && deadline_ == deadline; });
}

}  // namespace core_tech::v1::registry::testing
