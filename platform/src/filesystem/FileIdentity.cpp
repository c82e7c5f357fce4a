#include "platform/filesystem/FileIdentity.h"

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
    identity.ChangeTimeNs =
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    identity.Owner = static_cast<std::uint32_t>(status.st_uid);
    identity.Mode = static_cast<std::uint32_t>(status.st_mode);
    error = 0;
    return true;
}

}  // namespace platform
