#pragma once

#include <string>

// Deleting folders the installer made. No routine follows a symbolic link: links inside a tree are removed as
// links, and a folder swapped for a link while it is walked is never entered.
namespace InstallCore {

// Deletes the folder and everything in it. Single failures are logged and the rest is still deleted. True when
// the folder is gone; a folder path that is itself a link loses only the link.
bool DeleteDirectoryTree(const std::wstring& folder);

// The same for the folder `name` (a single component) of an open folder that the caller reached through a checked
// walk; `parentPath` only names it in the log. A link at `name` is removed as a link.
bool DeleteDirectoryTreeAt(int parentFd, const std::wstring& parentPath, const std::string& name);

// For what could not be deleted now: every file (and link) in the tree is renamed in its folder to its name
// followed by the first free number of 1 to 32767 and ".deleted", and that name is added to the machine's
// pending-delete list; every folder is added after its contents. True when all of it is registered; false for
// "." or "..", a path that is not a folder (or is a link), and any file that could not be moved or registered.
bool DeleteDirectoryOnReboot(const std::wstring& folder);

// The same for a single file (or link): moved aside and registered.
bool DeleteFileOnReboot(const std::wstring& path);

}  // namespace InstallCore
