/*
 * Reads and sets the compression flag of a file or folder through the inode-flag ioctls, and tests
 * whether a byte of it can be read. Failures come back as Win32 codes, with 0 for success.
 */
#include "platform/volume/VolumeCompression.h"

#include "platform/core/ErrnoCodes.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The inode-flag requests: a file system that does not keep the flags is a volume without compression.
std::uint32_t FlagRequestFailure(int error) noexcept {
    return Win32ErrorFromErrno(error, {errno_meaning::kVolumeWithoutFeature});
}

}  // namespace

UniqueFd OpenForCompression(const std::filesystem::path& path, std::uint32_t& error) noexcept {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check below then refuses.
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
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return FlagRequestFailure(errno);
    compressed = (flags & FS_COMPR_FL) != 0;
    return 0;
}

std::uint32_t SetCompressedAttribute(int fd, bool compressed) noexcept {
    int flags = 0;
    // The set request replaces the whole set of flags, so the present ones are read first and only
    // the compression bit is altered.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return FlagRequestFailure(errno);
    flags = compressed ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return FlagRequestFailure(errno);
    return 0;
}

std::uint32_t ReadProbeByte(int fd, bool lastByte) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Win32ErrorFromErrno(errno);
    // A size of 4096 gives offset 4095 for the last byte. An empty file falls back to offset 0,
    // where pread returns 0, which counts as success.
    const off_t offset = lastByte && status.st_size > 0 ? status.st_size - 1 : 0;
    char byte = 0;
    if (::pread(fd, &byte, 1, offset) < 0) return Win32ErrorFromErrno(errno);
    return 0;
}

}  // namespace platform
