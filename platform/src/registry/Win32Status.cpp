#include "Win32Status.h"

#include "platform/core/ErrnoCodes.h"

namespace platform::registry {

LSTATUS ToWin32(RegistryStatus status) noexcept {
    switch (status) {
        case RegistryStatus::Success: return ERROR_SUCCESS;
        case RegistryStatus::NotFound: return ERROR_FILE_NOT_FOUND;
        case RegistryStatus::AccessDenied: return ERROR_ACCESS_DENIED;
        case RegistryStatus::InvalidParameter: return ERROR_INVALID_PARAMETER;
        case RegistryStatus::KeyDeleted: return ERROR_KEY_DELETED;
        case RegistryStatus::ChildMustBeVolatile: return ERROR_CHILD_MUST_BE_VOLATILE;
        // Windows refuses to delete a key with subkeys as an access failure.
        case RegistryStatus::HasSubkeys: return ERROR_ACCESS_DENIED;
        case RegistryStatus::NoMoreItems: return ERROR_NO_MORE_ITEMS;
        case RegistryStatus::Busy: return ERROR_BUSY;
        case RegistryStatus::IoFailed: return ERROR_REGISTRY_IO_FAILED;
        case RegistryStatus::DiskFull: return static_cast<LSTATUS>(ERROR_DISK_FULL);
        case RegistryStatus::Corrupt: return ERROR_BADDB;
        case RegistryStatus::OutOfMemory: return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_REGISTRY_IO_FAILED;
}

}  // namespace platform::registry
