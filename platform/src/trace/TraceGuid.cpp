/*
 * Converts GUIDs to and from the 8-4-4-4-12 hex form. Output is lower case without braces, while
 * input may use either case and may be wrapped in braces. Parsing settles the length and the
 * dashes first, because ReadHex indexes the text without a bounds check.
 */
#include "platform/trace/TraceTypes.h"

#include <cstdio>

namespace platform::trace {
namespace {

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false on any other character.
bool ReadHex(std::string_view text, std::size_t pos, int digits, std::uint64_t& value) noexcept {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = HexValue(text[pos + static_cast<std::size_t>(i)]);
        if (digit < 0) return false;
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 0x1f, which is 31.
        // A 64-bit value holds up to 16 digits, and the callers ask for 8 at most.
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return true;
}

}  // namespace

bool IsNullGuid(const GUID& guid) noexcept { return guid == GUID{}; }

std::string GuidToString(const GUID& guid) {
    // 32 digits and 4 dashes, plus the terminating null that snprintf writes.
    char text[37];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::string(text, 36);
}

std::optional<GUID> GuidFromString(std::string_view text) noexcept {
    // 36 characters plus two braces. Text with a single brace has 37 and fails the length check
    // below.
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    GUID guid;
    std::uint64_t value = 0;
    if (!ReadHex(text, 0, 8, value)) return std::nullopt;
    guid.Data1 = static_cast<std::uint32_t>(value);
    if (!ReadHex(text, 9, 4, value)) return std::nullopt;
    guid.Data2 = static_cast<std::uint16_t>(value);
    if (!ReadHex(text, 14, 4, value)) return std::nullopt;
    guid.Data3 = static_cast<std::uint16_t>(value);
    // Where each byte's two digits start; the step from 21 to 24 jumps over the dash at 23.
    static constexpr std::size_t kBytePositions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePositions[i], 2, value)) return std::nullopt;
        guid.Data4[i] = static_cast<std::uint8_t>(value);
    }
    return guid;
}

}  // namespace platform::trace
