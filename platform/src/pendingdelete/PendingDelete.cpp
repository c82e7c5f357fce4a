/*
 * Keeps a list of paths to be deleted later and works through it on request. The public calls take
 * the list lock, read the list through the checked folder descriptor and, when they change it,
 * replace it before the lock goes. Entries are NUL-ended absolute paths, checked when added and
 * again when read. Removal walks down from the root without following links, and an entry that
 * could not be removed stays listed for the next run.
 */
#include "platform/pendingdelete/PendingDelete.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/pendingdelete/FolderRemoval.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kListName[] = "qdx-pending-delete.list";
// A file of its own, because ReplaceList deletes the list when it becomes empty and a lock on the
// list would then stay with the deleted file.
constexpr char kLockName[] = "qdx-pending-delete.lock";

// ProgramData, walked from the machine root: the list and its lock are opened through this descriptor only.
UniqueFd OpenListFolder(int& error) {
    std::error_code walk;
    UniqueFd folder = OpenCheckedMachineFolder(MachinePath(MachinePlace::ProgramData), {true, 0755}, walk);
    if (!folder) error = walk.value();
    return folder;
}

// The path must be absolute and free of "." and "..", so "/a/../b" is refused. A NUL would split
// it into two entries in the list.
bool IsAcceptable(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return false;
    for (const fs::path& part : path) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

// Held for every read-change-replace of the list; keeps the checked folder the list lives in.
class ListLock {
public:
    explicit ListLock(int& error) : folder_(OpenListFolder(error)) {
        if (!folder_) return;
        // O_NOFOLLOW makes the open fail when a link sits under the lock's name.
        fd_ = UniqueFd(::openat(folder_.Get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_) {
            error = errno;
            return;
        }
        while (::flock(fd_.Get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            // Makes Held() false, which is how callers learn that the lock was not obtained.
            fd_.Reset();
            return;
        }
    }
    bool Held() const noexcept { return fd_.IsValid(); }
    int Folder() const noexcept { return folder_.Get(); }

private:
    UniqueFd folder_;
    UniqueFd fd_;
};

// `present` (when given) tells whether there was a list at all.
bool ReadList(int folderFd, std::vector<fs::path>& entries, int& error, bool* present = nullptr) {
    UniqueFd list(::openat(folderFd, kListName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (present != nullptr) *present = list.IsValid();
    if (!list) {
        // A missing list is an empty one, not a failure; `present` tells the two apart.
        if (errno == ENOENT) return true;
        error = errno;
        return false;
    }
    struct stat info {};
    if (::fstat(list.Get(), &info) != 0) {
        error = errno;
        return false;
    }
    // The list decides what gets deleted, so it must be a regular file of the effective user that
    // nobody else may write: mode 0600 passes, 0620 gives EPERM.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = EPERM;
        return false;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(list.Get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    // Only NUL-ended entries count: an unfinished tail is never taken for a shorter path.
    std::size_t start = 0;
    // The text "/a", NUL, "/b", NUL, "/tm" yields /a and /b. Unacceptable entries are skipped
    // without an error and vanish when the list is next replaced.
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        fs::path entry(text.substr(start, end - start));
        if (IsAcceptable(entry)) entries.push_back(std::move(entry));
        start = end + 1;
    }
    return true;
}

bool ReplaceList(int folderFd, const std::vector<fs::path>& entries, int& error) {
    // An empty list is deleted instead of written, so the next ProcessPendingDeletes can return
    // early.
    if (entries.empty()) {
        if (::unlinkat(folderFd, kListName, 0) != 0 && errno != ENOENT) {
            error = errno;
            return false;
        }
        ::fsync(folderFd);
        return true;
    }
    std::string text;
    for (const fs::path& entry : entries) {
        text += entry.native();
        text.push_back('\0');
    }
    std::error_code written;
    if (!WriteFileAtomically(folderFd, kListName, text, {0600}, written)) {
        error = written.value();
        return false;
    }
    return true;
}

// Opens the folder that holds the entry, walking from "/" without following a link on the way.
UniqueFd OpenHoldingFolder(const fs::path& entry, std::string& name, int& error) {
    UniqueFd folder = OpenFolderNoFollow("/", error);
    std::vector<std::string> parts;
    for (const fs::path& part : entry.relative_path()) {
        if (!part.empty()) parts.push_back(part.native());
    }
    // The path "/" leaves no parts, and there is no name to remove in it.
    if (!folder || parts.empty()) {
        if (parts.empty()) error = EINVAL;
        return UniqueFd();
    }
    // Stops before the last part: for /a/b/c it opens a, then b, and returns b with the name c.
    // The last part is not opened, so it may itself be a link.
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        folder = OpenSubfolderNoFollow(folder.Get(), parts[index], error);
        if (!folder) return folder;
    }
    name = parts.back();
    return folder;
}

// Removed includes entries that were already gone. Kept entries are written back for another try,
// Refused ones are reported and dropped.
enum class EntryOutcome { Removed, Kept, Refused };

EntryOutcome RemoveEntry(const fs::path& entry, int& error) {
    std::string name;
    UniqueFd folder = OpenHoldingFolder(entry, name, error);
    if (!folder) {
        if (error == ENOENT) return EntryOutcome::Removed;
        // A link or a non-folder on the way means the path no longer leads where it should, and
        // trying again is not wanted.
        return (error == ELOOP || error == ENOTDIR) ? EntryOutcome::Refused : EntryOutcome::Kept;
    }
    struct stat info {};
    // Looks at the entry itself, so a link to a folder is removed as a link and its target is left
    // alone.
    if (::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return error == ENOENT ? EntryOutcome::Removed : EntryOutcome::Kept;
    }
    // A folder that still has content fails here and is kept. An entry that vanished since the
    // look above counts as removed.
    if (RemoveEntryAt(folder.Get(), name, S_ISDIR(info.st_mode), error) || error == ENOENT) {
        return EntryOutcome::Removed;
    }
    return EntryOutcome::Kept;
}

}  // namespace

fs::path PendingDeleteListPath() {
    return MachinePath(MachinePlace::ProgramData) / kListName;
}

// The path need not exist, and duplicates are not filtered: the second copy finds nothing and also
// counts as removed.
bool AddPendingDelete(const fs::path& path, int& error) {
    if (!IsAcceptable(path)) {
        error = EINVAL;
        return false;
    }
    ListLock lock(error);
    if (!lock.Held()) return false;
    std::vector<fs::path> entries;
    if (!ReadList(lock.Folder(), entries, error)) return false;
    entries.push_back(path);
    return ReplaceList(lock.Folder(), entries, error);
}

// Appends to `entries` without clearing it; on failure nothing has been added.
bool ReadPendingDeletes(std::vector<fs::path>& entries, int& error) {
    ListLock lock(error);
    if (!lock.Held()) return false;
    return ReadList(lock.Folder(), entries, error);
}

PendingDeleteReport ProcessPendingDeletes() {
    PendingDeleteReport report;
    ListLock lock(report.error);
    std::vector<fs::path> entries;
    bool present = false;
    if (!lock.Held() || !ReadList(lock.Folder(), entries, report.error, &present)) {
        report.listUsable = false;
        return report;
    }
    // No list: nothing to remove and no folder to sync, which the start of every run would otherwise wait for.
    if (!present) return report;
    std::vector<fs::path> remaining;
    // Goes in list order, so a folder listed after its contents can go in the same run. The lock
    // is held throughout, and additions wait.
    for (const fs::path& entry : entries) {
        int error = 0;
        switch (RemoveEntry(entry, error)) {
            case EntryOutcome::Removed:
                ++report.removed;
                break;
            case EntryOutcome::Kept:
                report.kept.push_back({entry, error});
                remaining.push_back(entry);
                break;
            case EntryOutcome::Refused:
                report.refused.push_back({entry, error});
                break;
        }
    }
    // Written after the removals. If the run stops earlier, the old list remains and entries
    // already gone count as removed next time.
    if (!ReplaceList(lock.Folder(), remaining, report.error)) report.listUsable = false;
    return report;
}

}  // namespace platform
