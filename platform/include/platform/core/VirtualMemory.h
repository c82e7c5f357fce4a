#pragma once

#include "platform/core/Win32Error.h"

#include <cstddef>

// Page-granular memory regions and their protection: the stand-ins for VirtualAlloc, VirtualFree and
// VirtualProtect over mmap, munmap and mprotect. Protection and allocation flags carry the Windows numbers.
// Failures set the thread's last error (LastError.h): 87 for bad arguments, 487 for an address that is not a
// region of this layer, 8 when memory is exhausted.
namespace platform {

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_RESERVE = 0x00002000;
inline constexpr DWORD MEM_RELEASE = 0x00008000;

inline constexpr LSTATUS ERROR_INVALID_ADDRESS = 487;

// Reserves and commits a fresh zeroed region of at least size bytes (rounded up to pages) with the given
// protection; address must be null (no placement). Returns null on failure.
void* VirtualAlloc(void* address, std::size_t size, DWORD allocationType, DWORD protect) noexcept;

// Releases a whole region made by VirtualAlloc: size 0 and MEM_RELEASE, as on Windows.
bool VirtualFree(void* address, std::size_t size, DWORD freeType) noexcept;

// Changes the protection of the pages that hold [address, address + size). Works on any mapped pages of the
// process (static storage included), not only on regions of VirtualAlloc. The previous protection is not tracked:
// oldProtect, when not null, receives 0.
bool VirtualProtect(void* address, std::size_t size, DWORD newProtect, DWORD* oldProtect) noexcept;

}  // namespace platform
