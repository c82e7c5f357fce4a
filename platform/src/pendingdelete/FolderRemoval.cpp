/*
 * Works on folder entries by name relative to an open folder descriptor, so a folder renamed
 * meanwhile does not redirect the call. Failures return false or an empty descriptor with the
 * errno in `error`, which has no meaning after a success.
 */
#include "platform/pendingdelete/FolderRemoval.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

UniqueFd OpenFolder(const std::filesystem::path& path, int& error) noexcept {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) error = errno;
    return fd;
}

bool RemoveEntryAt(int folderFd, const std::string& name, bool isFolder, int& error) noexcept {
    if (::unlinkat(folderFd, name.c_str(), isFolder ? AT_REMOVEDIR : 0) == 0) return true;
    error = errno;
    return false;
}

bool MakeFolderWritable(int folderFd, int& error) noexcept {
    struct stat info {};
    if (::fstat(folderFd, &info) != 0) {
        error = errno;
        return false;
    }
    // Removing entries needs both write and search permission on the folder. The mask keeps the
    // mode bits and drops the file type: 0555 becomes 0755.
    const mode_t wanted = S_IWUSR | S_IXUSR;
    if ((info.st_mode & wanted) == wanted) return true;
    if (::fchmod(folderFd, (info.st_mode & 07777) | wanted) == 0) return true;
    error = errno;
    return false;
}

bool RenameNoReplaceAt(int folderFd, const std::string& from, const std::string& to, int& error) noexcept {
    if (::renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    error = errno;
    // Other errors, such as an existing target, are final and must not reach the fallback.
    if (error != EINVAL && error != ENOSYS) return false;
    // A file system without the no-replace flag: a hard link fails on an existing name just the same.
    struct stat info {};
    if (::fstatat(folderFd, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return false;
    }
    // Folders cannot be hard-linked, so they report EINVAL.
    if (S_ISDIR(info.st_mode) || ::linkat(folderFd, from.c_str(), folderFd, to.c_str(), 0) != 0) {
        error = S_ISDIR(info.st_mode) ? EINVAL : errno;
        return false;
    }
    // Both names exist until this succeeds; on failure the new one is taken back.
    if (::unlinkat(folderFd, from.c_str(), 0) != 0) {
        error = errno;
        ::unlinkat(folderFd, to.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace platform
