/*
 * Allocates, measures and frees texts that carry their own length. A block holds a 32-bit byte
 * count followed by the characters, and callers hold a pointer to the characters. The allocating
 * functions go through Allocate, while SysFreeString and SysStringByteLen step back to the count
 * with PrefixOf, so they need the exact pointer an allocation returned, or null.
 */
#include "platform/com/Bstr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

namespace platform {
namespace {

using Prefix = std::uint32_t;
static_assert(alignof(wchar_t) <= sizeof(Prefix), "the characters follow the prefix directly");

// The prefix stores bytes in 32 bits; the terminator and rounding must still fit behind the largest text.
constexpr std::uint64_t kMaxBytes = std::numeric_limits<Prefix>::max() - 2 * sizeof(wchar_t);

Prefix* PrefixOf(BSTR text) noexcept { return reinterpret_cast<Prefix*>(text) - 1; }

// With a 4-byte wchar_t, a byteLength of 5 rounds up to 8 and gains 4 for the terminator: 12 bytes
// of room, the last 7 zeroed. The count still says 5.
BSTR Allocate(const void* source, std::uint64_t byteLength, bool zero = true) noexcept {
    if (byteLength > kMaxBytes) return nullptr;
    // Round up to whole characters and add one for the terminator, so text[SysStringLen] is always NUL.
    const std::uint64_t roomBytes = (byteLength + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t)
                                    + sizeof(wchar_t);
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(Prefix) + roomBytes));
    if (block == nullptr) return nullptr;
    const auto prefix = static_cast<Prefix>(byteLength);
    std::memcpy(block, &prefix, sizeof(prefix));
    unsigned char* data = block + sizeof(Prefix);
    if (source != nullptr && byteLength > 0) {
        std::memcpy(data, source, byteLength);
    } else if (zero) {
        std::memset(data, 0, byteLength);
    }
    std::memset(data + byteLength, 0, roomBytes - byteLength);
    return reinterpret_cast<BSTR>(data);
}

}  // namespace

BSTR SysAllocString(const wchar_t* text) noexcept {
    if (text == nullptr) return nullptr;
    return Allocate(text, static_cast<std::uint64_t>(std::wcslen(text)) * sizeof(wchar_t));
}

BSTR SysAllocStringLen(const wchar_t* text, std::uint32_t length) noexcept {
    // Widened before multiplying, so a huge length reaches the limit check in Allocate instead of
    // wrapping to a small one.
    return Allocate(text, static_cast<std::uint64_t>(length) * sizeof(wchar_t));
}

// The characters are indeterminate until the caller writes them; only the terminator is set.
BSTR SysAllocStringLenForFill(std::uint32_t length) noexcept {
    return Allocate(nullptr, static_cast<std::uint64_t>(length) * sizeof(wchar_t), false);
}

BSTR SysAllocStringByteLen(const char* bytes, std::uint32_t byteLength) noexcept {
    return Allocate(bytes, byteLength);
}

bool SysReAllocStringLen(BSTR* target, const wchar_t* text, std::uint32_t length) noexcept {
    if (target == nullptr) return false;
    // Copying before freeing lets text point into the old string, and a failed allocation leaves
    // *target untouched.
    BSTR fresh = SysAllocStringLen(text, length);
    if (fresh == nullptr) return false;
    SysFreeString(*target);
    *target = fresh;
    return true;
}

void SysFreeString(BSTR text) noexcept {
    if (text != nullptr) std::free(PrefixOf(text));
}

std::uint32_t SysStringByteLen(BSTR text) noexcept {
    if (text == nullptr) return 0;
    Prefix prefix = 0;
    std::memcpy(&prefix, PrefixOf(text), sizeof(prefix));
    return prefix;
}

std::uint32_t SysStringLen(BSTR text) noexcept {
    // Rounds down: 5 bytes with a 4-byte wchar_t count as 1 character.
    return SysStringByteLen(text) / static_cast<std::uint32_t>(sizeof(wchar_t));
}

}  // namespace platform
