#pragma once

// The time source of a change monitor's quiet times: what "now" is, and the wait on its events that a quiet time
// bounds. The monitor uses the steady clock; tests give it a clock they move by hand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace core_tech::v1::registry {

class registry_monitor_clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~registry_monitor_clock() = default;
    virtual time_point now() noexcept = 0;
    // Waits until one of `count` events is signalled (WAIT_OBJECT_0 + its index, the first one when several are)
    // or, with a deadline, until this clock has reached it (WAIT_TIMEOUT); WAIT_FAILED as
    // platform::WaitForMultipleObjectsEx reports it.
    virtual std::uint32_t wait(const int* events, std::uint32_t count, std::optional<time_point> deadline) noexcept = 0;
};

std::shared_ptr<registry_monitor_clock> make_steady_registry_monitor_clock();

}  // namespace core_tech::v1::registry
