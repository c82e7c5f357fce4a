/*
 * Sets the immutable flag through a descriptor that stays open, so the destructor clears it on the
 * same file whatever its path names by then.
 */
#include "platform/testing/ImmutableFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace platform::testing {
namespace {

bool ChangeFlag(int fd, bool set) {
    int flags = 0;
    // Read first, so that the file's other flags are written back unchanged.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = set ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

ImmutableFile::ImmutableFile(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    set_ = fd_ && ChangeFlag(fd_.Get(), true);
}

ImmutableFile::~ImmutableFile() {
    if (set_) ChangeFlag(fd_.Get(), false);
}

}  // namespace platform::testing
