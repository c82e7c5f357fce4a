#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <string>

// Removing and renaming entries of a folder opened through a descriptor, so that a link swapped in for a folder
// is never followed. Errors are errno values; nothing throws.
namespace platform {

// Opens a folder named by the caller (links on its path are followed, as the caller chose that path) so that its
// entries can be removed or renamed through the descriptor.
UniqueFd OpenFolder(const std::filesystem::path& path, int& error) noexcept;

// Removes the entry `name` of an open folder: an empty folder when `isFolder`, anything else (a symbolic link
// itself, never its target) otherwise.
bool RemoveEntryAt(int folderFd, const std::string& name, bool isFolder, int& error) noexcept;

// Gives the owner write and search access to an open folder so that its entries can be removed or renamed
// (a read-only folder). Does nothing when the owner has them already.
bool MakeFolderWritable(int folderFd, int& error) noexcept;

// Renames an entry inside one open folder without replacing anything: an existing `to` fails with EEXIST.
bool RenameNoReplaceAt(int folderFd, const std::string& from, const std::string& to, int& error) noexcept;

}  // namespace platform
