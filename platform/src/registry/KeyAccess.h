#pragma once

#include "RegistryStatus.h"

#include "platform/registry/Registry.h"

namespace platform::registry {

// Standard and generic rights a key handle may be asked for, besides the key rights of the public header.
inline constexpr REGSAM kWriteOwner = 0x00080000;
inline constexpr REGSAM kAccessSystemSecurity = 0x01000000;
inline constexpr REGSAM kMaximumAllowed = 0x02000000;
inline constexpr REGSAM kGenericAll = 0x10000000;
inline constexpr REGSAM kGenericExecute = 0x20000000;
inline constexpr REGSAM kGenericWrite = 0x40000000;
inline constexpr REGSAM kGenericRead = 0x80000000;

// Rights that change a key; a hive this process may not write grants none of them.
inline constexpr REGSAM kKeyWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS | WRITE_DAC | kWriteOwner;

// What a predefined key may do (the hive's own permissions still decide about writes).
inline constexpr REGSAM kPredefinedKeyAccess = KEY_ALL_ACCESS | kAccessSystemSecurity;

// The rights a new handle gets for `requested` (generic rights mapped, view bits dropped). AccessDenied when a
// right to change the key is asked of a hive that this process may only read, or the right to the audit list by
// a process without the privilege (root).
RegistryStatus GrantKeyAccess(REGSAM requested, bool hiveWritable, REGSAM& granted);

}  // namespace platform::registry
