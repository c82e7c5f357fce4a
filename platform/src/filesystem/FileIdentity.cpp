/*
 * Fills the identity from a single fstat, so its values belong together; on failure it stays
 * untouched.
 */
#include "platform/filesystem/FileIdentity.h"
#include "platform/core/TimespecNanoseconds.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

bool QueryFileIdentity(int fd, FileIdentity& identity, int& error) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = errno;
        return false;
    }
    identity.Device = static_cast<std::uint64_t>(status.st_dev);
    identity.Inode = static_cast<std::uint64_t>(status.st_ino);
    // The change time also moves when owner or mode changes, and futimens cannot set it back.
    identity.ChangeTimeNs = TimespecNanoseconds(status.st_ctim);
    identity.Owner = static_cast<std::uint32_t>(status.st_uid);
    identity.Mode = static_cast<std::uint32_t>(status.st_mode);
    error = 0;
    return true;
}

}  // namespace platform
