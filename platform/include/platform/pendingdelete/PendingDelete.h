#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

// The machine's list of files and folders to delete later, standing in for delete-at-restart. It is a file,
// "<ProgramData>/qdx-pending-delete.list" (mode 0600, owned by the writer): absolute UTF-8 paths, each ended by a
// NUL byte, in the order registered (files before the folder holding them). ProgramData is reached by the checked
// walk from the machine root (platform/filesystem/CheckedFolder.h) and both files are opened through its descriptor
// only. Every change takes the lock file "<ProgramData>/qdx-pending-delete.lock" and replaces the list whole
// (platform/filesystem/AtomicFile.h), so a crash never leaves half a path in it. The list is processed when `install`
// starts and when the machine starts.
namespace platform {

std::filesystem::path PendingDeleteListPath();

// Appends an absolute path. An empty or relative path, one with "." or ".." parts or a NUL byte is refused
// (EINVAL). Errors are errno values.
bool AddPendingDelete(const std::filesystem::path& path, int& error);

// The entries in order; a missing list is empty. A list that is a link, owned by another user or writable by
// group or others is refused (EPERM): it could name anything.
bool ReadPendingDeletes(std::vector<std::filesystem::path>& entries, int& error);

struct PendingDeleteFailure {
    std::filesystem::path path;
    int error = 0;
};

struct PendingDeleteReport {
    bool listUsable = true;  // false: the list could not be read or rewritten (`error` says why)
    int error = 0;
    std::size_t removed = 0;                  // deleted now, or already gone
    std::vector<PendingDeleteFailure> kept;     // still there (in use, folder not empty ...): tried again next time
    std::vector<PendingDeleteFailure> refused;  // a link on the way to it: dropped, nothing outside is touched
};

// Deletes every entry it can, in order. The path to each entry is walked from "/" folder by folder without
// following any link, and the last part is removed itself (a link as a link, a folder only when empty).
PendingDeleteReport ProcessPendingDeletes();

}  // namespace platform
