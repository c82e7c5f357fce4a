/*
 * Keeps the last Win32 error and the last NT status per thread, as two independent values; setting
 * one leaves the other alone.
 */
#include "platform/core/LastError.h"

namespace platform {
namespace {
thread_local DWORD lastError = 0;
thread_local NTSTATUS lastNtStatus = 0;
}  // namespace

DWORD GetLastError() noexcept { return lastError; }
void SetLastError(DWORD error) noexcept { lastError = error; }

NTSTATUS GetLastNtStatus() noexcept { return lastNtStatus; }
void SetLastNtStatus(NTSTATUS status) noexcept { lastNtStatus = status; }

}  // namespace platform
