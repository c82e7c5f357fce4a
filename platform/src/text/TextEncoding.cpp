/*
 * Converts text between wide strings, which hold one code point per character, UTF-8, UTF-16 and
 * UTF-16 bytes in little-endian order. The UTF-8 directions first test for pure ASCII and then
 * copy in bulk, and otherwise go character by character. The byte forms go through a UTF-16
 * string, so they treat surrogates just as WideToUtf16 and Utf16ToWide do. No conversion here
 * reports an error to the caller.
 */
#include "platform/text/TextEncoding.h"

#include "platform/text/Utf16Units.h"
#include "platform/text/Utf8Codec.h"

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, EncodeUtf8(c, bytes));
}

// Inner loops of a fixed length, which the optimiser vectorises; the rest goes one by one.
constexpr std::size_t kBlock = 16;

template <typename Unit>
bool IsAscii(const Unit* text, std::size_t count) noexcept {
    // Collects the bits of all units, so one comparison at the end replaces a branch per unit:
    // 0x41 | 0xE9 is 0xE9, which is not below 0x80. Empty text counts as ASCII.
    std::uint32_t high = 0;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) high |= static_cast<std::uint32_t>(text[i + j]);
    }
    for (; i < count; ++i) high |= static_cast<std::uint32_t>(text[i]);
    return high < 0x80;
}

template <typename Out, typename In>
Out CopyAscii(const In* text, std::size_t count) {
    using Char = typename Out::value_type;
    // Sized at once, not just reserved, because the loops store by index and by memcpy.
    Out out(count, Char{});
    Char* target = out.data();
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        // Through a local block: stores to the string's characters could otherwise alias the source.
        Char block[kBlock];
        for (std::size_t j = 0; j < kBlock; ++j) block[j] = static_cast<Char>(text[i + j]);
        std::memcpy(target + i, block, sizeof block);
    }
    for (; i < count; ++i) target[i] = static_cast<Char>(text[i]);
    return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
    // ASCII (page messages, JSON, most names) is the same characters in either form.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (IsAscii(bytes, text.size())) return CopyAscii<std::wstring>(bytes, text.size());
    std::wstring out;
    out.reserve(text.size());
    // The loop has no step of its own: DecodeUtf8 moves pos past what it read.
    for (std::size_t pos = 0; pos < text.size();) {
        out.push_back(static_cast<wchar_t>(DecodeUtf8(text.data(), text.size(), pos)));
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    if (IsAscii(text.data(), text.size())) return CopyAscii<std::string>(text.data(), text.size());
    std::string out;
    out.reserve(text.size());
    // A surrogate pair stored in two wide characters (text that came from UTF-16) is joined.
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII, most of every text, is copied as it is.
        if (static_cast<std::uint32_t>(text[pos]) < 0x80) {
            out.push_back(static_cast<char>(text[pos++]));
            continue;
        }
        // Moves pos itself, by two when it joins a surrogate pair.
        AppendUtf8(out, NextWideCharacter(text.data(), text.size(), pos));
    }
    return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        // The cast makes a negative wchar_t a huge value, so this catches it too. A lone surrogate
        // is below the limit and goes out unchanged.
        if (c > 0x10FFFF) c = kReplacementCharacter;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
            // 0x200, give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
    // Without surrogates every unit is one character.
    {
        std::wstring out(text.size(), L'\0');
        // Filling and checking happen in one pass; when a surrogate turns up, the filled string is
        // thrown away and the loop below starts again from the first unit.
        if (WidenUnits(text.data(), text.size(), out.data())) return out;
    }
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Only a high surrogate directly followed by a low one is joined; an unpaired one, also at
        // the very end, is kept as a character of its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // The reverse of WideToUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::size_t Utf16Length(std::wstring_view text) noexcept {
    std::size_t units = 0;
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        // A value above 0x10FFFF counts as one unit, because WideToUtf16 writes a single
        // replacement character for it; the two must stay in step.
        units += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
    }
    return units;
}

std::vector<std::uint8_t> WideToUtf16LeBytes(std::wstring_view text) {
    const std::u16string units = WideToUtf16(text);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        // Low byte first whatever the machine's order: 0x20AC becomes AC 20.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::wstring Utf16LeBytesToWide(const std::uint8_t* data, std::size_t size) {
    std::u16string units;
    units.reserve(size / 2);
    // An odd last byte is no whole unit and is left out.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return Utf16ToWide(units);
}

}  // namespace platform
