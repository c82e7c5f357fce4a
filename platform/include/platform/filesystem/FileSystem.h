#pragma once

#include "platform/core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// File-system calls that must not be fooled by symbolic links: links are detected with lstat-style queries and
// removed with unlinkat, folders are walked through descriptors opened with O_NOFOLLOW, and ownership and
// modes are changed through a descriptor of the object itself. Errors are errno values; nothing throws.
namespace platform {

// --- Reading a whole file ---

// Opens an existing regular file for reading (close-on-exec, sequential-read hint). A folder, FIFO, socket or
// device is refused (EISDIR for a folder, EINVAL otherwise) without blocking on it.
UniqueFd OpenFileForReading(const std::filesystem::path& path, int& error) noexcept;
bool GetFileSize(int fd, std::uint64_t& size, int& error) noexcept;
// Reads exactly `size` bytes from the start of the file. A file that is shorter by now fails with EIO.
bool ReadFileFromStart(int fd, char* buffer, std::size_t size, int& error) noexcept;
// Reads exactly `size` bytes at `offset`. A file that ends before them by now fails with EIO.
bool ReadFileAt(int fd, std::uint64_t offset, char* buffer, std::size_t size, int& error) noexcept;
// Writes exactly `size` bytes of `sourceFd` from `offset` on to `targetFd` at its position, inside the kernel where
// the two files allow it, else through a small buffer. A source that ends before them by now fails with EIO.
bool CopyFileRange(int sourceFd, std::uint64_t offset, int targetFd, std::uint64_t size, int& error) noexcept;

// --- Symbolic links ---

enum class LinkRemoval {
    NotFound,  // nothing at the path that can be examined (or the path is empty); `error` may say why
    NotALink,  // something other than a symbolic link is there; it is left alone
    Removed,   // the link itself was removed, its target untouched
    Failed,    // a link is there and could not be removed (or could not be examined); see `error`
    Refused,   // a link or a folder others may change stands on the way to it: nothing was examined or touched
};

struct LinkRemovalResult {
    LinkRemoval outcome = LinkRemoval::NotFound;
    int error = 0;
    bool pointsToFolder = false;  // Failed only: the link leads to a folder
};

// Removes the path when it is itself a symbolic link; never follows it. The folder holding it is reached by the
// checked walk (platform/filesystem/CheckedFolder.h: from the root down, no link followed, no folder others may change)
// and the link is removed through that folder's descriptor; anything else on the way is Refused. A relative path is
// taken against the current folder. Trailing slashes are ignored (they would make the kernel follow the last
// component).
LinkRemovalResult RemoveIfLink(const std::filesystem::path& path) noexcept;

// The same for the entry `name` of an open folder.
LinkRemovalResult RemoveLinkAt(int folderFd, const std::string& name) noexcept;

// --- Walking folders without following links ---

enum class EntryKind { Link, Folder, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};

// Opens a folder for listing; a symbolic link in the last component is refused (ELOOP or ENOTDIR).
UniqueFd OpenFolderNoFollow(const std::filesystem::path& path, int& error) noexcept;
UniqueFd OpenSubfolderNoFollow(int folderFd, const std::string& name, int& error) noexcept;

// Appends the entries of an open folder ("." and ".." left out) to `entries`. On a failure part-way the
// entries read so far stay in `entries` and the result is false with `error` set.
bool ListFolder(int folderFd, std::vector<FolderEntry>& entries, int& error);
// How many entries ListFolder has read in this process: shows that work over a folder reads it once, not once per
// file it writes.
std::uint64_t FolderEntriesRead() noexcept;

// --- Write access for root only ---

enum class RestrictStep { Open, Owner, AccessControlList, Mode };

// Makes a file or folder owned by root (its group is kept), removes its POSIX ACLs (access and default) and
// the write bits of group and others, so that only root may write to it while read access stays as it was.
// A symbolic link is refused (ELOOP). On failure `failedStep` and `error` say where and why.
bool RestrictWriteToRoot(const std::filesystem::path& path, RestrictStep& failedStep, int& error) noexcept;
// The same for a file or folder already open (not with O_PATH), such as one reached by a checked walk: nothing on
// its path is looked up again.
bool RestrictWriteToRoot(int fd, RestrictStep& failedStep, int& error) noexcept;

}  // namespace platform
