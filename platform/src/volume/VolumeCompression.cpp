#include "platform/volume/VolumeCompression.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::uint32_t Win32ErrorFromErrno(int error) noexcept {
    switch (error) {
        case 0: return 0;
        case ENOENT: return 2;             // ERROR_FILE_NOT_FOUND
        case ENOTDIR: return 3;            // ERROR_PATH_NOT_FOUND
        case EACCES:
        case EPERM: return 5;              // ERROR_ACCESS_DENIED
        case EBADF: return 6;              // ERROR_INVALID_HANDLE
        case ENOMEM: return 8;             // ERROR_NOT_ENOUGH_MEMORY
        case EROFS: return 19;             // ERROR_WRITE_PROTECT
        case EBUSY: return 170;            // ERROR_BUSY
        case ELOOP: return kErrorCantResolveFilename;
        case ENOTTY:
        case EOPNOTSUPP:
        case EINVAL:
        case ENOSYS: return kErrorInvalidFunction;
        default: return 31;                // ERROR_GEN_FAILURE
    }
}

UniqueFd OpenForCompression(const std::filesystem::path& path, std::uint32_t& error) noexcept {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        error = Win32ErrorFromErrno(errno);
        return {};
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) {
        error = Win32ErrorFromErrno(errno);
        return {};
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        error = kErrorInvalidFunction;
        return {};
    }
    return fd;
}

std::uint32_t QueryCompressedAttribute(int fd, bool& compressed) noexcept {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return Win32ErrorFromErrno(errno);
    compressed = (flags & FS_COMPR_FL) != 0;
    return 0;
}

std::uint32_t SetCompressedAttribute(int fd, bool compressed) noexcept {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return Win32ErrorFromErrno(errno);
    flags = compressed ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return Win32ErrorFromErrno(errno);
    return 0;
}

std::uint32_t ReadProbeByte(int fd, bool lastByte) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Win32ErrorFromErrno(errno);
    const off_t offset = lastByte && status.st_size > 0 ? status.st_size - 1 : 0;
    char byte = 0;
    if (::pread(fd, &byte, 1, offset) < 0) return Win32ErrorFromErrno(errno);
    return 0;
}

}  // namespace platform
