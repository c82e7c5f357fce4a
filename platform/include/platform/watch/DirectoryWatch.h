#pragma once

// Change reads on one directory, the stand-in for ReadDirectoryChangesExW on an overlapped directory handle:
// inotify on the directory, one pending read at a time, completed on the watch's own thread.
//
// Records are written in the Windows layouts with wide names (wchar_t; lengths in bytes of wchar_t, no terminator):
//   ReadDirectoryNotifyInformation (1): next-entry offset @0, action @4, name length (32-bit) @8, name @12;
//   ReadDirectoryNotifyExtendedInformation (2): next @0, action @4, the 72 bytes of DirectoryChangeInfo @8,
//     name length (32-bit) @80, name @84;
//   ReadDirectoryNotifyFullInformation (3): as 2, with a 16-bit name length @80 (flags and a reserved byte follow).
// Every record starts on an 8-byte boundary; the last one has next-entry offset 0. The extended information is read
// from the entry when the record is made (the entry's own status, links not followed); an entry that is already
// gone gets zeros, as its times and ids can no longer be known here.
//
// Changes are collected from the first read on, also while no read is pending, until the watch is destroyed. A
// rename inside the directory is reported as RENAMED_OLD_NAME then RENAMED_NEW_NAME; a move out of it as REMOVED and
// a move into it as ADDED. When the collected changes overflow (the kernel's queue or ours) the pending read completes
// with 0 bytes and the lost changes are not reported. When the directory itself is deleted the pending read
// completes with ERROR_ACCESS_DENIED, and every later read fails with it.
#include "platform/core/Win32Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;

inline constexpr std::uint32_t FILE_ACTION_ADDED = 1;
inline constexpr std::uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr std::uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr std::uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr std::uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

inline constexpr std::uint32_t ReadDirectoryNotifyInformation = 1;
inline constexpr std::uint32_t ReadDirectoryNotifyExtendedInformation = 2;
inline constexpr std::uint32_t ReadDirectoryNotifyFullInformation = 3;

// What a read answers for an information class it does not serve (Windows' ERROR_INVALID_FUNCTION).
inline constexpr DWORD kDirectoryWatchInvalidFunction = 1;

// The extended part of a record, at offset 8. Times are 100-ns units since 1601 (FILETIME values).
struct DirectoryChangeInfo {
    std::int64_t creationTime;
    std::int64_t lastModificationTime;
    std::int64_t lastChangeTime;
    std::int64_t lastAccessTime;
    std::int64_t allocatedLength;
    std::int64_t fileSize;
    std::uint32_t fileAttributes;
    std::uint32_t reparsePointTag;
    std::int64_t fileId;
    std::int64_t parentFileId;
};
static_assert(sizeof(DirectoryChangeInfo) == 72);

inline constexpr std::uint32_t kDirectoryNotifyBasicNameOffset = 12;
inline constexpr std::uint32_t kDirectoryNotifyExtendedNameLengthOffset = 80;
inline constexpr std::uint32_t kDirectoryNotifyExtendedNameOffset = 84;

class DirectoryWatch {
public:
    // Called on the watch's thread with ERROR_SUCCESS and the bytes written (0: changes were lost), or an error.
    using Completion = std::function<void(DWORD error, std::uint32_t bytes)>;

    // Opens the directory (a link to a directory is followed, as an open of the path does). On failure null, with
    // the Win32 error in `error` (ERROR_FILE_NOT_FOUND for a missing one, 267 ERROR_DIRECTORY for a file). Never
    // destroyed from inside its own completion.
    static std::unique_ptr<DirectoryWatch> Open(const std::wstring& directory, DWORD& error);

    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Starts one read into `buffer` (kept by the caller until the completion ran or Cancel returned). ERROR_SUCCESS
    // when pending; ERROR_BUSY when a read is already pending; kDirectoryWatchInvalidFunction for an information
    // class the watch does not serve; ERROR_NOT_SUPPORTED for a subtree watch; ERROR_ACCESS_DENIED once the
    // directory is gone. May be called from inside a completion.
    DWORD Read(void* buffer, std::uint32_t length, bool watchSubtree, std::uint32_t notifyFilter,
               std::uint32_t informationClass, Completion completion);

    // Drops the pending read without completing it and waits until a completion that is running has returned
    // (not when called from inside one).
    void Cancel();

    struct State;

private:
    explicit DirectoryWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

namespace watch_testing {
// The richest information class reads serve from now on (3 by default); richer ones fail as the system without
// them does. Process-wide.
void SetHighestInformationClass(std::uint32_t informationClass);
}  // namespace watch_testing

}  // namespace platform
