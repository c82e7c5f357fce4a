#include "platform/native/NativeFile.h"

#include "NativePaths.h"
#include "platform/core/FileTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::uint32_t kReadControl = 0x00020000;

struct FileFacts {
    struct statx info {};
};

bool StatAt(int folder, const char* path, int flags, FileFacts& facts, NTSTATUS& status) {
    if (::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &facts.info) != 0) {
        status = NativeStatusFromErrno(errno);
        return false;
    }
    return true;
}

// A file nobody may write is what Windows calls read-only.
bool IsReadOnly(const struct statx& info) { return (info.stx_mode & 0222) == 0 && !S_ISDIR(info.stx_mode); }

std::uint32_t AttributesOf(const struct statx& info) {
    std::uint32_t attributes = 0;
    if (S_ISDIR(info.stx_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(info.stx_mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (IsReadOnly(info)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = S_ISREG(info.stx_mode) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

FileNetworkOpenInfo NetworkOpenInfoOf(const struct statx& info) {
    FileNetworkOpenInfo result{};
    const bool hasBirth = (info.stx_mask & STATX_BTIME) != 0;
    result.CreationTime = hasBirth ? UnixTimeAsFileTime(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                                   : UnixTimeAsFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    result.LastAccessTime = UnixTimeAsFileTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    result.LastWriteTime = UnixTimeAsFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    result.ChangeTime = UnixTimeAsFileTime(info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec);
    result.AllocationSize = static_cast<std::int64_t>(info.stx_blocks) * 512;
    result.EndOfFile = S_ISDIR(info.stx_mode) ? 0 : static_cast<std::int64_t>(info.stx_size);
    result.FileAttributes = AttributesOf(info);
    return result;
}

std::uint32_t GrantedAccessOf(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return 0;
    std::uint32_t access = SYNCHRONIZE | kReadControl | FILE_READ_ATTRIBUTES;
    if ((flags & O_PATH) != 0) return access | DELETE;
    const int mode = flags & O_ACCMODE;
    if (mode == O_RDONLY || mode == O_RDWR) access |= FILE_READ_DATA;
    if (mode == O_WRONLY || mode == O_RDWR) access |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;
    return access;
}

FileStatInfo StatInfoOf(const struct statx& info, std::uint32_t effectiveAccess) {
    const FileNetworkOpenInfo open = NetworkOpenInfoOf(info);
    FileStatInfo result{};
    result.FileId = static_cast<std::int64_t>(info.stx_ino);
    result.CreationTime = open.CreationTime;
    result.LastAccessTime = open.LastAccessTime;
    result.LastWriteTime = open.LastWriteTime;
    result.ChangeTime = open.ChangeTime;
    result.AllocationSize = open.AllocationSize;
    result.EndOfFile = open.EndOfFile;
    result.FileAttributes = open.FileAttributes;
    result.ReparseTag = S_ISLNK(info.stx_mode) ? IO_REPARSE_TAG_SYMLINK : 0;
    result.NumberOfLinks = info.stx_nlink;
    result.EffectiveAccess = effectiveAccess;
    return result;
}

template <typename Record>
NTSTATUS Store(const Record& record, void* information, std::uint32_t length, IoStatusBlock* ioStatus) {
    if (information == nullptr || length < sizeof(Record)) return STATUS_INFO_LENGTH_MISMATCH;
    std::memcpy(information, &record, sizeof(Record));
    if (ioStatus != nullptr) *ioStatus = IoStatusBlock{STATUS_SUCCESS, sizeof(Record)};
    return STATUS_SUCCESS;
}

NTSTATUS Finish(NTSTATUS status, IoStatusBlock* ioStatus) {
    if (ioStatus != nullptr && status != STATUS_SUCCESS) *ioStatus = IoStatusBlock{status, 0};
    return status;
}

// Removes the name an open descriptor was opened by, after checking that the name still refers to it.
NTSTATUS DeleteName(int fd, bool ignoreReadOnly) {
    FileFacts opened;
    NTSTATUS status = STATUS_SUCCESS;
    if (!StatAt(fd, "", AT_EMPTY_PATH, opened, status)) return status;
    if (IsReadOnly(opened.info) && !ignoreReadOnly) return STATUS_CANNOT_DELETE;
    const std::string path = DescriptorPath(fd);
    if (path.empty() || path.front() != '/') return STATUS_INVALID_PARAMETER;
    const std::size_t slash = path.find_last_of('/');
    const std::string folderPath = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty()) return STATUS_CANNOT_DELETE;  // the root folder
    const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return NativeStatusFromErrno(errno);
    FileFacts named;
    NTSTATUS result = STATUS_SUCCESS;
    if (!StatAt(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, named, result)) {
        ::close(folder);
        return result == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : result;  // already gone
    }
    if (named.info.stx_ino != opened.info.stx_ino || named.info.stx_dev_major != opened.info.stx_dev_major ||
        named.info.stx_dev_minor != opened.info.stx_dev_minor) {
        ::close(folder);
        return STATUS_SUCCESS;  // the name now belongs to another file; ours is already unlinked
    }
    const int flags = S_ISDIR(named.info.stx_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(folder, name.c_str(), flags) != 0) result = NativeStatusFromErrno(errno);
    ::close(folder);
    return result;
}

NTSTATUS SetBasic(int fd, const FileBasicInfo& basic) {
    FileFacts facts;
    NTSTATUS status = STATUS_SUCCESS;
    if (!StatAt(fd, "", AT_EMPTY_PATH, facts, status)) return status;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (basic.FileAttributes != 0 && !S_ISLNK(facts.info.stx_mode)) {
        mode_t mode = facts.info.stx_mode & 07777;
        const bool wantReadOnly = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (wantReadOnly && IsReadOnly(facts.info) == false && !S_ISDIR(facts.info.stx_mode)) {
            mode &= ~static_cast<mode_t>(0222);
        } else if (!wantReadOnly && IsReadOnly(facts.info)) {
            mode |= S_IWUSR;
        }
        if (mode != (facts.info.stx_mode & 07777) && ::chmod(path.c_str(), mode) != 0) return NativeStatusFromErrno(errno);
    }
    if (basic.LastAccessTime > 0 || basic.LastWriteTime > 0) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        const std::int64_t values[2] = {basic.LastAccessTime, basic.LastWriteTime};
        for (int i = 0; i < 2; ++i) {
            if (values[i] <= 0) continue;
            times[i].tv_sec = values[i] / 10000000LL - kSecondsFrom1601To1970;
            times[i].tv_nsec = (values[i] % 10000000LL) * 100;
        }
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return NativeStatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQueryInformationFile(int handle, IoStatusBlock* ioStatus, void* information, std::uint32_t length,
                                std::uint32_t informationClass) noexcept {
    FileFacts facts;
    NTSTATUS status = STATUS_SUCCESS;
    if (handle < 0) return Finish(STATUS_INVALID_HANDLE, ioStatus);
    if (informationClass == FileModeInformation) {
        const int flags = ::fcntl(handle, F_GETFL);
        if (flags < 0) return Finish(STATUS_INVALID_HANDLE, ioStatus);
        // Descriptors are synchronous unless made non-blocking, which is the closest thing to overlapped I/O.
        const std::uint32_t mode = (flags & O_NONBLOCK) != 0 ? 0u : FILE_SYNCHRONOUS_IO_NONALERT;
        return Finish(Store(mode, information, length, ioStatus), ioStatus);
    }
    if (informationClass == FilePositionInformation) {
        const off_t position = ::lseek(handle, 0, SEEK_CUR);
        if (position < 0) return Finish(NativeStatusFromErrno(errno), ioStatus);
        return Finish(Store(static_cast<std::int64_t>(position), information, length, ioStatus), ioStatus);
    }
    if (informationClass != FileBasicInformation && informationClass != FileNetworkOpenInformation &&
        informationClass != FileStatInformation) {
        return Finish(STATUS_INVALID_INFO_CLASS, ioStatus);
    }
    if (!StatAt(handle, "", AT_EMPTY_PATH, facts, status)) return Finish(status, ioStatus);
    const FileNetworkOpenInfo open = NetworkOpenInfoOf(facts.info);
    if (informationClass == FileBasicInformation) {
        const FileBasicInfo basic{open.CreationTime, open.LastAccessTime, open.LastWriteTime, open.ChangeTime,
                                  open.FileAttributes};
        return Finish(Store(basic, information, length, ioStatus), ioStatus);
    }
    if (informationClass == FileNetworkOpenInformation) return Finish(Store(open, information, length, ioStatus), ioStatus);
    return Finish(Store(StatInfoOf(facts.info, GrantedAccessOf(handle)), information, length, ioStatus), ioStatus);
}

NTSTATUS NtSetInformationFile(int handle, IoStatusBlock* ioStatus, const void* information, std::uint32_t length,
                              std::uint32_t informationClass) noexcept {
    try {
        if (handle < 0) return Finish(STATUS_INVALID_HANDLE, ioStatus);
        if (information == nullptr) return Finish(STATUS_INVALID_PARAMETER, ioStatus);
        NTSTATUS status = STATUS_INVALID_INFO_CLASS;
        if (informationClass == FileBasicInformation) {
            if (length < sizeof(FileBasicInfo)) return Finish(STATUS_INFO_LENGTH_MISMATCH, ioStatus);
            FileBasicInfo basic{};
            std::memcpy(&basic, information, sizeof(basic));
            status = SetBasic(handle, basic);
        } else if (informationClass == FileDispositionInformation) {
            if (length < 1) return Finish(STATUS_INFO_LENGTH_MISMATCH, ioStatus);
            const bool remove = *static_cast<const std::uint8_t*>(information) != 0;
            status = remove ? DeleteName(handle, false) : STATUS_SUCCESS;
        } else if (informationClass == FileDispositionInformationEx) {
            if (length < sizeof(std::uint32_t)) return Finish(STATUS_INFO_LENGTH_MISMATCH, ioStatus);
            std::uint32_t flags = 0;
            std::memcpy(&flags, information, sizeof(flags));
            status = (flags & FILE_DISPOSITION_FLAG_DELETE) == 0
                         ? STATUS_SUCCESS
                         : DeleteName(handle, (flags & FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE) != 0);
        } else if (informationClass == FilePositionInformation) {
            if (length < sizeof(std::int64_t)) return Finish(STATUS_INFO_LENGTH_MISMATCH, ioStatus);
            std::int64_t position = 0;
            std::memcpy(&position, information, sizeof(position));
            status = ::lseek(handle, static_cast<off_t>(position), SEEK_SET) < 0 ? NativeStatusFromErrno(errno)
                                                                                 : STATUS_SUCCESS;
        }
        if (status == STATUS_SUCCESS && ioStatus != nullptr) *ioStatus = IoStatusBlock{STATUS_SUCCESS, 0};
        return Finish(status, ioStatus);
    } catch (const std::bad_alloc&) {
        return Finish(STATUS_NO_MEMORY, ioStatus);
    }
}

NTSTATUS NtQueryFullAttributesFile(const ObjectAttributes* attributes, FileNetworkOpenInfo* information) noexcept {
    try {
        if (attributes == nullptr || attributes->ObjectName == nullptr || information == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::string path;
        NTSTATUS status = LinuxPathFromNativeName(*attributes->ObjectName, path);
        if (!NtSuccess(status)) return status;
        FileFacts facts;
        if (!StatAt(AT_FDCWD, path.c_str(), 0, facts, status)) {
            if (status == STATUS_OBJECT_NAME_NOT_FOUND && !ParentExists(AT_FDCWD, path)) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            return status;
        }
        *information = NetworkOpenInfoOf(facts.info);
        return STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
}

NTSTATUS NtQueryInformationByName(const ObjectAttributes* attributes, IoStatusBlock* ioStatus, void* information,
                                  std::uint32_t length, std::uint32_t informationClass) noexcept {
    try {
        if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
        if (informationClass != FileStatInformation && informationClass != FileNetworkOpenInformation) {
            return Finish(STATUS_INVALID_INFO_CLASS, ioStatus);
        }
        std::string path;
        NTSTATUS status = LinuxPathFromNativeName(*attributes->ObjectName, path);
        if (!NtSuccess(status)) return Finish(status, ioStatus);
        FileFacts facts;
        if (!StatAt(AT_FDCWD, path.c_str(), 0, facts, status)) {
            if (status == STATUS_OBJECT_NAME_NOT_FOUND && !ParentExists(AT_FDCWD, path)) {
                status = STATUS_OBJECT_PATH_NOT_FOUND;
            }
            return Finish(status, ioStatus);
        }
        if (informationClass == FileNetworkOpenInformation) {
            return Finish(Store(NetworkOpenInfoOf(facts.info), information, length, ioStatus), ioStatus);
        }
        return Finish(Store(StatInfoOf(facts.info, 0), information, length, ioStatus), ioStatus);
    } catch (const std::bad_alloc&) {
        return Finish(STATUS_NO_MEMORY, ioStatus);
    }
}

}  // namespace platform
