#pragma once

namespace platform::registry {

// Outcome of a store operation, independent of the face (Win32 or native) that reports it.
enum class RegistryStatus {
    Success,
    NotFound,             // no such key or value
    AccessDenied,         // the hive is read-only for this process, or the key may not be changed this way
    InvalidParameter,
    KeyDeleted,           // the key a handle refers to is gone
    ChildMustBeVolatile,  // a persistent key under a volatile one
    HasSubkeys,           // a key with subkeys cannot be deleted on its own
    NoMoreItems,          // enumeration past the end
    Busy,                 // another process kept the hive locked past the busy time-out
    IoFailed,
    DiskFull,             // a write found the hive's disk, or its owner's quota, full
    Corrupt,
    OutOfMemory,
};

}  // namespace platform::registry
