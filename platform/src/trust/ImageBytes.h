#pragma once
// Little-endian field reads and range digests shared by the signed-file layouts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::authenticode::detail {

inline std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The named digest ("SHA256" ...) over the [from, to) ranges in order; empty ranges are skipped. Empty when the
// digest is unknown.
std::vector<std::uint8_t> DigestRanges(std::span<const std::uint8_t> bytes,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                       std::string_view digestName);

}  // namespace platform::authenticode::detail
