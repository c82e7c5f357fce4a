/*
 * Converts wide text to UTF-8 in one pass that either measures or writes: with a null destination
 * it only adds up sizes, otherwise it also encodes each character while room lasts. Surrogate
 * pairs are joined first, and what still isn't a valid code point becomes U+FFFD. The size helper
 * drives both the running total and the encoder's choice of branch, so the two can't disagree.
 */
#include "platform/core/UnicodeToUtf8.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::uint32_t EncodedSize(char32_t c) noexcept {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

void Encode(char32_t c, char* out) noexcept {
    switch (EncodedSize(c)) {
        case 1: out[0] = static_cast<char>(c); break;
        case 2:
            out[0] = static_cast<char>(0xC0 | (c >> 6));
            out[1] = static_cast<char>(0x80 | (c & 0x3F));
            break;
        case 3:
            out[0] = static_cast<char>(0xE0 | (c >> 12));
            out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (c & 0x3F));
            break;
        default:
            out[0] = static_cast<char>(0xF0 | (c >> 18));
            out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (c & 0x3F));
            break;
    }
}

}  // namespace

NTSTATUS RtlUnicodeToUTF8N(char* destination, std::uint32_t maxBytes, std::uint32_t* actualBytes, const wchar_t* source,
                           std::uint32_t sourceBytes) noexcept {
    if (actualBytes == nullptr || (source == nullptr && sourceBytes != 0)) return STATUS_INVALID_PARAMETER;
    const std::uint32_t count = sourceBytes / sizeof(wchar_t);
    bool replaced = false;
    bool truncated = false;
    std::uint64_t total = 0;  // 64 bits: four bytes per character can exceed 32 bits for huge inputs
    for (std::uint32_t i = 0; i < count; ++i) {
        auto c = static_cast<char32_t>(source[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            const auto low = static_cast<char32_t>(source[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600. The extra increment keeps the low half from being read again as
                // a lone surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Catches unpaired halves, and values past the Unicode range where wchar_t is 32 bits
        // wide.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = kReplacement;
            replaced = true;
        }
        const std::uint32_t size = EncodedSize(c);
        if (destination != nullptr) {
            // A character is written whole or not at all, so truncated output still ends on a
            // character boundary.
            if (total + size > maxBytes) {
                truncated = true;
                break;
            }
            Encode(c, destination + total);
        }
        total += size;
    }
    if (total > 0xFFFFFFFFu) {
        // Cannot be reported in 32 bits; only a measure of more than 1 GiB of text gets here.
        *actualBytes = 0;
        return STATUS_INVALID_PARAMETER;
    }
    *actualBytes = static_cast<std::uint32_t>(total);
    // Truncation outranks replacement when both happened; the reported size is then the bytes
    // written.
    if (truncated) return STATUS_BUFFER_TOO_SMALL;
    return replaced ? STATUS_SOME_NOT_MAPPED : STATUS_SUCCESS;
}

}  // namespace platform
