#include "platform/filesystem/OwnFile.h"

#include "platform/filesystem/PlantedEntry.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Something put back at the name after each removal is given way to again, a few times only.
constexpr int kCreateAttempts = 4;

bool IsOwnSingleFile(const struct stat& status) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

// O_NONBLOCK only kept the open from waiting on a FIFO; a regular file writes as usual without it.
void BackToBlocking(int fd) noexcept {
    const int current = ::fcntl(fd, F_GETFL);
    if (current >= 0) (void)::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
}

// Clears the name: the process's own file is removed, anything else moved aside. Gone already counts as done.
bool GiveWay(int folderFd, const std::string& name, int& error) noexcept {
    struct stat status {};
    if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return error == ENOENT;
    }
    if (IsOwnSingleFile(status)) {
        if (::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
        error = errno;
        return false;
    }
    return MoveEntryAside(folderFd, name, error) || error == ENOENT;
}

}  // namespace

UniqueFd CreateOwnFileAt(int folderFd, const std::string& name, int flags, mode_t mode, int& error) noexcept {
    const int createFlags = flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        UniqueFd file(::openat(folderFd, name.c_str(), createFlags & ~O_TRUNC, mode));
        if (file) {
            BackToBlocking(file.Get());
            return file;
        }
        error = errno;
        if (error != EEXIST || !GiveWay(folderFd, name, error)) return {};
    }
    error = EEXIST;
    return {};
}

UniqueFd OpenOwnFileAt(int folderFd, const std::string& name, int flags, mode_t mode, int& error) noexcept {
    // What is no regular file is not even opened (a device may act on its open); O_NONBLOCK covers a swap after.
    struct stat found {};
    if (::fstatat(folderFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(found.st_mode)) {
        error = S_ISLNK(found.st_mode) ? ELOOP : EINVAL;
        return {};
    }
    UniqueFd file(::openat(folderFd, name.c_str(), (flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) & ~O_TRUNC,
                           mode));
    if (!file) {
        error = errno;
        return {};
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        error = errno;
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
        return {};
    }
    if (!IsOwnSingleFile(status)) {
        error = EPERM;
        return {};
    }
    BackToBlocking(file.Get());
    return file;
}

}  // namespace platform
