#pragma once

#include <cstdint>

// Waiting on handles (descriptors): a handle is signalled while it is readable (an eventfd with a count, a pidfd
// whose process ended, a pipe with data). Readiness is not consumed by the wait.
namespace platform {

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0x0;
inline constexpr std::uint32_t WAIT_ABANDONED_0 = 0x80;
inline constexpr std::uint32_t WAIT_IO_COMPLETION = 0xC0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 0x102;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// WAIT_OBJECT_0 + i, WAIT_TIMEOUT, WAIT_IO_COMPLETION (an alertable wait interrupted by a signal), or WAIT_FAILED
// with the last error set (ERROR_INVALID_HANDLE for a closed descriptor). Nothing here is ever abandoned.
std::uint32_t WaitForMultipleObjectsEx(std::uint32_t count, const int* handles, bool waitAll,
                                       std::uint32_t milliseconds, bool alertable) noexcept;

void SwitchToThread() noexcept;
void Sleep(std::uint32_t milliseconds) noexcept;

}  // namespace platform
