#pragma once

#include <cstddef>
#include <cstdint>

// Bulk copies between wide characters and 16-bit units, for texts and payloads that carry UTF-16 units (wire frames,
// settings values). Each walks its input once, in blocks the compiler turns into vector instructions.
namespace platform {

// Whether every character fits 16 bits.
bool FitsSixteenBits(const wchar_t* text, std::size_t count) noexcept;
// count characters, each cut to its low 16 bits, as little-endian units: 2 * count bytes at `out`. True when every
// character fitted 16 bits.
bool WideToLe16(const wchar_t* text, std::size_t count, std::uint8_t* out) noexcept;
// count little-endian units (2 * count bytes) as count characters.
void Le16ToWide(const std::uint8_t* in, std::size_t count, wchar_t* out) noexcept;
// As Le16ToWide; true when no unit was a surrogate (0xD800-0xDFFF), so the characters are also the text the units
// encode.
bool Le16ToWideChecked(const std::uint8_t* in, std::size_t count, wchar_t* out) noexcept;
// count units as count characters, unit for unit. True when none was a surrogate (0xD800-0xDFFF), so the characters
// are also the text the units encode.
bool WidenUnits(const char16_t* units, std::size_t count, wchar_t* out) noexcept;

}  // namespace platform
