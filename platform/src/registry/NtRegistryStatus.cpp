#include "NtRegistryStatus.h"

#include "platform/native/NativeFile.h"

namespace platform::registry {

NTSTATUS ToNtStatus(RegistryStatus status) noexcept {
    switch (status) {
        case RegistryStatus::Success: return STATUS_SUCCESS;
        case RegistryStatus::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
        case RegistryStatus::AccessDenied: return STATUS_ACCESS_DENIED;
        case RegistryStatus::InvalidParameter: return STATUS_INVALID_PARAMETER;
        case RegistryStatus::KeyDeleted: return STATUS_KEY_DELETED;
        case RegistryStatus::ChildMustBeVolatile: return STATUS_CHILD_MUST_BE_VOLATILE;
        case RegistryStatus::HasSubkeys: return STATUS_CANNOT_DELETE;
        case RegistryStatus::NoMoreItems: return STATUS_NO_MORE_ENTRIES;
        case RegistryStatus::Busy: return STATUS_DEVICE_BUSY;
        case RegistryStatus::IoFailed: return STATUS_REGISTRY_IO_FAILED;
        case RegistryStatus::DiskFull: return STATUS_DISK_FULL;
        case RegistryStatus::Corrupt: return STATUS_REGISTRY_CORRUPT;
        case RegistryStatus::OutOfMemory: return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_REGISTRY_IO_FAILED;
}

}  // namespace platform::registry
