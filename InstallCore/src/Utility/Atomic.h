#pragma once

#include <atomic>
#include <cstdint>

// Atomically sets a one-byte flag to 1 and returns its previous value (one locked exchange).
inline std::uint8_t TestAndSetFlag(std::atomic<std::uint8_t>& flag) noexcept {
    return flag.exchange(1, std::memory_order_acq_rel);
}
