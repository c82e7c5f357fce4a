/*
 * Expresses Unix users and groups as Windows security identifiers (SIDs) and answers identity
 * questions with Windows error codes. MakeSid lays out the bytes for the identifiers built here;
 * SidLength checks a caller's bytes before ConvertSidToStringSid reads them. The current identity
 * is always the effective one, so the answers change when the process switches its effective ids.
 */
#include "platform/identity/Identity.h"

#include "platform/core/LastError.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>

namespace platform {
namespace {

constexpr std::uint8_t kUnixAuthority = 22;
constexpr std::uint8_t kNtAuthority = 5;

// Layout: revision, number of sub-authorities, six authority bytes with the highest first, then
// four bytes per sub-authority. Uid 1000 becomes S-1-22-1-1000 in 8 + 2 * 4 = 16 bytes.
std::vector<std::uint8_t> MakeSid(std::uint8_t authority, std::initializer_list<std::uint32_t> subAuthorities) {
    std::vector<std::uint8_t> sid(kSidHeaderSize + 4 * subAuthorities.size(), 0);
    sid[0] = 1;
    sid[1] = static_cast<std::uint8_t>(subAuthorities.size());
    sid[7] = authority;
    std::size_t offset = kSidHeaderSize;
    for (const std::uint32_t value : subAuthorities) {
        std::memcpy(sid.data() + offset, &value, sizeof(value));  // little-endian, as Windows keeps them
        offset += 4;
    }
    return sid;
}

}  // namespace

std::vector<std::uint8_t> UnixUserSid(std::uint32_t uid) { return MakeSid(kUnixAuthority, {1, uid}); }
std::vector<std::uint8_t> UnixGroupSid(std::uint32_t gid) { return MakeSid(kUnixAuthority, {2, gid}); }
// S-1-5-32-544, the well-known Administrators group.
std::vector<std::uint8_t> AdministratorsGroupSid() { return MakeSid(kNtAuthority, {32, 544}); }

std::uint32_t CurrentUserId() noexcept { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t CurrentGroupId() noexcept { return static_cast<std::uint32_t>(::getegid()); }
bool IsAdministrator() noexcept { return ::geteuid() == 0; }

DWORD GetProcessTokenUser(void* buffer, DWORD size, DWORD* needed) noexcept {
    try {
        const auto sid = UnixUserSid(CurrentUserId());
        const auto length = static_cast<DWORD>(sid.size());
        // Set before the size check, so a caller can ask with a null buffer first and then call
        // again with enough room.
        if (needed != nullptr) *needed = length;
        if (buffer == nullptr || size < length) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(buffer, sid.data(), length);
        return ERROR_SUCCESS;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD OpenCurrentThreadToken() noexcept {
    // The answer Windows gives for a thread that impersonates nobody.
    SetLastError(ERROR_NO_TOKEN);
    return ERROR_NO_TOKEN;
}

std::size_t SidLength(const void* sid, std::size_t size) noexcept {
    if (sid == nullptr || size < kSidHeaderSize) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    if (bytes[0] != 1 || bytes[1] > kSidMaxSubAuthorities) return 0;
    // The buffer may be longer than the SID, but not shorter: two sub-authorities need 16 bytes,
    // so a size of 12 gives 0.
    const std::size_t length = kSidHeaderSize + 4u * bytes[1];
    return length <= size ? length : 0;
}

bool ConvertSidToStringSid(const void* sid, std::size_t size, std::wstring& text) {
    const std::size_t length = SidLength(sid, size);
    if (length == 0) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
    text = L"S-1-";
    // Authorities below 2^32 are written in decimal, larger ones as 0x and twelve hex digits: 14
    // characters plus the closing null fit the 16.
    if (authority < (std::uint64_t{1} << 32)) {
        text += std::to_wstring(authority);
    } else {
        wchar_t hex[16];
        std::swprintf(hex, 16, L"0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    }
    for (std::size_t offset = kSidHeaderSize; offset < length; offset += 4) {
        std::uint32_t value = 0;
        // Copied rather than read through a pointer, because the caller's bytes may not be
        // aligned.
        std::memcpy(&value, bytes + offset, sizeof(value));
        text += L'-';
        text += std::to_wstring(value);
    }
    return true;
}

}  // namespace platform
