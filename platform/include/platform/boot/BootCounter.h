#pragma once

#include <cstdint>

// A count of the machine's boots, kept in the machine hive of the registry store
// (HKLM\SYSTEM\CurrentControlSet\Control\qdx-boot: "BootCount" REG_DWORD, "BootId" REG_SZ) and increased by the
// first caller that sees a kernel boot id (/proc/sys/kernel/random/boot_id) other than the one recorded. Processes
// that race on a new boot compute the same count, so the count stays one per boot. A machine hive made during a
// boot starts with that boot recorded as its first.
namespace platform {

inline constexpr wchar_t kBootCountKey[] = L"SYSTEM\\CurrentControlSet\\Control\\qdx-boot";
inline constexpr wchar_t kBootCountValue[] = L"BootCount";
inline constexpr wchar_t kBootIdValue[] = L"BootId";

// 0 when the store cannot be read or written.
std::uint32_t CurrentBootCount() noexcept;

}  // namespace platform
