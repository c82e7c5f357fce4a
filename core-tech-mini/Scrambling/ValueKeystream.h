#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace CoreTech_mini {

// RC4 keystream plus the one-byte chaining value of the scrambling transform. One per value, then discarded.
class ValueKeystream {
public:
    // An empty key selects the default key.
    explicit ValueKeystream(std::string_view key);

    std::uint8_t Next() noexcept;
    void Scramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept;
    void Unscramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept;

private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
    bool ready_ = false;
    std::uint8_t chain_ = 0;
};

}  // namespace CoreTech_mini
