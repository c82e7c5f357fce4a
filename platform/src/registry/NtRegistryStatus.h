#pragma once

#include "RegistryStatus.h"
#include "platform/native/NtStatus.h"

namespace platform::registry {

// Native statuses only the registry faces use.
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = MakeNtStatus(0xC000003Bu);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeNtStatus(0xC000009Au);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = MakeNtStatus(0xC0000121u);
inline constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = MakeNtStatus(0xC000014Cu);
inline constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = MakeNtStatus(0xC000014Du);
inline constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = MakeNtStatus(0xC0000181u);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeNtStatus(0x80000011u);

// The NTSTATUS of a store status.
NTSTATUS ToNtStatus(RegistryStatus status) noexcept;

}  // namespace platform::registry
