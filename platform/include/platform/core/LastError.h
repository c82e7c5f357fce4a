#pragma once

#include "platform/core/Win32Error.h"

// The calling thread's last Win32 error and last NT status, the stand-ins for GetLastError/SetLastError and the
// thread's last-status slot. Both are plain per-thread values that start at 0; `platform` functions that follow the
// Windows contract set them on failure, and callers that must not disturb them (the trace provider) save and
// restore both around their work.
namespace platform {

DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;

NTSTATUS GetLastNtStatus() noexcept;
void SetLastNtStatus(NTSTATUS status) noexcept;

}  // namespace platform
