#pragma once

#include <cstdint>

namespace platform {

// The counted string of the native interface (UNICODE_STRING). Lengths are in bytes, as on Windows, but a
// character is a wchar_t (4 bytes here), so Length is the character count times sizeof(wchar_t). The text need not
// be NUL-terminated.
struct UnicodeString {
    std::uint16_t Length = 0;         // bytes in use
    std::uint16_t MaximumLength = 0;  // bytes available at Buffer
    wchar_t* Buffer = nullptr;
};

// The longest text a UnicodeString can count, in wide characters.
inline constexpr std::uint32_t kUnicodeStringMaxCharacters = 0xFFFFu / sizeof(wchar_t);

}  // namespace platform
