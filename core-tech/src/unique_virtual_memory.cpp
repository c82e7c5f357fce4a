/*
 * Frees the owned region and takes over another, storing the new address before releasing the old.
 */
#include "core_tech/unique_virtual_memory.h"

#include "platform/core/VirtualMemory.h"

namespace core_tech::v1 {

void unique_virtual_memory::reset(void* address) noexcept {
    void* old = std::exchange(address_, address);
    if (old != nullptr) platform::VirtualFree(old, 0, platform::MEM_RELEASE);
}

}  // namespace core_tech::v1
