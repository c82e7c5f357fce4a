#pragma once

#include "platform/native/NtStatus.h"
#include "platform/process/Process.h"

#include <cstdint>

// System and token facts: code-integrity options from the machine setting, and the group list of a token.
namespace platform {

// Code integrity. The machine setting lives in the HKLM store, which only root can write:
//   HKLM\SYSTEM\CurrentControlSet\Control\CI, REG_DWORD "TestSigning": non-zero turns test signing on.
// Integrity checking itself is always reported as enabled.
inline constexpr wchar_t kCodeIntegrityKey[] = L"SYSTEM\\CurrentControlSet\\Control\\CI";
inline constexpr wchar_t kTestSigningValue[] = L"TestSigning";
inline constexpr std::uint32_t SystemCodeIntegrityInformation = 103;
inline constexpr std::uint32_t CODEINTEGRITY_OPTION_ENABLED = 0x01;
inline constexpr std::uint32_t CODEINTEGRITY_OPTION_TESTSIGN = 0x02;

struct SystemCodeIntegrityInfo {
    std::uint32_t Length;
    std::uint32_t CodeIntegrityOptions;
};

// Only class 103; others STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQuerySystemInformation(std::uint32_t informationClass, void* information, std::uint32_t length,
                                  std::uint32_t* returnLength) noexcept;

// Tokens are credentials records; null stands for the calling process's own token.
using TokenHandle = const ProcessCredentials*;

inline constexpr std::uint32_t TokenGroups = 2;
inline constexpr std::uint32_t SE_GROUP_MANDATORY = 0x1;
inline constexpr std::uint32_t SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr std::uint32_t SE_GROUP_ENABLED = 0x4;
inline constexpr std::uint32_t SE_GROUP_OWNER = 0x8;
inline constexpr std::uint32_t SE_GROUP_USE_FOR_DENY_ONLY = 0x10;

struct SidAndAttributes {
    const void* Sid;  // points into the same record
    std::uint32_t Attributes;
};

// TOKEN_GROUPS: a count followed by that many entries, then the SIDs they point to.
struct TokenGroupsHeader {
    std::uint32_t GroupCount;
    SidAndAttributes Groups[1];
};

// Class TokenGroups only. The groups: Everyone (S-1-1-0), Users (S-1-5-32-545), one S-1-22-2-<gid> per Unix
// group, and Administrators (S-1-5-32-544): enabled for root; deny-only for a user who may become root (a member
// of "sudo", "wheel" or "admin") but is not root now, the way an unelevated administrator's token looks.
// Too small a buffer: false, ERROR_INSUFFICIENT_BUFFER and the size needed in *returnLength.
bool GetTokenInformation(TokenHandle token, std::uint32_t informationClass, void* information, std::uint32_t length,
                         std::uint32_t* returnLength) noexcept;

// --- Opening another process (OpenProcess) ---
//
// A process handle is a pidfd: it keeps naming the same process even after its id is reused, and the object type
// queries (KernelObject.h) report it as "Process".
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_VM_WRITE = 0x0020;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// A new handle (close-on-exec unless `inheritHandle`), or -1 with the last error: ERROR_INVALID_PARAMETER for an id
// that names no process (0 included), ERROR_ACCESS_DENIED when a right that acts on the process (terminate, memory,
// threads, suspend, set information) is asked for and this process may not signal it. Query and wait rights are
// granted for every process we can see.
int OpenProcess(DWORD desiredAccess, bool inheritHandle, DWORD processId) noexcept;

}  // namespace platform
