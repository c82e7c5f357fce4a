/*
 * Deletes, moves and opens files without being led elsewhere by symbolic links in the path.
 * OpenParentNoFollow walks down one folder at a time and returns a descriptor for the last folder
 * plus the final name; the public operations on paths then act on that pair with the *at calls.
 * Tree removal keeps its own stack of levels: EnterLevel deletes the plain entries of a folder and
 * queues its subfolders, and RemoveFolderTree removes each folder on the way back up. Failures
 * come back as false or an invalid descriptor, with an errno value in `error`.
 */
#include "platform/files/NoFollowFiles.h"

#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Below this many open folders, the ones higher up are closed and reopened on the way back up, so that a tree of
// any depth is removed with a bounded number of descriptors.
constexpr std::size_t kOpenFolders = 32;

bool Fail(int& error, int value) {
    error = value;
    return false;
}

// One folder on the way down; its entries that are folders wait in `folders`.
struct Level {
    UniqueFd fd;  // closed while more than kOpenFolders levels lie below it
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // in the folder above
    std::vector<std::string> folders;
};

// Removes every entry of the folder that is not a folder, and gives the names of those that are.
bool ClearFilesAt(int folderFd, std::vector<std::string>& folders, int& error) {
    // closedir also closes the descriptor that the listing was made from, so it gets a duplicate
    // and the caller's stays open.
    const int listFd = ::dup(folderFd);
    if (listFd < 0) return Fail(error, errno);
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        const int saved = errno;
        ::close(listFd);
        return Fail(error, saved);
    }
    // The names are collected before anything is deleted, so the removals cannot disturb the
    // running listing.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished in the meantime is as good as removed, here and in the unlink
            // below.
            if (errno == ENOENT) continue;
            return Fail(error, errno);
        }
        if (S_ISDIR(status.st_mode)) {
            folders.push_back(name);
        } else if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return Fail(error, errno);
        }
    }
    return true;
}

bool EnterLevel(int parentFd, const std::string& name, std::vector<Level>& levels, int& error) {
    Level level;
    level.fd.Reset(::openat(parentFd, name.c_str(), kFolderFlags));
    struct stat status {};
    if (!level.fd || ::fstat(level.fd.Get(), &status) != 0) return Fail(error, errno);
    // Device and inode identify the folder later, when ReopenAbove has to recognize it.
    level.device = status.st_dev;
    level.inode = status.st_ino;
    level.name = name;
    if (!ClearFilesAt(level.fd.Get(), level.folders, error)) return false;
    levels.push_back(std::move(level));
    // With 33 levels this closes level 0, with 34 level 1, so the innermost 32 stay open.
    if (levels.size() > kOpenFolders) levels[levels.size() - 1 - kOpenFolders].fd.Reset();
    return true;
}

// Opens the folder above the innermost level again where it was closed: through "..", and only while it is still
// the folder the walk came down through (a folder moved meanwhile could lead anywhere).
bool ReopenAbove(std::vector<Level>& levels, int& error) {
    // Needs at least two levels; the caller checks this first.
    Level& above = levels[levels.size() - 2];
    if (above.fd) return true;
    UniqueFd reopened(::openat(levels.back().fd.Get(), "..", kFolderFlags));
    struct stat status {};
    if (!reopened || ::fstat(reopened.Get(), &status) != 0) return Fail(error, errno);
    if (status.st_dev != above.device || status.st_ino != above.inode) return Fail(error, ESTALE);
    above.fd = std::move(reopened);
    return true;
}

// Removes the folder `name` of `folderFd` and everything below it, down and back up without recursion: no depth
// is too deep.
bool RemoveFolderTree(int folderFd, const std::string& name, int& error) {
    std::vector<Level> levels;
    if (!EnterLevel(folderFd, name, levels, error)) return false;
    while (!levels.empty()) {
        Level& current = levels.back();
        if (!current.folders.empty()) {
            // The name is moved out first because EnterLevel adds to `levels`, which may relocate
            // the elements and leave `current` dangling. The `continue` then fetches the reference
            // again.
            const std::string next = std::move(current.folders.back());
            current.folders.pop_back();
            if (!EnterLevel(current.fd.Get(), next, levels, error)) return false;
            continue;
        }
        // This has to happen before the pop, since ".." is opened through the descriptor of the
        // level about to go.
        if (levels.size() > 1 && !ReopenAbove(levels, error)) return false;
        const std::string done = std::move(current.name);
        levels.pop_back();
        // The outermost folder has no level above it, so it is removed through the caller's
        // descriptor.
        const int parentFd = levels.empty() ? folderFd : levels.back().fd.Get();
        // An entry added after the listing makes this fail as not empty, and the whole removal
        // stops there.
        if (::unlinkat(parentFd, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Fail(error, errno);
    }
    return true;
}

// The type is read without following links, so a link to a folder is itself unlinked and its
// target left alone.
bool RemoveEntry(int folderFd, const char* name, int& error) {
    struct stat status {};
    if (::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, errno);
    if (S_ISDIR(status.st_mode)) return RemoveFolderTree(folderFd, name, error);
    if (::unlinkat(folderFd, name, 0) != 0 && errno != ENOENT) return Fail(error, errno);
    return true;
}

bool CopyFileAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName, bool replace,
                int& error) {
    UniqueFd source(::openat(fromFolder, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.IsValid()) return Fail(error, errno);
    struct stat status {};
    if (::fstat(source.Get(), &status) != 0) return Fail(error, errno);
    // Anything but a regular file is refused with EXDEV, the same error that the failed rename
    // gave.
    if (!S_ISREG(status.st_mode)) return Fail(error, EXDEV);
    // O_EXCL makes an existing target fail with EEXIST, as RENAME_NOREPLACE does for a rename.
    const int create = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    UniqueFd target(::openat(toFolder, toName.c_str(), create, status.st_mode & 07777));
    if (!target.IsValid()) return Fail(error, errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(source.Get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Fail(error, errno);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            // A write may take less than it was given: if 40000 of 65536 bytes go out, the next
            // round sends the other 25536.
            const ssize_t put = ::write(target.Get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return Fail(error, errno);
            }
            done += put;
        }
    }
    return true;
}

}  // namespace

// Turns backslashes into slashes before the conversion to UTF-8, so `a\b/c` becomes a/b/c.
std::filesystem::path PathFromDataText(std::wstring_view text) {
    std::wstring normal(text);
    for (wchar_t& c : normal) {
        if (c == L'\\') c = L'/';
    }
    return std::filesystem::path(WideToUtf8(normal));
}

UniqueFd OpenParentNoFollow(const std::filesystem::path& path, bool createMissing, std::string& leaf, int& error) {
    // Normalizing works on the text alone, before any folder is opened: "a/./b/../c" becomes
    // "a/c", which gives the folder a and the leaf c.
    const std::filesystem::path normal = path.lexically_normal();
    std::vector<std::string> parts;
    for (const auto& part : normal.relative_path()) {
        // A trailing slash yields an empty last part; dropping it makes "a/b/" end in the leaf b.
        if (!part.empty()) parts.push_back(part.string());
    }
    // Paths such as "/" or "a/.." leave no name to act on and are refused with EINVAL.
    if (parts.empty() || parts.back() == "." || parts.back() == "..") {
        error = EINVAL;
        return {};
    }
    leaf = parts.back();
    parts.pop_back();
    UniqueFd folder(::open(normal.is_absolute() ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
    if (!folder.IsValid()) {
        error = errno;
        return {};
    }
    for (const std::string& part : parts) {
        // Each part is opened relative to the folder already held, so renaming a parent during the
        // walk does not redirect it. A link in place of a folder makes the open fail.
        UniqueFd next(::openat(folder.Get(), part.c_str(), kFolderFlags));
        if (!next.IsValid() && errno == ENOENT && createMissing) {
            // EEXIST means that somebody else made the entry first. The second open uses the same
            // flags and so still refuses a link.
            if (::mkdirat(folder.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                error = errno;
                return {};
            }
            next = UniqueFd(::openat(folder.Get(), part.c_str(), kFolderFlags));
        }
        if (!next.IsValid()) {
            error = errno;
            return {};
        }
        folder = std::move(next);
    }
    return folder;
}

bool DeleteFileNoFollow(const std::filesystem::path& path, int& error) {
    std::string leaf;
    UniqueFd folder = OpenParentNoFollow(path, false, leaf, error);
    if (!folder.IsValid()) return false;
    // Without AT_REMOVEDIR a folder is refused, and a missing file is an error here, unlike in
    // RemoveTreeNoFollow.
    if (::unlinkat(folder.Get(), leaf.c_str(), 0) != 0) return Fail(error, errno);
    return true;
}

bool RemoveFolderNoFollow(const std::filesystem::path& path, int& error) {
    std::string leaf;
    UniqueFd folder = OpenParentNoFollow(path, false, leaf, error);
    if (!folder.IsValid()) return false;
    struct stat status {};
    if (::fstatat(folder.Get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, errno);
    if (!S_ISDIR(status.st_mode)) return Fail(error, ENOTDIR);
    if (::unlinkat(folder.Get(), leaf.c_str(), AT_REMOVEDIR) != 0) return Fail(error, errno);
    return true;
}

bool RemoveTreeNoFollow(const std::filesystem::path& path, int& error) {
    std::string leaf;
    UniqueFd folder = OpenParentNoFollow(path, false, leaf, error);
    // A missing parent means that the tree is gone already, which counts as success. `error` still
    // holds ENOENT then, so callers must go by the result.
    if (!folder.IsValid()) return error == ENOENT;
    struct stat status {};
    if (::fstatat(folder.Get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? true : Fail(error, errno);
    }
    return RemoveEntry(folder.Get(), leaf.c_str(), error);
}

bool RemoveTreeAt(int folderFd, const std::string& name, int& error) {
    // A slash would let the name run through further folders, and ".." would leave `folderFd`, so
    // just a single plain component is accepted.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Fail(error, EINVAL);
    struct stat status {};
    if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? true : Fail(error, errno);
    }
    return RemoveEntry(folderFd, name.c_str(), error);
}

bool MoveNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, const MoveOptions& options,
                  int& error) {
    std::string fromName;
    std::string toName;
    UniqueFd fromFolder = OpenParentNoFollow(from, false, fromName, error);
    if (!fromFolder.IsValid()) return false;
    UniqueFd toFolder = OpenParentNoFollow(to, false, toName, error);
    if (!toFolder.IsValid()) return false;
    const unsigned flags = options.replaceExisting ? 0u : RENAME_NOREPLACE;
    if (::renameat2(fromFolder.Get(), fromName.c_str(), toFolder.Get(), toName.c_str(), flags) != 0) {
        // EXDEV says that the two folders lie on different file systems, where a rename cannot
        // work. Other errors are final, including EEXIST for a target that must not be replaced.
        if (errno != EXDEV) return Fail(error, errno);
        if (!options.copyAllowed) return Fail(error, EXDEV);
        if (!CopyFileAt(fromFolder.Get(), fromName, toFolder.Get(), toName, options.replaceExisting, error)) {
            return false;
        }
        // The source goes only after the copy has succeeded; if this unlink fails, both files
        // exist.
        if (::unlinkat(fromFolder.Get(), fromName.c_str(), 0) != 0) return Fail(error, errno);
    }
    if (options.writeThrough) {
        UniqueFd moved(::openat(toFolder.Get(), toName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // An entry that cannot be opened, such as a moved link, skips its own sync, but the
        // folders are still synced.
        if (moved.IsValid() && ::fsync(moved.Get()) != 0) return Fail(error, errno);
        // Both folders changed: one gained the name and the other lost it.
        if (::fsync(toFolder.Get()) != 0 || ::fsync(fromFolder.Get()) != 0) return Fail(error, errno);
    }
    return true;
}

}  // namespace platform
