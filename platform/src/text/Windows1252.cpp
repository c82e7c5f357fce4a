/*
 * Converts between Windows-1252 bytes and wide or UTF-8 text. Both directions use the same table
 * for the bytes 0x80 to 0x9F, so they can't drift apart. Towards bytes the first character without
 * a byte refuses the whole text, with no substitute put in; from bytes there is a character for
 * each value.
 */
#include "platform/text/Windows1252.h"

#include "platform/text/TextEncoding.h"

#include <cstdint>

namespace platform {
namespace {

// The characters of bytes 0x80 to 0x9F; the rest of the code page is Latin-1.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D,
    0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A,
    0x0153, 0x009D, 0x017E, 0x0178};

std::optional<char> ByteOf(char32_t character) noexcept {
    // Leaves out 0x80 to 0x9F, which the table decides: U+0081 is found at index 1 and gives byte
    // 0x81, U+20AC at index 0 gives 0x80, and U+0080 is not in the table and has no byte.
    if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return static_cast<char>(character);
    for (unsigned i = 0; i < 32; ++i) {
        if (kHighControls[i] == character) return static_cast<char>(0x80 + i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> WideToWindows1252Strict(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (const wchar_t character : text) {
        const auto byte = ByteOf(static_cast<char32_t>(static_cast<std::uint32_t>(character)));
        if (!byte) return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

std::optional<std::string> Utf8ToWindows1252Strict(std::string_view utf8) {
    const std::wstring wide = Utf8ToWide(utf8);
    // Ill-formed UTF-8 became U+FFFD, which has no byte: such input is refused too.
    return WideToWindows1252Strict(wide);
}

std::wstring Windows1252ToWide(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and miss the table without
        // this cast.
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(static_cast<wchar_t>(value >= 0x80 && value < 0xA0 ? kHighControls[value - 0x80] : value));
    }
    return text;
}

}  // namespace platform
