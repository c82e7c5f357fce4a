#include "platform/core/ExecutableImage.h"

#include <cstdint>
#include <link.h>

namespace platform {

const void* ExecutableImageBase() noexcept {
    const void* base = nullptr;
    // The first object dl_iterate_phdr reports is the program itself; its lowest loaded segment is the image base.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* result) -> int {
            std::uintptr_t lowest = UINTPTR_MAX;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type == PT_LOAD && header.p_vaddr < lowest) lowest = header.p_vaddr;
            }
            if (lowest != UINTPTR_MAX) {
                *static_cast<const void**>(result) = reinterpret_cast<const void*>(info->dlpi_addr + lowest);
            }
            return 1;  // stop after the program
        },
        &base);
    return base;
}

}  // namespace platform
