#pragma once

#include <cstddef>

// Allocation-free UTF-8 steps shared by the text conversions and the formatters: ill-formed UTF-8 becomes U+FFFD,
// encoded surrogates are accepted, a surrogate pair held in two wide characters is joined and a lone surrogate is
// encoded in its three-byte form.
namespace platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one character of text[0, size) at pos and advances pos (always by at least one byte).
inline char32_t DecodeUtf8(const char* text, std::size_t size, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return kReplacementCharacter;
    }
    std::size_t next = pos + 1;
    for (int i = 0; i < extra; ++i, ++next) {
        if (next >= size || (byte(next) & 0xC0) != 0x80) {
            pos = next;
            return kReplacementCharacter;
        }
        value = (value << 6) | (byte(next) & 0x3F);
    }
    pos = next;
    if (value < minimum || value > 0x10FFFF) return kReplacementCharacter;
    return value;
}

// The next character of wide text[0, size) at pos (joining a surrogate pair), advancing pos.
inline char32_t NextWideCharacter(const wchar_t* text, std::size_t size, std::size_t& pos) noexcept {
    auto c = static_cast<char32_t>(text[pos++]);
    if (c >= 0xD800 && c <= 0xDBFF && pos < size) {
        const auto low = static_cast<char32_t>(text[pos]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++pos;
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return c;
}

// Writes the UTF-8 form of c (values above U+10FFFF as U+FFFD) and returns its length, 1 to 4.
inline std::size_t EncodeUtf8(char32_t c, char* out) noexcept {
    if (c > 0x10FFFF) c = kReplacementCharacter;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace platform
