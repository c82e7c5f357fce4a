#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Conversions between the encodings the system meets: UTF-8 (OS calls, narrow text), wide (wchar_t, UTF-32 here)
// and UTF-16LE (file formats and registry data that Windows keeps in 16-bit units).
// Invalid input never fails: an ill-formed sequence becomes U+FFFD, except that a lone surrogate in wide or UTF-16
// text is carried through (Windows strings may hold one) and encoded as its three-byte form in UTF-8.
namespace platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// UTF-16 code units of a wide text (characters above U+FFFF become surrogate pairs).
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// Number of UTF-16 code units the wide text needs.
std::size_t Utf16Length(std::wstring_view text) noexcept;

// UTF-16LE bytes of a wide text, without terminator, and back (an odd trailing byte is dropped).
std::vector<std::uint8_t> WideToUtf16LeBytes(std::wstring_view text);
std::wstring Utf16LeBytesToWide(const std::uint8_t* data, std::size_t size);

}  // namespace platform
