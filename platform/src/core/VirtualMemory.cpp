/*
 * Provides page-level allocation, release and protection on top of mmap, munmap and mprotect. A
 * mutex-guarded table maps the start of each live region to its rounded length; allocation adds
 * the entry, and release looks it up and removes it. Failures return null or false and leave the
 * reason in the last-error value.
 */
#include "platform/core/VirtualMemory.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

// munmap needs the size that MEM_RELEASE does not pass, so the regions of this layer are remembered.
struct RegionTable {
    std::mutex mutex;
    std::map<void*, std::size_t> sizes;
};

RegionTable& Regions() {
    static RegionTable* table = new RegionTable;  // never destroyed: regions may be freed during exit
    return *table;
}

std::size_t PageSize() noexcept {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096u;
}

bool ToProt(DWORD protect, int& prot) noexcept {
    switch (protect) {
        case PAGE_NOACCESS: prot = PROT_NONE; return true;
        case PAGE_READONLY: prot = PROT_READ; return true;
        case PAGE_READWRITE: prot = PROT_READ | PROT_WRITE; return true;
        default: return false;
    }
}

void SetErrorFromErrno(int error) noexcept {
    SetLastError(Win32ErrorFromErrno(error, {errno_meaning::kMemoryLimit}));
}

}  // namespace

void* VirtualAlloc(void* address, std::size_t size, DWORD allocationType, DWORD protect) noexcept {
    int prot = 0;
    // The kernel picks the address, so a requested one is refused, as is a call without
    // MEM_COMMIT. ToProt runs last and fills prot for the mmap below.
    if (address != nullptr || size == 0 || (allocationType & MEM_COMMIT) == 0 || !ToProt(protect, prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::size_t page = PageSize();
    // Keeps the rounding below from wrapping to a tiny length for sizes near SIZE_MAX.
    if (size > SIZE_MAX - page) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192.
    const std::size_t rounded = (size + page - 1) / page * page;
    void* region = ::mmap(nullptr, rounded, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        SetErrorFromErrno(errno);
        return nullptr;
    }
    // Adding the entry can throw, and this function is noexcept. A region without an entry could
    // not be released by VirtualFree, so it is unmapped again.
    try {
        RegionTable& table = Regions();
        std::scoped_lock lock(table.mutex);
        table.sizes.emplace(region, rounded);
    } catch (...) {
        ::munmap(region, rounded);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return region;
}

bool VirtualFree(void* address, std::size_t size, DWORD freeType) noexcept {
    if (address == nullptr || size != 0 || freeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::size_t regionSize = 0;
    {
        RegionTable& table = Regions();
        std::scoped_lock lock(table.mutex);
        // Only the exact start address of a region matches; a pointer into its middle is an
        // invalid address.
        const auto found = table.sizes.find(address);
        if (found == table.sizes.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return false;
        }
        regionSize = found->second;
        // The entry goes before the unmapping. In the other order another thread could be given
        // the same address while the old entry was still there, and its emplace would leave the
        // old size in place.
        table.sizes.erase(found);
    }
    if (::munmap(address, regionSize) != 0) {
        SetErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool VirtualProtect(void* address, std::size_t size, DWORD newProtect, DWORD* oldProtect) noexcept {
    int prot = 0;
    if (address == nullptr || size == 0 || !ToProt(newProtect, prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::size_t page = PageSize();
    // Widens the range to whole pages: address 0x1F00 and size 0x200 with 0x1000-byte pages give
    // last = 0x20FF, so 0x1000 to 0x3000 changes, two pages.
    const auto begin = reinterpret_cast<std::uintptr_t>(address) / page * page;
    const auto last = reinterpret_cast<std::uintptr_t>(address) + size - 1;
    // A range that wraps past the top of the address space ends below its start.
    if (last < reinterpret_cast<std::uintptr_t>(address)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::uintptr_t end = (last / page + 1) * page;
    if (::mprotect(reinterpret_cast<void*>(begin), end - begin, prot) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, {errno_meaning::kUnmappedPages}));
        return false;
    }
    if (oldProtect != nullptr) *oldProtect = 0;
    return true;
}

}  // namespace platform
