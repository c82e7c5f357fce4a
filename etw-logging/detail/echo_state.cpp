#include "etw-logging/detail/echo_state.h"

#include "etw-logging/detail/global_settings_impl.h"

namespace etw_logging::v1 {
namespace {

constexpr std::uint64_t kSwitchBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kRefreshMask = 0x3FF;

bool read_echo_setting() noexcept { return shared_global_settings().echo_ods(); }

}  // namespace

std::atomic<std::uint64_t> echo_state{0};

bool refresh_echo_ods() noexcept {
    const bool on = read_echo_setting();
    // A separate load and store: increments made in between may be lost, which only shifts the cadence.
    const std::uint64_t word = echo_state.load(std::memory_order_relaxed);
    echo_state.store(on ? (word | kSwitchBit) : (word & ~kSwitchBit), std::memory_order_relaxed);
    return on;
}

bool echo_enabled_for_message() noexcept {
    const std::uint64_t previous = echo_state.fetch_add(1, std::memory_order_relaxed);
    if ((previous & kRefreshMask) != 0) return (previous & kSwitchBit) != 0;
    return refresh_echo_ods();
}

}  // namespace etw_logging::v1
