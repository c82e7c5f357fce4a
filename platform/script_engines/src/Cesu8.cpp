/*
 * Converts between wide text and CESU-8, the string form Duktape works with, where a character
 * above U+FFFF is stored as two surrogates of three bytes each. Encoding splits such characters
 * and decoding joins them again; lone surrogates survive both ways, while unreadable input becomes
 * U+FFFD instead of an error.
 */
#include "Cesu8.h"

#include <cstdint>

namespace platform::duktape {
namespace {

// Expects a 16-bit unit; there is no four-byte form here, so the caller splits larger codes first.
void AppendUnit(std::string& out, std::uint32_t unit) {
    if (unit < 0x80) {
        out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
}

}  // namespace

std::string WideToCesu8(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto code = static_cast<std::uint32_t>(text[i]);
        // A negative wchar_t turns into a huge unsigned value in the cast and is caught here too.
        if (code > 0x10FFFF) code = 0xFFFD;
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00, written as ED A0 BD ED B8 80.
            code -= 0x10000;
            AppendUnit(out, 0xD800 | (code >> 10));
            AppendUnit(out, 0xDC00 | (code & 0x3FF));
        } else {
            AppendUnit(out, code);
        }
    }
    return out;
}

std::wstring Cesu8ToWide(const char* bytes, std::size_t length) {
    std::wstring out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    // The bounds test comes first, so a sequence cut off at the end is not read past `length`.
    auto continuation = [&](std::size_t at) { return at < length && (p[at] & 0xC0) == 0x80; };
    while (i < length) {
        std::uint32_t code = 0xFFFD;
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            code = lead;
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && continuation(i + 1)) {
            code = ((lead & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            i += 2;
        } else if ((lead & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
            code = ((lead & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            i += 3;
        } else if ((lead & 0xF8) == 0xF0 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
            code = ((lead & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            i += 4;
        } else {
            // Skips just one byte, so decoding resumes at the next one: a final E2 82 gives two
            // U+FFFD.
            i += 1;
        }
        // The four-byte form can hold up to 0x1FFFFF.
        if (code > 0x10FFFF) code = 0xFFFD;
        // A high surrogate followed by a low one is one character.
        if (code >= 0xDC00 && code <= 0xDFFF && !out.empty()) {
            const auto previous = static_cast<std::uint32_t>(out.back());
            if (previous >= 0xD800 && previous <= 0xDBFF) {
                // 0xD83D then 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. This needs a 32-bit
                // wchar_t.
                out.back() = static_cast<wchar_t>(0x10000 + ((previous - 0xD800) << 10) + (code - 0xDC00));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(code));
    }
    return out;
}

}  // namespace platform::duktape
