#include "core_tech/registry_monitor_clock.h"

#include "platform/native/Wait.h"

#include <algorithm>

namespace core_tech::v1::registry {
namespace {

// INFINITE itself never ends: a longer quiet time is waited in steps short of it.
constexpr std::int64_t longest_step_ms = std::int64_t{platform::INFINITE} - 1;

class steady_registry_monitor_clock final : public registry_monitor_clock {
public:
    time_point now() noexcept override { return std::chrono::steady_clock::now(); }

    std::uint32_t wait(const int* events, std::uint32_t count, std::optional<time_point> deadline) noexcept override {
        if (!deadline) return platform::WaitForMultipleObjectsEx(count, events, false, platform::INFINITE, false);
        while (true) {
            const std::int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now()).count();
            const auto step = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, longest_step_ms));
            const std::uint32_t result = platform::WaitForMultipleObjectsEx(count, events, false, step, false);
            if (result != platform::WAIT_TIMEOUT || left <= longest_step_ms) return result;
        }
    }
};

}  // namespace

std::shared_ptr<registry_monitor_clock> make_steady_registry_monitor_clock() {
    return std::make_shared<steady_registry_monitor_clock>();
}

}  // namespace core_tech::v1::registry
