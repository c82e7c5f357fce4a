#pragma once

// The native (NT) face of the registry store: the same keys, values and handles as the Win32 face
// (platform/registry/Registry.h), with NTSTATUS results, counted names and the native information records.
// Absolute names: "\Registry\Machine[\...]" is the machine hive; "\Registry\User\<SID>[\...]" is the hive of the user
// with that SID (the current user's SID names the current user's hive, HKEY_CURRENT_USER); "\Registry\User" alone is
// HKEY_USERS. A name with a root handle is relative to that key. Key handles are the Win32 face's handles.
#include "platform/native/NtStatus.h"
#include "platform/native/UnicodeString.h"
#include "platform/registry/Registry.h"

#include <cstdint>

namespace platform {

using ACCESS_MASK = std::uint32_t;

inline constexpr std::uint32_t OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr std::uint32_t OBJ_OPENLINK = 0x100;

// The object attributes of a key call: RootDirectory null means the name is absolute.
struct KeyObjectAttributes {
    std::uint32_t Length = 24;
    HKEY RootDirectory = nullptr;
    const UnicodeString* ObjectName = nullptr;
    std::uint32_t Attributes = 0;
    const void* SecurityDescriptor = nullptr;
    const void* SecurityQualityOfService = nullptr;
};

// Information classes.
inline constexpr std::uint32_t KeyBasicInformation = 0;
inline constexpr std::uint32_t KeyFullInformation = 2;
inline constexpr std::uint32_t KeyValueBasicInformation = 0;
inline constexpr std::uint32_t KeyValueFullInformation = 1;
inline constexpr std::uint32_t KeyValuePartialInformation = 2;

// Record layouts (names in bytes, in wchar_t here; no terminator).
struct KeyBasicInformationRecord {
    std::int64_t LastWriteTime;
    std::uint32_t TitleIndex;
    std::uint32_t NameLength;  // bytes
    // wchar_t Name[] follows at offset 16
};
inline constexpr std::uint32_t kKeyBasicInformationHeader = 16;

struct KeyFullInformationRecord {
    std::int64_t LastWriteTime;
    std::uint32_t TitleIndex;
    std::uint32_t ClassOffset;
    std::uint32_t ClassLength;
    std::uint32_t SubKeys;
    std::uint32_t MaxNameLen;
    std::uint32_t MaxClassLen;
    std::uint32_t Values;
    std::uint32_t MaxValueNameLen;
    std::uint32_t MaxValueDataLen;
};

struct KeyValuePartialInformationRecord {
    std::uint32_t TitleIndex;
    std::uint32_t Type;
    std::uint32_t DataLength;
    // std::uint8_t Data[] follows at offset 12
};
inline constexpr std::uint32_t kKeyValuePartialInformationHeader = 12;

struct KeyValueBasicInformationRecord {
    std::uint32_t TitleIndex;
    std::uint32_t Type;
    std::uint32_t NameLength;  // bytes
    // wchar_t Name[] follows at offset 12
};
inline constexpr std::uint32_t kKeyValueBasicInformationHeader = 12;

struct KeyValueFullInformationRecord {
    std::uint32_t TitleIndex;
    std::uint32_t Type;
    std::uint32_t DataOffset;
    std::uint32_t DataLength;
    std::uint32_t NameLength;  // bytes
    // wchar_t Name[] follows at offset 20, the data at DataOffset
};
inline constexpr std::uint32_t kKeyValueFullInformationHeader = 20;

// Query and enumeration calls fill as much as fits: STATUS_BUFFER_TOO_SMALL when not even the fixed part fits,
// STATUS_BUFFER_OVERFLOW when the fixed part fits but the rest does not; *resultLength is the whole size in both.
NTSTATUS NtOpenKeyEx(HKEY* key, ACCESS_MASK access, const KeyObjectAttributes* attributes,
                     std::uint32_t openOptions) noexcept;
// Unlike the Win32 face, the parent must exist (STATUS_OBJECT_NAME_NOT_FOUND otherwise).
NTSTATUS NtCreateKey(HKEY* key, ACCESS_MASK access, const KeyObjectAttributes* attributes, std::uint32_t titleIndex,
                     const UnicodeString* className, std::uint32_t createOptions,
                     std::uint32_t* disposition) noexcept;
NTSTATUS NtQueryKey(HKEY key, std::uint32_t informationClass, void* information, std::uint32_t length,
                    std::uint32_t* resultLength) noexcept;
NTSTATUS NtQueryValueKey(HKEY key, const UnicodeString* valueName, std::uint32_t informationClass, void* information,
                         std::uint32_t length, std::uint32_t* resultLength) noexcept;
NTSTATUS NtSetValueKey(HKEY key, const UnicodeString* valueName, std::uint32_t titleIndex, std::uint32_t type,
                       const void* data, std::uint32_t dataSize) noexcept;
NTSTATUS NtDeleteValueKey(HKEY key, const UnicodeString* valueName) noexcept;
// The key must have no subkeys (STATUS_CANNOT_DELETE otherwise); the handle stays open and reports
// STATUS_KEY_DELETED from then on.
NTSTATUS NtDeleteKey(HKEY key) noexcept;
NTSTATUS NtEnumerateKey(HKEY key, std::uint32_t index, std::uint32_t informationClass, void* information,
                        std::uint32_t length, std::uint32_t* resultLength) noexcept;
NTSTATUS NtEnumerateValueKey(HKEY key, std::uint32_t index, std::uint32_t informationClass, void* information,
                             std::uint32_t length, std::uint32_t* resultLength) noexcept;
// The store keeps no renames: STATUS_NOT_SUPPORTED.
NTSTATUS NtRenameKey(HKEY key, const UnicodeString* newName) noexcept;
NTSTATUS NtCloseKey(HKEY key) noexcept;

}  // namespace platform
