#include "platform/filesystem/FreshFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FreshFolderResult CreateFreshFolderAt(int parentFd, const std::string& name, mode_t mode, UniqueFd& folder,
                                      int& error) noexcept {
    error = 0;
    folder.Reset();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = EINVAL;
        return FreshFolderResult::Failed;
    }
    // mkdirat never follows a link in the name: a planted link is EEXIST like anything else already there.
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
        error = errno;
        return error == EEXIST ? FreshFolderResult::Taken : FreshFolderResult::Failed;
    }
    errno = 0;
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        // Swapped between mkdirat and openat: not ours.
        error = errno != 0 ? errno : EPERM;
        return FreshFolderResult::Failed;
    }
    // Made 0700 and widened only now, so nobody can put anything in it before it is ours and open.
    if (::fchmod(fd.Get(), mode & 07777) != 0) {
        error = errno;
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        return FreshFolderResult::Failed;
    }
    folder = std::move(fd);
    return FreshFolderResult::Created;
}

}  // namespace platform
