#pragma once

#include <optional>
#include <string>
#include <string_view>

// Windows code page 1252, one byte per character. The five bytes the code page leaves unassigned (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the C1 controls of the same number, as Windows converts them.
namespace platform {

// The bytes of the text, or nothing when a character has no byte of its own (no best-fit, no default character).
std::optional<std::string> WideToWindows1252Strict(std::wstring_view text);
std::optional<std::string> Utf8ToWindows1252Strict(std::string_view utf8);

// Every byte is a character.
std::wstring Windows1252ToWide(std::string_view bytes);

}  // namespace platform
