#include "MutexLockName.h"

#include "Sha256.h"

#include <cstdint>

namespace platform::mutex {
namespace {

constexpr std::wstring_view kGlobalPrefix = L"Global\\";
constexpr std::wstring_view kLocalPrefix = L"Local\\";
// Keeps "m-" + text + ".lock" within NAME_MAX (255).
constexpr std::size_t kLongestPlainName = 240;

constexpr char kHex[] = "0123456789abcdef";

bool IsPlain(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
           c == L'-';
}

// Plain characters stay; every other one becomes '~' and 8 hex digits of its 32-bit value. Fixed-width escapes
// keep the mapping one-to-one.
std::string Escape(std::wstring_view name) {
    std::string text;
    text.reserve(name.size());
    for (wchar_t c : name) {
        if (IsPlain(c)) {
            text.push_back(static_cast<char>(c));
            continue;
        }
        const auto value = static_cast<std::uint32_t>(c);
        text.push_back('~');
        for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kHex[(value >> shift) & 0xF]);
    }
    return text;
}

}  // namespace

MutexLocation LocateMutex(std::wstring_view name) {
    MutexLocation location;
    if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
        location.space = MutexNamespace::Machine;
        name.remove_prefix(kGlobalPrefix.size());
    } else if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
        name.remove_prefix(kLocalPrefix.size());
    }
    const std::string escaped = Escape(name);
    if (escaped.size() <= kLongestPlainName) {
        location.fileName = "m-" + escaped + ".lock";
        return location;
    }
    location.fileName = "h-";
    for (std::uint8_t byte : Sha256(escaped)) {
        location.fileName.push_back(kHex[byte >> 4]);
        location.fileName.push_back(kHex[byte & 0xF]);
    }
    location.fileName += ".lock";
    return location;
}

}  // namespace platform::mutex
