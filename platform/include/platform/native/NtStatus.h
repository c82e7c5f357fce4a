#pragma once

#include "platform/core/Win32Error.h"

// NTSTATUS values the system meets, with the Windows numbers (callers and logs see them). A status is a failure
// only when both top bits are set; 0x8xxxxxxx values are warnings and 0x4xxxxxxx informational.
namespace platform {

inline constexpr NTSTATUS MakeNtStatus(std::uint32_t value) noexcept { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_SOME_NOT_MAPPED = 0x00000107;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeNtStatus(0x80000005u);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = MakeNtStatus(0x8000001Au);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeNtStatus(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeNtStatus(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = MakeNtStatus(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = MakeNtStatus(0xC0000004u);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = MakeNtStatus(0xC0000005u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeNtStatus(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeNtStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = MakeNtStatus(0xC000000Fu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeNtStatus(0xC0000010u);
inline constexpr NTSTATUS STATUS_NO_MEMORY = MakeNtStatus(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeNtStatus(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeNtStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = MakeNtStatus(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = MakeNtStatus(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeNtStatus(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeNtStatus(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = MakeNtStatus(0xC000003Au);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = MakeNtStatus(0xC0000043u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeNtStatus(0xC00000BBu);
inline constexpr NTSTATUS STATUS_KEY_DELETED = MakeNtStatus(0xC000017Cu);
inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeNtStatus(0xC0000225u);
inline constexpr NTSTATUS STATUS_FAIL_FAST_EXCEPTION = MakeNtStatus(0xC0000602u);

// True for success, informational and warning statuses.
inline constexpr bool NtSuccess(NTSTATUS status) noexcept { return status >= 0; }
// True only for error statuses (both top bits set).
inline constexpr bool NtError(NTSTATUS status) noexcept { return (static_cast<std::uint32_t>(status) >> 30) == 3u; }

}  // namespace platform
