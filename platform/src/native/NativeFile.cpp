/*
 * Opens, closes, names and seeks files for NT-style and Win32-style callers, with plain Linux
 * descriptors as handles. NtCreateFile and NtOpenFile go through OpenByAttributes, which turns the
 * object name into a Linux path; CreateFileW converts its own path and disposition. Both routes
 * meet in OpenAt, where rights, disposition and options become openat flags. The Nt functions
 * return their status, while the Win32 ones return a failure value and leave the reason in the
 * last-error state.
 */
#include "platform/native/NativeFile.h"

#include "platform/core/LastError.h"
#include "platform/text/TextEncoding.h"
#include "NativePaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::uint32_t kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr std::uint32_t kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;

// Rights without any read or write bit give O_PATH, which names an object without opening its
// data. DELETE alone becomes O_PATH | O_NOFOLLOW and so names a link itself, not its target. With
// FILE_READ_DATA added it becomes O_RDONLY | O_NOFOLLOW, and openat then refuses a link as the
// last part of the path.
int OpenFlags(std::uint32_t access, std::uint32_t options) {
    const bool read = (access & kReadRights) != 0;
    const bool write = (access & kWriteRights) != 0;
    int flags = O_CLOEXEC;
    if (read && write) {
        flags |= O_RDWR;
    } else if (write) {
        flags |= O_WRONLY;
    } else if (read) {
        flags |= O_RDONLY;
    } else {
        flags |= O_PATH;
    }
    if ((access & DELETE) != 0 || (options & FILE_OPEN_REPARSE_POINT) != 0) flags |= O_NOFOLLOW;
    if ((options & FILE_DIRECTORY_FILE) != 0) flags |= O_DIRECTORY;
    return flags;
}

// A link opened for deletion is named by an O_PATH descriptor; reading or writing it makes no sense.
NTSTATUS OpenAt(int folder, const std::string& path, std::uint32_t access, std::uint32_t disposition,
                std::uint32_t options, int* handle, std::uintptr_t* information) {
    // *information must be 0 on entry, and *handle is written only on success.
    int flags = OpenFlags(access, options);
    switch (disposition) {
        case FILE_OPEN: break;
        // O_EXCL lets the kernel refuse an existing name in the same step that creates it, with no
        // gap between check and creation.
        case FILE_CREATE: flags |= O_CREAT | O_EXCL; break;
        case FILE_OPEN_IF: flags |= O_CREAT; break;
        case FILE_OVERWRITE: flags |= O_TRUNC; break;
        case FILE_SUPERSEDE:
        case FILE_OVERWRITE_IF: flags |= O_CREAT | O_TRUNC; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    if ((flags & O_PATH) != 0 && (flags & (O_CREAT | O_TRUNC)) != 0) {
        // With O_PATH, openat ignores the create and truncate flags, so the open becomes a
        // write-only one. For example, O_PATH | O_CREAT | O_EXCL turns into O_WRONLY | O_CREAT |
        // O_EXCL.
        flags = (flags & ~(O_PATH | O_CREAT | O_TRUNC | O_EXCL)) | O_WRONLY | (flags & (O_CREAT | O_TRUNC | O_EXCL));
    }
    // Only an open that may create asks whether the name was there before: any other succeeds only on an
    // existing file, and the look-up would walk the path once more.
    struct stat existing {};
    // Links are not followed, so a dangling link counts as an existing name.
    const bool exists =
        (flags & O_CREAT) == 0 || ::fstatat(folder, path.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // openat cannot create a folder, so mkdirat does it and the code below opens the result.
    if ((options & FILE_DIRECTORY_FILE) != 0 && (flags & O_CREAT) != 0) {
        if (!exists) {
            if (::mkdirat(folder, path.c_str(), 0777) != 0) return NativeStatusFromErrno(errno);
            *information = FILE_CREATED;
        } else if ((flags & O_EXCL) != 0) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // A folder cannot be opened for writing, so only a read-only open is left. O_DIRECTORY
        // stays set, which makes an existing plain file fail here.
        flags &= ~(O_CREAT | O_EXCL | O_TRUNC | O_WRONLY | O_RDWR);
        flags |= O_RDONLY;
    }
    int fd = ::openat(folder, path.c_str(), flags, 0666);
    // An open that may create is not retried and keeps EISDIR as its failure.
    if (fd < 0 && errno == EISDIR && (flags & (O_WRONLY | O_RDWR)) != 0 && (flags & O_CREAT) == 0) {
        // Folders open for writing their attributes; data writes to them fail later, as on Windows.
        fd = ::openat(folder, path.c_str(), (flags & ~(O_WRONLY | O_RDWR | O_TRUNC)) | O_RDONLY);
    }
    if (fd < 0) {
        // Saved first because the fstatat in ParentExists can overwrite errno.
        const int error = errno;
        // ENOENT stands for a missing file and for a missing folder on the way to it. For
        // "/a/b/c.txt" without "/a/b", the parent check picks the folder-gone meaning.
        if (error == ENOENT && !ParentExists(folder, path)) {
            return NtStatusFromErrno(error, {errno_meaning::kFolderGone});
        }
        return NativeStatusFromErrno(error);
    }
    struct stat opened {};
    // Asks the open descriptor, not the path, so the answer concerns the object that was really
    // opened. The descriptor must be closed before returning, or it would leak.
    if ((options & FILE_NON_DIRECTORY_FILE) != 0 && ::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) {
        ::close(fd);
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    // Non-zero means the mkdirat step has already recorded a creation.
    if (*information == 0) {
        if (!exists) {
            *information = FILE_CREATED;
        } else if ((flags & O_TRUNC) != 0) {
            *information = FILE_OVERWRITTEN;
        } else {
            *information = FILE_OPENED;
        }
    }
    *handle = fd;
    return STATUS_SUCCESS;
}

// Picks the starting point of the open from the root descriptor and the name. After the null
// checks *handle is -1 until an open succeeds, and ioStatus receives the same status that is
// returned.
NTSTATUS OpenByAttributes(int* handle, std::uint32_t access, const ObjectAttributes* attributes,
                          IoStatusBlock* ioStatus, std::uint32_t disposition, std::uint32_t options) {
    if (handle == nullptr || attributes == nullptr || ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = -1;
    // OpenAt relies on this zero to tell that no result has been recorded yet.
    std::uintptr_t information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    const UnicodeString* name = attributes->ObjectName;
    const bool emptyName = name == nullptr || name->Length == 0;
    if (attributes->RootDirectory >= 0 && emptyName) {
        // A root with no name means the root object itself: its current path is looked up and
        // opened again, which can give a new descriptor with other rights.
        status = OpenAt(AT_FDCWD, DescriptorPath(attributes->RootDirectory), access, disposition, options, handle,
                        &information);
    } else if (attributes->RootDirectory >= 0) {
        std::string relative;
        status = RelativeNativeName(*name, relative);
        if (NtSuccess(status)) {
            // openat resolves the name from the descriptor, so the result does not depend on the
            // path the folder has at that moment.
            status = OpenAt(attributes->RootDirectory, relative, access, disposition, options, handle, &information);
        }
    } else if (emptyName) {
        status = STATUS_OBJECT_NAME_INVALID;
    } else {
        std::string path;
        status = LinuxPathFromNativeName(*name, path);
        if (NtSuccess(status)) status = OpenAt(AT_FDCWD, path, access, disposition, options, handle, &information);
    }
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

}  // namespace

// The function is noexcept, so an allocation failure that escaped would end the process; it
// becomes a status instead.
NTSTATUS NtCreateFile(int* handle, std::uint32_t desiredAccess, const ObjectAttributes* attributes,
                      IoStatusBlock* ioStatus, const std::int64_t*, std::uint32_t, std::uint32_t,
                      std::uint32_t createDisposition, std::uint32_t createOptions, void*, std::uint32_t) noexcept {
    try {
        return OpenByAttributes(handle, desiredAccess, attributes, ioStatus, createDisposition, createOptions);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
}

// The disposition is fixed to FILE_OPEN, so this path neither creates nor truncates.
NTSTATUS NtOpenFile(int* handle, std::uint32_t desiredAccess, const ObjectAttributes* attributes,
                    IoStatusBlock* ioStatus, std::uint32_t, std::uint32_t openOptions) noexcept {
    try {
        return OpenByAttributes(handle, desiredAccess, attributes, ioStatus, FILE_OPEN, openOptions);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
}

NTSTATUS NtClose(int handle) noexcept {
    if (handle < 0) return STATUS_INVALID_HANDLE;
    return ::close(handle) == 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// Carries out no control code: an open descriptor gets STATUS_INVALID_DEVICE_REQUEST, any other
// STATUS_INVALID_HANDLE, with Information 0 in both cases.
NTSTATUS NtFsControlFile(int handle, void*, void*, void*, IoStatusBlock* ioStatus, std::uint32_t, const void*,
                         std::uint32_t, void*, std::uint32_t) noexcept {
    struct stat info {};
    const NTSTATUS status = ::fstat(handle, &info) == 0 ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_HANDLE;
    if (ioStatus != nullptr) *ioStatus = IoStatusBlock{status, 0};
    return status;
}

// Returns a descriptor, or -1 with both the last NT status and the last Win32 error set. The path
// is converted first, so a bad path is reported ahead of a bad disposition.
int CreateFileW(const wchar_t* path, std::uint32_t desiredAccess, std::uint32_t, const void*,
                std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes, int) noexcept {
    try {
        if (path == nullptr) {
            SetLastNtStatus(STATUS_INVALID_PARAMETER);
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        std::string linuxPath;
        NTSTATUS status = LinuxPathFromWin32Path(path, linuxPath);
        int handle = -1;
        if (NtSuccess(status)) {
            // Win32 dispositions: CREATE_NEW 1, CREATE_ALWAYS 2, OPEN_EXISTING 3, OPEN_ALWAYS 4, TRUNCATE_EXISTING 5.
            constexpr std::uint32_t kNative[] = {0, FILE_CREATE, FILE_OVERWRITE_IF, FILE_OPEN, FILE_OPEN_IF,
                                                 FILE_OVERWRITE};
            // Slot 0 of the table is only a filler and 5 is the last index, so this test must come
            // before the look-up. A value of 2 then picks FILE_OVERWRITE_IF.
            if (creationDisposition == 0 || creationDisposition > 5) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                std::uint32_t options = 0;
                if ((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0) options |= FILE_OPEN_REPARSE_POINT;
                // As on Windows, a folder opens only with backup semantics; without the flag
                // OpenAt closes it again and fails.
                if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) options |= FILE_NON_DIRECTORY_FILE;
                std::uintptr_t information = 0;
                status = OpenAt(AT_FDCWD, linuxPath, desiredAccess, kNative[creationDisposition], options, &handle,
                                &information);
            }
        }
        if (!NtSuccess(status)) {
            SetLastNtStatus(status);
            SetLastError(NtStatusToWin32Error(status));
            return -1;
        }
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastNtStatus(STATUS_NO_MEMORY);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

// Returns 0 on failure, the size including the terminator when the buffer is too small, and the
// length without it on success. For "/tmp/a", size 6 returns 7 and writes nothing, while size 7
// returns 6.
DWORD GetFinalPathNameByHandleW(int handle, wchar_t* buffer, DWORD size, DWORD flags) noexcept {
    try {
        struct stat info {};
        if (handle < 0 || ::fstat(handle, &info) != 0) {
            SetLastNtStatus(STATUS_INVALID_HANDLE);
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        const std::string target = DescriptorPath(handle);
        if (target.empty() || target.front() != '/') {
            // Pipes, sockets and anonymous objects have no path in the file system.
            SetLastNtStatus(STATUS_INVALID_DEVICE_REQUEST);
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        // Only the GUID volume form is refused; the other forms get the same Linux path.
        if ((flags & 0x7u) == VOLUME_NAME_GUID) {
            SetLastNtStatus(STATUS_OBJECT_PATH_NOT_FOUND);
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        const std::wstring text = Utf8ToWide(target);
        if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
        std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
        buffer[text.size()] = L'\0';
        return static_cast<DWORD>(text.size());
    } catch (const std::bad_alloc&) {
        SetLastNtStatus(STATUS_NO_MEMORY);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// Maps the move method to an lseek origin. newPosition may be null and is written only on success.
bool SetFilePointerEx(int handle, std::int64_t distance, std::int64_t* newPosition, DWORD moveMethod) noexcept {
    int whence = SEEK_SET;
    if (moveMethod == FILE_CURRENT) {
        whence = SEEK_CUR;
    } else if (moveMethod == FILE_END) {
        whence = SEEK_END;
    } else if (moveMethod != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const off_t position = ::lseek(handle, static_cast<off_t>(distance), whence);
    // Descriptors that cannot seek, such as pipes, end up here, as does a target before the start
    // of a regular file.
    if (position < 0) {
        const NTSTATUS status = NativeStatusFromErrno(errno);
        SetLastNtStatus(status);
        SetLastError(NtStatusToWin32Error(status));
        return false;
    }
    if (newPosition != nullptr) *newPosition = position;
    return true;
}

}  // namespace platform
