#include "platform/filesystem/PrivateFolder.h"

#include "platform/core/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

PrivateFolderResult CreatePrivateFolderAt(int parentFd, const std::string& name, std::uint32_t uid,
                                          std::uint32_t gid, int& error) noexcept {
    error = 0;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = EINVAL;
        return PrivateFolderResult::Failed;
    }
    // mkdirat never follows a link in the name: EEXIST covers a planted link as well.
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
        error = errno;
        return error == EEXIST ? PrivateFolderResult::Taken : PrivateFolderResult::Failed;
    }
    errno = 0;
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        // Swapped between mkdirat and openat: not ours to hand over or remove.
        error = errno != 0 ? errno : EPERM;
        return PrivateFolderResult::Failed;
    }
    if (::fchown(fd.Get(), uid, gid) != 0 || ::fchmod(fd.Get(), 0700) != 0) {
        error = errno;
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        return PrivateFolderResult::Failed;
    }
    return PrivateFolderResult::Created;
}

}  // namespace platform
