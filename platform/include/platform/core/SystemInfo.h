#pragma once

#include <cstddef>
#include <cstdint>

// Facts about the machine, the stand-ins for GetNativeSystemInfo, GetLargePageMinimum and
// IsProcessorFeaturePresent.
namespace platform {

struct SystemInfo {
    std::uint32_t pageSize = 0;               // bytes of one memory page (sysconf _SC_PAGESIZE)
    std::uint32_t allocationGranularity = 0;  // mappings start on page boundaries here: equal to pageSize
    std::uint32_t numberOfProcessors = 0;     // hardware threads this thread may run on (at least 1)
};

SystemInfo GetNativeSystemInfo() noexcept;

// Size of a large (huge) page in bytes, from the Hugepagesize line of /proc/meminfo; 0 when the kernel has none.
std::size_t GetLargePageMinimum() noexcept;

// The processor feature that lets a process end itself at once, bypassing every handler. Linux always offers that
// (FailFast.h), so this feature is always reported present.
inline constexpr std::uint32_t PF_FASTFAIL_AVAILABLE = 23;

// True for PF_FASTFAIL_AVAILABLE; false for every other feature number (none is answered here).
bool IsProcessorFeaturePresent(std::uint32_t feature) noexcept;

}  // namespace platform
