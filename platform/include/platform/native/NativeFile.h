#pragma once

#include "platform/core/ErrnoCodes.h"
#include "platform/core/Win32Error.h"
#include "platform/native/NtStatus.h"
#include "platform/native/UnicodeString.h"

#include <cstdint>

// The native file interface over POSIX descriptors. A handle is a file descriptor (-1: none). Native names are
// "\??\" followed by an absolute Linux path ('\' and '/' both separate); the machine has no drive letters, volumes
// or network redirector, so other native names are not found. Links are followed on open unless DELETE is asked
// for: a handle that may delete must name the link itself, never what it points to.
namespace platform {

struct IoStatusBlock {
    NTSTATUS Status = 0;
    std::uintptr_t Information = 0;
};

struct ObjectAttributes {
    std::uint32_t Length = 24;
    int RootDirectory = -1;  // a handle the name is relative to; an empty name opens that handle again
    const UnicodeString* ObjectName = nullptr;
    std::uint32_t Attributes = 0;
    const void* SecurityDescriptor = nullptr;
    const void* SecurityQualityOfService = nullptr;
};

// Access rights.
inline constexpr std::uint32_t FILE_READ_DATA = 0x0001;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
// Share modes, dispositions and options.
inline constexpr std::uint32_t FILE_SHARE_READ = 1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 2;
inline constexpr std::uint32_t FILE_SHARE_DELETE = 4;
inline constexpr std::uint32_t FILE_SUPERSEDE = 0;
inline constexpr std::uint32_t FILE_OPEN = 1;
inline constexpr std::uint32_t FILE_CREATE = 2;
inline constexpr std::uint32_t FILE_OPEN_IF = 3;
inline constexpr std::uint32_t FILE_OVERWRITE = 4;
inline constexpr std::uint32_t FILE_OVERWRITE_IF = 5;
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x0001;
inline constexpr std::uint32_t FILE_SYNCHRONOUS_IO_ALERT = 0x0010;
inline constexpr std::uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x0020;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x0040;
inline constexpr std::uint32_t FILE_OPEN_FOR_BACKUP_INTENT = 0x4000;
inline constexpr std::uint32_t FILE_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr std::uint32_t OBJ_OPENIF = 0x80;
// Results in IoStatusBlock::Information after a create.
inline constexpr std::uintptr_t FILE_OPENED = 1;
inline constexpr std::uintptr_t FILE_CREATED = 2;
inline constexpr std::uintptr_t FILE_OVERWRITTEN = 3;
// Attributes and reparse tags.
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
// Information classes.
inline constexpr std::uint32_t FileBasicInformation = 4;
inline constexpr std::uint32_t FileDispositionInformation = 13;
inline constexpr std::uint32_t FilePositionInformation = 14;
inline constexpr std::uint32_t FileModeInformation = 16;
inline constexpr std::uint32_t FileNetworkOpenInformation = 34;
inline constexpr std::uint32_t FileDispositionInformationEx = 64;
inline constexpr std::uint32_t FileStatInformation = 68;
// Disposition flags.
inline constexpr std::uint32_t FILE_DISPOSITION_FLAG_DELETE = 0x1;
inline constexpr std::uint32_t FILE_DISPOSITION_FLAG_POSIX_SEMANTICS = 0x2;
inline constexpr std::uint32_t FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE = 0x10;
// File-system controls.
inline constexpr std::uint32_t FSCTL_READ_FILE_USN_DATA = 0x000900EB;

inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = MakeNtStatus(0xC00000BAu);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = MakeNtStatus(0xC0000103u);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = MakeNtStatus(0xC0000101u);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = MakeNtStatus(0xC0000106u);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = MakeNtStatus(0xC0000121u);
inline constexpr NTSTATUS STATUS_DISK_FULL = MakeNtStatus(0xC000007Fu);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = MakeNtStatus(0xC00000A2u);
inline constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = MakeNtStatus(0xC0000280u);
inline constexpr NTSTATUS STATUS_PIPE_NOT_AVAILABLE = MakeNtStatus(0xC00000ACu);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = MakeNtStatus(0xC0000141u);

// FILE_BASIC_INFORMATION (40 bytes).
struct FileBasicInfo {
    std::int64_t CreationTime;
    std::int64_t LastAccessTime;
    std::int64_t LastWriteTime;
    std::int64_t ChangeTime;
    std::uint32_t FileAttributes;
};
static_assert(sizeof(FileBasicInfo) == 40);

// FILE_NETWORK_OPEN_INFORMATION (56 bytes).
struct FileNetworkOpenInfo {
    std::int64_t CreationTime;
    std::int64_t LastAccessTime;
    std::int64_t LastWriteTime;
    std::int64_t ChangeTime;
    std::int64_t AllocationSize;
    std::int64_t EndOfFile;
    std::uint32_t FileAttributes;
};
static_assert(sizeof(FileNetworkOpenInfo) == 56);

// FILE_STAT_INFORMATION (72 bytes).
struct FileStatInfo {
    std::int64_t FileId;
    std::int64_t CreationTime;
    std::int64_t LastAccessTime;
    std::int64_t LastWriteTime;
    std::int64_t ChangeTime;
    std::int64_t AllocationSize;
    std::int64_t EndOfFile;
    std::uint32_t FileAttributes;
    std::uint32_t ReparseTag;
    std::uint32_t NumberOfLinks;
    std::uint32_t EffectiveAccess;
};
static_assert(sizeof(FileStatInfo) == 72);

NTSTATUS NtCreateFile(int* handle, std::uint32_t desiredAccess, const ObjectAttributes* attributes,
                      IoStatusBlock* ioStatus, const std::int64_t* allocationSize, std::uint32_t fileAttributes,
                      std::uint32_t shareAccess, std::uint32_t createDisposition, std::uint32_t createOptions,
                      void* eaBuffer, std::uint32_t eaLength) noexcept;
NTSTATUS NtOpenFile(int* handle, std::uint32_t desiredAccess, const ObjectAttributes* attributes,
                    IoStatusBlock* ioStatus, std::uint32_t shareAccess, std::uint32_t openOptions) noexcept;
NTSTATUS NtClose(int handle) noexcept;
// Classes 4, 14, 16, 34 and 68; others STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQueryInformationFile(int handle, IoStatusBlock* ioStatus, void* information, std::uint32_t length,
                                std::uint32_t informationClass) noexcept;
// Classes 4 (attributes and times), 13 and 64 (deletion: the name goes at once, as with POSIX semantics) and 14.
// A read-only file (no write permission for anyone) is not deleted without the ignore-read-only flag
// (STATUS_CANNOT_DELETE), as on Windows.
NTSTATUS NtSetInformationFile(int handle, IoStatusBlock* ioStatus, const void* information, std::uint32_t length,
                              std::uint32_t informationClass) noexcept;
NTSTATUS NtQueryFullAttributesFile(const ObjectAttributes* attributes, FileNetworkOpenInfo* information) noexcept;
NTSTATUS NtQueryInformationByName(const ObjectAttributes* attributes, IoStatusBlock* ioStatus, void* information,
                                  std::uint32_t length, std::uint32_t informationClass) noexcept;
// No volume here keeps a change journal: every control answers STATUS_INVALID_DEVICE_REQUEST, as a volume without
// the feature does.
NTSTATUS NtFsControlFile(int handle, void* event, void* apcRoutine, void* apcContext, IoStatusBlock* ioStatus,
                         std::uint32_t controlCode, const void* input, std::uint32_t inputLength, void* output,
                         std::uint32_t outputLength) noexcept;

// Win32 faces; failures set the thread's last error (and last NT status).
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr std::uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr std::uint32_t FILE_NAME_NORMALIZED = 0;
inline constexpr std::uint32_t VOLUME_NAME_DOS = 0;
inline constexpr std::uint32_t VOLUME_NAME_GUID = 1;
inline constexpr std::uint32_t VOLUME_NAME_NT = 2;
inline constexpr std::uint32_t VOLUME_NAME_NONE = 4;
inline constexpr std::uint32_t FILE_BEGIN = 0;
inline constexpr std::uint32_t FILE_CURRENT = 1;
inline constexpr std::uint32_t FILE_END = 2;

// Opens an existing file or folder by a Win32 path: a Linux path, optionally behind "\\?\" or "\\.\"; '\' counts
// as a separator. -1 on failure.
int CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                const void* securityAttributes, std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes,
                int templateFile) noexcept;
// The absolute, link-free path of an open file, the same for every volume form (no drive letters or volume GUIDs
// exist here; VOLUME_NAME_GUID fails with ERROR_PATH_NOT_FOUND). Returns the length, or the size needed including
// the terminator when `size` is too small, or 0 on failure.
DWORD GetFinalPathNameByHandleW(int handle, wchar_t* buffer, DWORD size, DWORD flags) noexcept;
bool SetFilePointerEx(int handle, std::int64_t distance, std::int64_t* newPosition, DWORD moveMethod) noexcept;

}  // namespace platform
