#pragma once

#include <string>

// File-system helpers of the framework. Paths are wide texts; failures are logged where they happen and turned
// into a false result. Symbolic links are never followed by the link and permission routines.
namespace InstallCore::FileSystemUtilities {

// Copies the folder tree into `destination` (created with its parents when missing). Nothing is overwritten:
// a file that exists in the destination ends the copy with false, keeping what was copied before it. A source
// folder that cannot be listed raises std::filesystem::filesystem_error.
bool CopyDirectory(const std::wstring& source, const std::wstring& destination);
// The entries of `source` into the existing `destination`: files copied, every other entry through
// CopyDirectory.
bool CopyDirectoryContents(const std::wstring& source, const std::wstring& destination);
// Only the regular files directly inside `source`, into the existing `destination`.
bool CopyDirectoryFiles(const std::wstring& source, const std::wstring& destination);
// Deletes the regular files directly inside the folder; the others are still deleted after a failure. True when
// nothing failed (also for a folder that does not exist).
bool DeleteDirectoryFiles(const std::wstring& folder);

// Removes the path when it is itself a symbolic link, never its target. True only when a link was there and
// is gone; false for a missing path, a plain file or folder, or a link that could not be removed (logged). The
// way to it is walked from the root without following a link (platform::RemoveIfLink): a link or a folder others
// may change on the way is refused (logged) and nothing is touched.
bool RemoveIfLink(const std::wstring& path);
// Removes every symbolic link at or below the folder without following any: when the folder itself is a
// link only that link goes; plain subfolders are searched.
void RemoveLinksInTree(const std::wstring& folder);

// Leaves write access to root only: the file or folder becomes root-owned, loses its ACL entries and the write
// bits of group and others; read access stays. A symbolic link at the path is refused.
bool RestrictWriteToAdmins(const std::wstring& path);
// The same for a file or folder already open (a checked walk's descriptor): its path is not looked up again.
bool RestrictWriteToAdmins(int fd);

}  // namespace InstallCore::FileSystemUtilities
