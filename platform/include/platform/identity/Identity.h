#pragma once

// Who a process runs as, in the terms of security identifiers (SIDs). Users and groups map onto the Unix-identity
// SIDs S-1-22-1-<uid> and S-1-22-2-<gid>; root stands for the administrator, and its token also carries the
// Administrators group S-1-5-32-544. Threads here never impersonate, so there is no thread token.
#include "platform/core/Win32Error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_INVALID_SID = 1337;

// The binary SID layout: revision 1, the sub-authority count, a 6-byte big-endian authority, then that many 32-bit
// sub-authorities.
inline constexpr std::size_t kSidHeaderSize = 8;
inline constexpr std::uint8_t kSidMaxSubAuthorities = 15;

std::vector<std::uint8_t> UnixUserSid(std::uint32_t uid);
std::vector<std::uint8_t> UnixGroupSid(std::uint32_t gid);
std::vector<std::uint8_t> AdministratorsGroupSid();

// The effective uid and gid of this process.
std::uint32_t CurrentUserId() noexcept;
std::uint32_t CurrentGroupId() noexcept;
// The administrator is uid 0.
bool IsAdministrator() noexcept;

// The process token's user SID (TokenUser): copied when it fits in `size` bytes; `*needed` is its size either way.
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD GetProcessTokenUser(void* buffer, DWORD size, DWORD* needed) noexcept;
// Always ERROR_NO_TOKEN: a thread has no token of its own.
DWORD OpenCurrentThreadToken() noexcept;

// "S-1-<authority>-<sub>-...": the authority in decimal below 2^32, else as 0x followed by 12 hex digits.
// False with last error ERROR_INVALID_SID for a null or malformed SID (`size` bounds the read).
bool ConvertSidToStringSid(const void* sid, std::size_t size, std::wstring& text);
// The size a well-formed SID occupies, 0 for a malformed one.
std::size_t SidLength(const void* sid, std::size_t size) noexcept;

}  // namespace platform
