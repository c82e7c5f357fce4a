#include "platform/PrivateFolder.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

PrivateFolderResult CreatePrivateFolder(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid,
                                        int& error) noexcept {
    error = 0;
    const std::string text = path.native();
    // mkdir never follows a link in the last component: EEXIST covers a planted link as well.
    if (::mkdir(text.c_str(), 0700) != 0) {
        error = errno;
        return error == EEXIST ? PrivateFolderResult::Taken : PrivateFolderResult::Failed;
    }
    errno = 0;
    UniqueFd fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        // Swapped between mkdir and open: not ours to hand over or remove.
        error = errno != 0 ? errno : EPERM;
        return PrivateFolderResult::Failed;
    }
    if (::fchown(fd.Get(), uid, gid) != 0 || ::fchmod(fd.Get(), 0700) != 0) {
        error = errno;
        ::rmdir(text.c_str());
        return PrivateFolderResult::Failed;
    }
    return PrivateFolderResult::Created;
}

}  // namespace platform
