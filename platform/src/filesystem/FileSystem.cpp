/*
 * Low-level file and folder helpers on descriptors: opening, exact reads, copying, removing links,
 * listing, and handing write access to root. Reads and copies repeat until the full size is done,
 * and treat an early end of file as an error. Calls taking a path either refuse a link at its end
 * or, for removal, first open the parent through the checked walk and then act on the name inside
 * it. Errors are reported as errno values through an output or a result.
 */
#include "platform/filesystem/FileSystem.h"

#include "platform/filesystem/CheckedFolder.h"
#include "platform/volume/DirectoryFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <exception>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

// "a/b//" must name "a/b": with a trailing slash the kernel resolves a link in the last component.
std::string WithoutTrailingSlashes(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// The type is tested on the opened descriptor, so the file that was checked is the one returned.
// Links in the path are followed.
UniqueFd OpenFileForReading(const std::filesystem::path& path, int& error) noexcept {
    error = 0;
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; it has no effect on regular files.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        error = errno;
        return fd;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        error = errno;
        return UniqueFd();
    }
    if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return UniqueFd();
    }
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

bool GetFileSize(int fd, std::uint64_t& size, int& error) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errno;
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// Succeeds only when all size bytes were read. pread leaves the descriptor's own position alone,
// so reads at different offsets do not disturb each other.
bool ReadFileAt(int fd, std::uint64_t offset, char* buffer, std::size_t size, int& error) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            // A signal before any data arrived is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        // The file ended before the requested range did. Without this the loop would never finish.
        if (got == 0) {
            error = EIO;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

// The rest of a copy that the kernel would not do itself (another file system on older kernels, special files).
bool CopyThroughBuffer(int sourceFd, std::uint64_t offset, int targetFd, std::uint64_t size, int& error) noexcept {
    constexpr std::size_t kPiece = 64 * 1024;
    char buffer[kPiece];
    while (size > 0) {
        // For 150000 bytes the pieces are 65536, 65536 and 18928.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
        if (!ReadFileAt(sourceFd, offset, buffer, piece, error)) return false;
        if (!WriteAll(targetFd, buffer, piece, error)) return false;
        offset += piece;
        size -= piece;
    }
    return true;
}

}  // namespace

// Reads from the given offset without moving the source's position, but writes at the target's own
// position and advances it. A size of 0 succeeds without a call.
bool CopyFileRange(int sourceFd, std::uint64_t offset, int targetFd, std::uint64_t size, int& error) noexcept {
    auto from = static_cast<off_t>(offset);
    while (size > 0) {
        // Caps one request at 1 GiB; 2.5 GiB takes at least three calls, and more if the kernel
        // copies less than asked.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30));
        const ssize_t copied = ::copy_file_range(sourceFd, &from, targetFd, nullptr, piece, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            // These errors mean the kernel will not copy between this pair itself. The kernel
            // advances from and the loop reduces size, so the buffered copy carries on where the
            // last success ended instead of starting over.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
                return CopyThroughBuffer(sourceFd, static_cast<std::uint64_t>(from), targetFd, size, error);
            }
            error = errno;
            return false;
        }
        // The source ended early; going on would loop forever.
        if (copied == 0) {
            error = EIO;
            return false;
        }
        size -= static_cast<std::uint64_t>(copied);
    }
    return true;
}

bool ReadFileFromStart(int fd, char* buffer, std::size_t size, int& error) noexcept {
    return ReadFileAt(fd, 0, buffer, size, error);
}

// Removes the entry only if it is a link, and otherwise reports what stood in the way. The name is
// taken relative to folderFd, so the caller decides which folder is acted on.
LinkRemovalResult RemoveLinkAt(int folderFd, const std::string& name) noexcept {
    LinkRemovalResult result;
    if (name.empty() || name == "." || name == "..") {
        result.outcome = name.empty() ? LinkRemoval::NotFound : LinkRemoval::NotALink;
        return result;
    }
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing that can be examined is there to remove.
        result.error = errno;
        return result;
    }
    if (!S_ISLNK(info.st_mode)) {
        result.outcome = LinkRemoval::NotALink;
        return result;
    }
    // unlinkat without AT_REMOVEDIR removes the entry itself and never resolves it; should the link have been
    // swapped for a folder meanwhile, the call fails rather than touching the folder.
    if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
        result.outcome = LinkRemoval::Removed;
        return result;
    }
    result.error = errno;
    result.outcome = LinkRemoval::Failed;
    struct stat target {};
    // Unlike the look above, this one follows the link, to tell whether the link that stayed
    // behind leads to a folder. A dangling link gives false.
    result.pointsToFolder = ::fstatat(folderFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    return result;
}

// Finds the parent through the checked walk and leaves the removal to RemoveLinkAt. Building paths
// and strings can throw, and since the function is noexcept an escaping exception would end the
// process, hence the catch.
LinkRemovalResult RemoveIfLink(const std::filesystem::path& path) noexcept {
    LinkRemovalResult result;
    if (path.empty()) return result;
    try {
        std::string name;
        std::error_code error;
        const UniqueFd folder = OpenCheckedParentFolder(path, name, error);
        if (folder) return RemoveLinkAt(folder.Get(), name);
        result.error = error.value();
        // The name is filled in before the walk starts, so an EINVAL from the walk itself comes
        // with a name and is not mistaken for "/".
        if (error.value() == EINVAL && name.empty()) {
            // The path is "/" itself.
            result.outcome = LinkRemoval::NotALink;
            result.error = 0;
        } else if (error.value() == ELOOP || error.value() == EPERM) {
            result.outcome = LinkRemoval::Refused;
        }
        return result;
    } catch (const std::exception&) {
        result.outcome = LinkRemoval::Failed;
        result.error = ENOMEM;
        return result;
    }
}

// Trailing slashes are cut first, since with one the kernel would follow a link at the end in
// spite of O_NOFOLLOW. error is written only on failure.
UniqueFd OpenFolderNoFollow(const std::filesystem::path& path, int& error) noexcept {
    UniqueFd fd(::open(WithoutTrailingSlashes(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) error = errno;
    return fd;
}

UniqueFd OpenSubfolderNoFollow(int folderFd, const std::string& name, int& error) noexcept {
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) error = errno;
    return fd;
}

namespace {
// A process-wide count shared by all listings. Relaxed order is enough because nothing else is
// published through it.
std::atomic<std::uint64_t> folderEntriesRead{0};
}  // namespace

std::uint64_t FolderEntriesRead() noexcept {
    return folderEntriesRead.load(std::memory_order_relaxed);
}

// Appends to entries without clearing it, and keeps what was read so far when it fails midway. The
// duplicate shares its read position with the caller's descriptor, hence the rewind; the position
// is left moved afterwards, so two threads must not list through the same descriptor.
bool ListFolder(int folderFd, std::vector<FolderEntry>& entries, int& error) {
    // fdopendir takes over the descriptor it is given: list through a duplicate so the caller's stays open.
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        error = errno;
        return false;
    }
    DIR* folder = ::fdopendir(copy);
    if (folder == nullptr) {
        error = errno;
        ::close(copy);
        return false;
    }
    ::rewinddir(folder);
    bool complete = true;
    while (true) {
        // readdir returns null both at the end and on error, and only errno tells them apart, so
        // it must be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) {
                error = errno;
                complete = false;
            }
            break;
        }
        // Counted before the dot entries are skipped, so an empty folder that returns "." and ".."
        // still adds 2.
        folderEntriesRead.fetch_add(1, std::memory_order_relaxed);
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        FolderEntry item{std::string(name), EntryKind::Other};
        unsigned char type = entry->d_type;
        // Some file systems do not give the type with the entry. DT_REG then stands for everything
        // that is neither link nor folder and ends up as Other, as does an entry whose lookup
        // fails.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
            }
        }
        if (type == DT_LNK) item.kind = EntryKind::Link;
        if (type == DT_DIR) item.kind = EntryKind::Folder;
        entries.push_back(std::move(item));
    }
    ::closedir(folder);
    return complete;
}

bool RestrictWriteToRoot(const std::filesystem::path& path, RestrictStep& failedStep, int& error) noexcept {
    // O_NOFOLLOW: a link planted at the path must not hand its target to root.
    const UniqueFd fd(::open(WithoutTrailingSlashes(path).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        failedStep = RestrictStep::Open;
        error = errno;
        return false;
    }
    return RestrictWriteToRoot(fd.Get(), failedStep, error);
}

// The owner is changed first: from then on the former owner, unless privileged, can no longer put
// back an ACL or a mode that the later steps remove. A failure stops there and undoes nothing, and
// failedStep says how far it got.
bool RestrictWriteToRoot(int fd, RestrictStep& failedStep, int& error) noexcept {
    const auto fail = [&](RestrictStep step, int code) {
        failedStep = step;
        error = code;
        return false;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(RestrictStep::Open, errno);
    const bool isFolder = S_ISDIR(info.st_mode);
    if (!isFolder && !S_ISREG(info.st_mode)) return fail(RestrictStep::Open, EINVAL);

    // The group is left unchanged, which is enough because its write bit is cleared below.
    if (::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return fail(RestrictStep::Owner, errno);

    // Named ACL entries could still grant write access; a default ACL would grant it to everything created
    // inside later.
    const auto removeAcl = [&](const char* name) {
        // An ACL that is not there, or a file system that knows none, counts as removed.
        if (::fremovexattr(fd, name) == 0) return true;
        return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
    };
    if (!removeAcl("system.posix_acl_access")) return fail(RestrictStep::AccessControlList, errno);
    if (isFolder && !removeAcl("system.posix_acl_default")) return fail(RestrictStep::AccessControlList, errno);

    // Read the mode again: the change of owner may have cleared set-id bits, which must not come back.
    if (::fstat(fd, &info) != 0) return fail(RestrictStep::Mode, errno);
    // A file with 0775 becomes 0755. A folder with 02775 becomes 02755 and keeps its set-group-id
    // bit.
    mode_t mode = info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    // The file now belongs to root, so a set-user-id bit left on it would run it with root's
    // rights.
    if (!isFolder) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchmod(fd, mode) != 0) return fail(RestrictStep::Mode, errno);
    return true;
}

}  // namespace platform
