#include "platform/Utf16Units.h"

#include <bit>
#include <cstring>

namespace platform {
namespace {

static_assert(std::endian::native == std::endian::little, "16-bit units are copied in the machine's byte order");

// Inner loops of a fixed length: the optimiser vectorises them at -O2; the rest goes one by one.
constexpr std::size_t kBlock = 16;

}  // namespace

bool FitsSixteenBits(const wchar_t* text, std::size_t count) noexcept {
    std::uint32_t high = 0;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) high |= static_cast<std::uint32_t>(text[i + j]) >> 16;
    }
    for (; i < count; ++i) high |= static_cast<std::uint32_t>(text[i]) >> 16;
    return high == 0;
}

bool WideToLe16(const wchar_t* text, std::size_t count, std::uint8_t* out) noexcept {
    std::uint32_t high = 0;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        std::uint16_t block[kBlock];
        for (std::size_t j = 0; j < kBlock; ++j) {
            const auto character = static_cast<std::uint32_t>(text[i + j]);
            high |= character >> 16;
            block[j] = static_cast<std::uint16_t>(character);
        }
        std::memcpy(out + 2 * i, block, sizeof block);
    }
    for (; i < count; ++i) {
        const auto character = static_cast<std::uint32_t>(text[i]);
        high |= character >> 16;
        const auto unit = static_cast<std::uint16_t>(character);
        std::memcpy(out + 2 * i, &unit, sizeof unit);
    }
    return high == 0;
}

void Le16ToWide(const std::uint8_t* in, std::size_t count, wchar_t* out) noexcept {
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        std::uint16_t block[kBlock];
        std::memcpy(block, in + 2 * i, sizeof block);
        for (std::size_t j = 0; j < kBlock; ++j) out[i + j] = static_cast<wchar_t>(block[j]);
    }
    for (; i < count; ++i) {
        std::uint16_t unit = 0;
        std::memcpy(&unit, in + 2 * i, sizeof unit);
        out[i] = static_cast<wchar_t>(unit);
    }
}

bool WidenUnits(const char16_t* units, std::size_t count, wchar_t* out) noexcept {
    unsigned surrogates = 0;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) {
            surrogates |= (units[i + j] & 0xF800u) == 0xD800u;
            out[i + j] = static_cast<wchar_t>(units[i + j]);
        }
    }
    for (; i < count; ++i) {
        surrogates |= (units[i] & 0xF800u) == 0xD800u;
        out[i] = static_cast<wchar_t>(units[i]);
    }
    return surrogates == 0;
}

}  // namespace platform
