#pragma once

#include "platform/core/Win32Error.h"
#include "platform/native/NtStatus.h"

#include <cerrno>
#include <initializer_list>
#include <span>
#include <system_error>

// The one translation of a Linux error number into the Windows codes that callers, logs, the page and peers see: a
// Win32 error and an NT status per errno, in one table (platform/src/core/ErrnoCodes.cpp). A Win32 code says what
// happened, so that whoever reads it can say why: ENOENT is a missing name (2), ENOTDIR a name used as a folder
// that is no folder (267, "there is a file where a folder belongs"), ENOSPC and EDQUOT a full disk (112), EROFS a
// write-protected volume (19), ELOOP a link that cannot be resolved (1921). A row's NT status is the one whose
// system error is the row's Win32 code, so a native call's status and the error a Win32 caller sees of it never
// part (NtStatusToWin32Error reads the same rows).
//
// A call that gives an errno a meaning of its own passes one of the named meanings below; nothing else translates
// an errno. A meaning a native call gives names its NT status as well (the native file calls answer a path through
// a file as a path not found, which existence checks rely on).
namespace platform {

// One errno as one call means it.
struct ErrnoMeaning {
    int error;
    DWORD code;
    NTSTATUS status = 0;  // what a native call answers for it; 0 where no native call gives the meaning
};
using ErrnoMeanings = std::span<const ErrnoMeaning>;

inline constexpr DWORD ERROR_GEN_FAILURE = 31;        // an errno the table does not name
inline constexpr DWORD ERROR_DIRECTORY = 267;         // the name is not a folder
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// One row of the table: an errno, its Win32 code and its NT status.
struct ErrnoTranslation {
    int error;
    DWORD win32;
    NTSTATUS status;
};

// The table's Win32 code for `error`, unless one of `meanings` names the call's own meaning of it (the first that
// names it wins). 0 for 0.
DWORD Win32ErrorFromErrno(int error, std::initializer_list<ErrnoMeanings> meanings = {}) noexcept;
// The same for an error code: the generic and system categories hold errnos; any other category's value is a
// code of its own and passes unchanged.
DWORD Win32ErrorFromErrorCode(const std::error_code& error, std::initializer_list<ErrnoMeanings> meanings = {}) noexcept;
// The table's NT status for `error`; STATUS_SUCCESS for 0.
NTSTATUS NtStatusFromErrno(int error) noexcept;
// The same, unless one of `meanings` gives the errno a status of its own (the first that does wins).
NTSTATUS NtStatusFromErrno(int error, std::initializer_list<ErrnoMeanings> meanings) noexcept;
// The Win32 code of an NT status: the code of the table's row that answers the status, else the code of a status
// no errno gives (a short buffer, an invalid name); 317 (no text for the status) for a status nobody answers.
DWORD NtStatusToWin32Error(NTSTATUS status) noexcept;
// Every row of the table.
std::span<const ErrnoTranslation> ErrnoTable() noexcept;

// A full disk as the system reports it: ERROR_DISK_FULL or ERROR_HANDLE_DISK_FULL.
constexpr bool IsDiskFull(DWORD code) noexcept { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }

// The meanings calls give an errno, by name.
namespace errno_meaning {

// inotify: ENOSPC is the user's limit of watches, not a full disk.
inline constexpr ErrnoMeaning kWatchLimit[] = {{ENOSPC, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)}};
// A name opened without following links: ELOOP says a link was planted in its place, which the call refuses.
inline constexpr ErrnoMeaning kPlantedLink[] = {{ELOOP, static_cast<DWORD>(ERROR_ACCESS_DENIED)}};
// The folder of a named object's namespace (mutexes, events): missing, or no folder, is a namespace that does not
// exist.
inline constexpr ErrnoMeaning kMissingNamespace[] = {{ENOENT, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)},
                                                     {ENOTDIR, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)}};
// A file opened by a path, as a file open answers: a path that runs through a file is a path not found.
inline constexpr ErrnoMeaning kPathThroughAFile[] = {
    {ENOTDIR, static_cast<DWORD>(ERROR_PATH_NOT_FOUND), STATUS_OBJECT_PATH_NOT_FOUND}};
// Making a name in a folder: ENOENT says the folder itself is gone.
inline constexpr ErrnoMeaning kFolderGone[] = {
    {ENOENT, static_cast<DWORD>(ERROR_PATH_NOT_FOUND), STATUS_OBJECT_PATH_NOT_FOUND}};
// A folder reached by a checked walk: missing, or a file on the way, is a path not found; a link on the way, or a
// folder others may change, is refused (the walk's EPERM is the table's refusal already).
inline constexpr ErrnoMeaning kCheckedFolderWalk[] = {{ENOENT, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)},
                                                      {ENOTDIR, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)},
                                                      {ELOOP, static_cast<DWORD>(ERROR_ACCESS_DENIED)}};
// A program opened to be checked before it runs: on a path through a file it is not found, as a missing one is; a
// link in its place or on its way, a folder others may change on its way (the walk's EPERM) or a socket at its
// name (which cannot be opened) is a refused program.
inline constexpr ErrnoMeaning kCheckedProgram[] = {{ENOTDIR, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
                                                   {ELOOP, static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH)},
                                                   {EPERM, static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH)},
                                                   {ENXIO, static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH)}};
// A local socket nobody listens on: the pipe does not exist.
inline constexpr ErrnoMeaning kPipeWithoutServer[] = {{ECONNREFUSED, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)}};
// The /proc entry of a process that ended: opening a process that is gone answers an invalid parameter.
inline constexpr ErrnoMeaning kProcessGone[] = {{ENOENT, static_cast<DWORD>(ERROR_INVALID_PARAMETER)}};
// An inode-flag request the file system does not serve: a volume without the feature.
inline constexpr ErrnoMeaning kVolumeWithoutFeature[] = {{ENOTTY, 1}, {EOPNOTSUPP, 1}, {EINVAL, 1}, {ENOSYS, 1}};
// Mapping memory: EAGAIN is the limit of locked memory.
inline constexpr ErrnoMeaning kMemoryLimit[] = {{EAGAIN, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)}};
// Starting a thread: EAGAIN is the limit of threads or of the memory for their stacks.
inline constexpr ErrnoMeaning kThreadStart[] = {{EAGAIN, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)}};
// Changing the protection of pages: ENOMEM says they are not mapped, a bad address (487), not exhaustion.
inline constexpr ErrnoMeaning kUnmappedPages[] = {{ENOMEM, 487}};
// Looking up a module's file: a missing one is a module not found (126).
inline constexpr ErrnoMeaning kMissingModule[] = {{ENOENT, 126}, {ENOTDIR, 126}};
// A value the call was given does not fit (a thread name longer than the kernel keeps).
inline constexpr ErrnoMeaning kValueOutOfRange[] = {{ERANGE, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
                                                    {EMSGSIZE, static_cast<DWORD>(ERROR_INVALID_PARAMETER)}};
// A request to a trace session's writer: nobody listening is a session that does not exist (4201), a full queue a
// time-out.
inline constexpr ErrnoMeaning kTraceSessionRequest[] = {{ECONNREFUSED, 4201},
                                                        {ENOENT, 4201},
                                                        {EAGAIN, static_cast<DWORD>(ERROR_TIMEOUT)}};

}  // namespace errno_meaning

}  // namespace platform
