#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::mutex {

// SHA-256 of a byte string (FIPS 180-4); small enough to keep the platform layer free of a crypto dependency.
std::array<std::uint8_t, 32> Sha256(std::string_view data);

}  // namespace platform::mutex
