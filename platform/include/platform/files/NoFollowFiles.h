#pragma once

#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// File work for code that runs as root on paths that come from data (scripts): every folder on the way is opened
// one component at a time with O_NOFOLLOW, so a planted link is never followed, and the last component is then
// handled through its folder's descriptor. Errors are errno values; nothing throws.
namespace platform {

// A path text from data: '\' and '/' both separate, UTF-8 for the system.
std::filesystem::path PathFromDataText(std::wstring_view text);

// Opens the folder that holds the last component of `path` and gives that component in `leaf`. Missing folders are
// made (mode 0755) when `createMissing`. A relative path starts at the current folder.
UniqueFd OpenParentNoFollow(const std::filesystem::path& path, bool createMissing, std::string& leaf, int& error);

// Removes a file (or a link itself); a folder fails with EISDIR.
bool DeleteFileNoFollow(const std::filesystem::path& path, int& error);
// Removes an empty folder (ENOTEMPTY otherwise).
bool RemoveFolderNoFollow(const std::filesystem::path& path, int& error);
// Removes a folder and everything below it through descriptors, at any depth (the walk holds a bounded number of
// them); links inside are removed, never followed. A path that does not exist counts as removed.
bool RemoveTreeNoFollow(const std::filesystem::path& path, int& error);
// The same for the entry `name` (a single component) of an open folder.
bool RemoveTreeAt(int folderFd, const std::string& name, int& error);

struct MoveOptions {
    bool replaceExisting = false;  // else an existing destination fails with EEXIST
    bool copyAllowed = false;      // else a move to another file system fails with EXDEV
    bool writeThrough = false;     // flush the moved file and both folders before returning
};
// Moves a file or folder (renameat2); across file systems a regular file is copied and the source removed when
// allowed.
bool MoveNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, const MoveOptions& options,
                  int& error);

}  // namespace platform
