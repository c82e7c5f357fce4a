#pragma once

#include "core_tech/registry_monitor_clock.h"
#include "platform/core/UniqueFd.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace core_tech::v1::registry::testing {

// A monitor clock that stands still until the test moves it. It serves one waiting thread (the wait of one
// subscription) and lets the test see where that thread waits: after a move, "settled" means the thread is
// waiting again and has seen the new time, so anything the move was going to fire has fired.
class manual_monitor_clock final : public registry_monitor_clock {
public:
    manual_monitor_clock();

    time_point now() noexcept override;
    std::uint32_t wait(const int* events, std::uint32_t count, std::optional<time_point> deadline) noexcept override;

    void advance(std::chrono::milliseconds step);
    // Until the waiting thread has settled waiting for `deadline` (none: without end); false when it did not
    // within a generous bound.
    bool settles_waiting_for(std::optional<time_point> deadline);

private:
    platform::UniqueFd moved_;
    std::mutex mutex_;
    std::condition_variable changed_;
    time_point now_{};
    std::uint64_t generation_ = 0;
    bool waiting_ = false;
    std::uint64_t seen_ = 0;
    std::optional<time_point> deadline_;
};

}  // namespace core_tech::v1::registry::testing
