#pragma once

// The registry store: one SQLite database per hive, with the Win32 registry contract (handles, Win32 error codes,
// value types and byte layouts, 32/64-bit views, volatile keys, a security-descriptor blob per key).
// Key paths use '\' as separator and are matched case-insensitively (case is preserved).
// Strings are wide (wchar_t); REG_SZ/REG_EXPAND_SZ/REG_MULTI_SZ data is UTF-16LE bytes, as Windows keeps it.
// Hives: HKEY_LOCAL_MACHINE is <machine root>/var/lib/qdx-registry/machine.db, HKEY_USERS users.db beside it,
// HKEY_CURRENT_USER <XDG data>/qdx-registry/user.db; HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes and
// HKEY_CURRENT_CONFIG is HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current. A hive file is made on its
// first write. Handles may be used from any thread, and several processes may use a hive at once.
// A hive's folder is reached from the machine root (HKEY_CURRENT_USER: from $HOME) one folder at a time, never
// through a link and only through folders of the caller or root that nobody else may change; otherwise the hive
// answers ERROR_ACCESS_DENIED. Its files are opened inside the folder so checked, never again by path.
// Changes are durable once RegFlushKey returns; before that a power loss may take the last ones back.
// Name buffers are counted in wchar_t; the maximum lengths RegQueryInfoKey reports are in UTF-16 units (never
// fewer), so a buffer of that size always fits.

#include "platform/core/Win32Error.h"

#include <cstddef>
#include <cstdint>

namespace platform {

struct RegistryKeyObject;                 // opaque; owned by the store
using HKEY = RegistryKeyObject*;
using REGSAM = std::uint32_t;

// The predefined keys (the Windows values; they are never closed).
HKEY PredefinedKey(std::uint32_t value) noexcept;
inline const HKEY HKEY_CLASSES_ROOT = PredefinedKey(0x80000000u);
inline const HKEY HKEY_CURRENT_USER = PredefinedKey(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = PredefinedKey(0x80000002u);
inline const HKEY HKEY_USERS = PredefinedKey(0x80000003u);
inline const HKEY HKEY_CURRENT_CONFIG = PredefinedKey(0x80000005u);

// Value types: every type number is stored as given; these are the ones the system names.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

// Access rights and view flags.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM DELETE_ACCESS = 0x00010000;   // Windows' DELETE
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Create options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 2;     // not supported: the store has no link keys
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;  // accepted; grants what the hive's permissions allow
inline constexpr DWORD REG_OPTION_OPEN_LINK = 8;        // accepted; there are no links to open
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Security information bits for RegGetKeySecurity/RegSetKeySecurity.
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x8;

// What RegCreateKeyEx reads from its securityAttributes argument (the Windows layout): the descriptor, in
// self-relative or absolute form, is stored on every key the call creates. Null: the key inherits its parent's.
struct SecurityAttributes {
    DWORD length = sizeof(SecurityAttributes);
    const void* securityDescriptor = nullptr;
    std::int32_t inheritHandle = 0;
};

// Last-write time as Windows reports it: 100-ns intervals since 1601-01-01 UTC.
struct FileTime {
    DWORD lowDateTime = 0;
    DWORD highDateTime = 0;
};

LSTATUS RegOpenKeyEx(HKEY parent, const wchar_t* subKey, DWORD options, REGSAM access, HKEY* result);
LSTATUS RegCreateKeyEx(HKEY parent, const wchar_t* subKey, DWORD reserved, const wchar_t* className, DWORD options,
                       REGSAM access, const void* securityAttributes, HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryValueEx(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, std::uint8_t* data,
                        DWORD* dataSize);
LSTATUS RegSetValueEx(HKEY key, const wchar_t* valueName, DWORD reserved, DWORD type, const std::uint8_t* data,
                      DWORD dataSize);
LSTATUS RegDeleteValue(HKEY key, const wchar_t* valueName);
LSTATUS RegDeleteKey(HKEY key, const wchar_t* subKey);                       // the caller's default view
LSTATUS RegDeleteKeyEx(HKEY key, const wchar_t* subKey, REGSAM view, DWORD reserved);
LSTATUS RegDeleteTree(HKEY key, const wchar_t* subKey);                     // subKey null or "": the key's content
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, wchar_t* className,
                     DWORD* classLength, FileTime* lastWriteTime);
LSTATUS RegEnumValue(HKEY key, DWORD index, wchar_t* valueName, DWORD* valueNameLength, DWORD* reserved,
                     DWORD* type, std::uint8_t* data, DWORD* dataSize);
LSTATUS RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* values, DWORD* maxValueNameLength,
                        DWORD* maxValueLength, FileTime* lastWriteTime);
LSTATUS RegFlushKey(HKEY key);
LSTATUS RegGetKeySecurity(HKEY key, DWORD securityInformation, void* descriptor, DWORD* descriptorSize);
LSTATUS RegSetKeySecurity(HKEY key, DWORD securityInformation, const void* descriptor);

namespace registry_testing {
// Simulates a machine restart for this process: volatile keys of every hive are discarded, as when the kernel's
// boot id changes.
void SimulateRestart();

// Called inside every write transaction just before it commits (null: none). Lets a test stop a writer while it
// holds the write lock with uncommitted changes.
using CommitHook = void (*)();
void SetBeforeCommitHook(CommitHook hook);

// Called when a hive's folder was checked and opened, before any file in it is opened (null: none). Lets a test
// change the path to the folder between the check and the opening of the files.
using FolderCheckedHook = void (*)();
void SetFolderCheckedHook(FolderCheckedHook hook);

// Called each time the store synced a hive file to stable storage (null: none), with the file's name in its folder
// ("machine.db", "machine.db-wal" ...) and its whole content as it was synced: what a power loss would keep.
using SyncObserver = void (*)(const char* fileName, const std::uint8_t* data, std::size_t size);
void SetSyncObserver(SyncObserver observer);

// Called by the change watcher when it found a folder on the way to a watched hive missing, before it watches the
// folder above (null: none). Lets a test make the folder in between.
using WatchedFolderMissingHook = void (*)();
void SetWatchedFolderMissingHook(WatchedFolderMissingHook hook);

// Called on the thread that ran it for every SQL statement the store runs, when it is done, with the virtual
// machine steps it took: the work of a statement, which grows with every row it visits or skips (null: none).
using StatementObserver = void (*)(std::uint64_t steps);
void SetStatementObserver(StatementObserver observer);
}  // namespace registry_testing

}  // namespace platform
