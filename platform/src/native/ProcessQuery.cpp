/*
 * Answers two native queries from Linux state: the code integrity options, taken from a registry
 * value, and a token's groups, built as SIDs from user and group ids. Both entry points report the
 * size they need before they judge the buffer, so a caller can ask with a null buffer first and
 * come back with a large enough one. Both are noexcept, so the work that may allocate or throw
 * sits in a try block that becomes an error result.
 */
#include "platform/native/ProcessQuery.h"

#include "platform/core/LastError.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/registry/Registry.h"

#include <array>
#include <cstring>
#include <grp.h>
#include <string>
#include <vector>

namespace platform {
namespace {

// A missing key or value, another type, another size or a zero all read as off.
bool TestSigningIsOn() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCodeIntegrityKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD value = 0;
    // Goes in as the room available and comes back as the stored size, which is why it is compared
    // again below.
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegQueryValueEx(key, kTestSigningValue, nullptr, &type, reinterpret_cast<std::uint8_t*>(&value), &size);
    // Closed before the status is looked at, so a failed read does not leave the key open.
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value != 0;
}

using Sid = std::vector<std::uint8_t>;

// Layout: revision 1, the sub-authority count, six authority bytes of which the last alone is set,
// then four bytes per sub-authority in host order. MakeSid(5, {32, 544}) gives 8 + 2 * 4 = 16
// bytes, ending in 32 0 0 0 32 2 0 0 on a little-endian machine.
Sid MakeSid(std::uint8_t authority, std::initializer_list<std::uint32_t> subAuthorities) {
    Sid sid{1, static_cast<std::uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
    for (std::uint32_t sub : subAuthorities) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sub);
        sid.insert(sid.end(), bytes, bytes + sizeof(sub));
    }
    return sid;
}

// Compares the numeric ids in the credentials, not the group's member list, so a user added to a
// group later is not counted until the credentials carry it. Group names the system lacks are
// skipped.
bool MayBecomeRoot(const ProcessCredentials& credentials) {
    for (const char* name : {"sudo", "wheel", "admin"}) {
        const group* entry = ::getgrnam(name);
        if (entry == nullptr) continue;
        if (credentials.gid == entry->gr_gid) return true;
        for (std::uint32_t gid : credentials.groups) {
            if (gid == entry->gr_gid) return true;
        }
    }
    return false;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(std::uint32_t informationClass, void* information, std::uint32_t length,
                                  std::uint32_t* returnLength) noexcept {
    if (informationClass != SystemCodeIntegrityInformation) return STATUS_INVALID_INFO_CLASS;
    if (returnLength != nullptr) *returnLength = sizeof(SystemCodeIntegrityInfo);
    if (information == nullptr || length < sizeof(SystemCodeIntegrityInfo)) return STATUS_INFO_LENGTH_MISMATCH;
    SystemCodeIntegrityInfo record{};
    std::memcpy(&record, information, sizeof(record));
    // The caller must fill in Length before the call. The record is copied out first because the
    // buffer need not be aligned.
    if (record.Length != sizeof(SystemCodeIntegrityInfo)) return STATUS_INFO_LENGTH_MISMATCH;
    try {
        record.CodeIntegrityOptions = CODEINTEGRITY_OPTION_ENABLED;
        if (TestSigningIsOn()) record.CodeIntegrityOptions |= CODEINTEGRITY_OPTION_TESTSIGN;
    } catch (...) {
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(information, &record, sizeof(record));
    return STATUS_SUCCESS;
}

bool GetTokenInformation(TokenHandle token, std::uint32_t informationClass, void* information, std::uint32_t length,
                         std::uint32_t* returnLength) noexcept {
    try {
        if (informationClass != TokenGroups) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const ProcessCredentials credentials = token != nullptr ? *token : CurrentCredentials();
        std::vector<std::pair<Sid, std::uint32_t>> groups;
        constexpr std::uint32_t kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        groups.emplace_back(MakeSid(1, {0}), kEnabled);
        if (credentials.uid == 0) {
            groups.emplace_back(MakeSid(5, {32, 544}), kEnabled | SE_GROUP_OWNER);
        } else if (MayBecomeRoot(credentials)) {
            // The group is listed but can only deny access, which sets a user who could gain root
            // apart from root itself.
            groups.emplace_back(MakeSid(5, {32, 544}), SE_GROUP_USE_FOR_DENY_ONLY);
        }
        groups.emplace_back(MakeSid(5, {32, 545}), kEnabled);
        groups.emplace_back(MakeSid(22, {2, credentials.gid}), kEnabled);
        for (std::uint32_t gid : credentials.groups) {
            // The primary group may also be among the supplementary ones; it was added above and
            // must appear once.
            if (gid != credentials.gid) groups.emplace_back(MakeSid(22, {2, gid}), kEnabled);
        }
        // The entries come first and the SIDs are packed behind them. For uid 0 without further
        // groups the SIDs take 12 + 16 + 16 + 16 = 60 bytes after headerSize.
        const std::size_t headerSize = offsetof(TokenGroupsHeader, Groups) + groups.size() * sizeof(SidAndAttributes);
        std::size_t total = headerSize;
        for (const auto& group : groups) total += group.first.size();
        if (returnLength != nullptr) *returnLength = static_cast<std::uint32_t>(total);
        if (information == nullptr || length < total) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        auto* bytes = static_cast<std::uint8_t*>(information);
        const auto count = static_cast<std::uint32_t>(groups.size());
        std::memcpy(bytes, &count, sizeof(count));
        std::size_t sidOffset = headerSize;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            std::memcpy(bytes + sidOffset, groups[i].first.data(), groups[i].first.size());
            // The entry points into the caller's own buffer, so the result stops being valid when
            // the buffer is moved or copied elsewhere.
            const SidAndAttributes entry{bytes + sidOffset, groups[i].second};
            std::memcpy(bytes + offsetof(TokenGroupsHeader, Groups) + i * sizeof(SidAndAttributes), &entry,
                        sizeof(entry));
            sidOffset += groups[i].first.size();
        }
        return true;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

}  // namespace platform
