#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "Integration/core_log.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/pendingdelete/FolderRemoval.h"
#include "platform/pendingdelete/PendingDelete.h"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace InstallCore {
namespace {

namespace fs = std::filesystem;

// Each level keeps its folder open; the bound keeps a planted chain of nested folders from using up the
// process's descriptors and stack.
constexpr std::size_t kMaximumDepth = 256;
constexpr int kMaximumDeletedNumber = 32767;

std::wstring Wide(const fs::path& path) {
    return Utf8ToWide(path.native());
}

// Logs carry the system's error code, never the errno behind it.
unsigned long SystemError(int error) {
    return static_cast<unsigned long>(platform::Win32ErrorFromErrno(error));
}

// The folder holding the path's last part, reached by the checked walk (no link followed, no folder others may
// change), and that part's name. A refusal is logged here once.
platform::UniqueFd OpenHolder(const fs::path& path, std::string& name) {
    std::error_code error;
    platform::UniqueFd holder = platform::OpenCheckedParentFolder(path, name, error);
    if (!holder && error != std::errc::no_such_file_or_directory) {
        const unsigned long code =
            platform::Win32ErrorFromErrorCode(error, {platform::errno_meaning::kCheckedFolderWalk});
        if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::operation_not_permitted) {
            CORE_LOG(4, L"Refused to walk to %ls: a symlink or a folder others may change is on the way. Error: %lu",
                     Wide(path).c_str(), code);
        } else {
            CORE_LOG(4, L"Failed to walk to %ls. Error: %lu", Wide(path).c_str(), code);
        }
    }
    return holder;
}

// "a/b/" names "a/b": the last part is the folder itself.
fs::path ToFolderPath(const std::wstring& text) {
    std::error_code ignored;
    fs::path path(WideToUtf8(text));
    // The pending-delete list keeps absolute paths only.
    if (!path.empty() && path.is_relative()) path = fs::absolute(path, ignored);
    std::string native = path.native();
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    return fs::path(native);
}

bool RemoveEntry(int folderFd, const fs::path& path, const std::string& name, bool isFolder) {
    int error = 0;
    if (platform::RemoveEntryAt(folderFd, name, isFolder, error) || error == ENOENT) return true;
    CORE_LOG(4, L"Failed to delete %ls. Error: %lu", Wide(path).c_str(), SystemError(error));
    return false;
}

// Deletes what the open folder holds; the folder itself stays.
bool RemoveContents(int folderFd, const fs::path& folderPath, std::size_t depth) {
    int error = 0;
    bool result = true;
    if (!platform::MakeFolderWritable(folderFd, error)) {
        CORE_LOG(4, L"Failed to make %ls writable. Error: %lu", Wide(folderPath).c_str(), SystemError(error));
        result = false;
    }
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folderFd, entries, error)) {
        CORE_LOG(4, L"Failed to list %ls. Error: %lu", Wide(folderPath).c_str(), SystemError(error));
        result = false;
    }
    for (const platform::FolderEntry& entry : entries) {
        const fs::path entryPath = folderPath / entry.name;
        if (entry.kind != platform::EntryKind::Folder) {
            result = RemoveEntry(folderFd, entryPath, entry.name, false) && result;
            continue;
        }
        if (depth + 1 >= kMaximumDepth) {
            CORE_LOG(4, L"Folder tree too deep to delete below %ls", Wide(entryPath).c_str());
            result = false;
            continue;
        }
        platform::UniqueFd subfolder = platform::OpenSubfolderNoFollow(folderFd, entry.name, error);
        if (!subfolder) {
            // Swapped for a link or a file since it was listed: remove that entry itself, never what it leads to.
            const bool replaced = error == ELOOP || error == ENOTDIR;
            result = (replaced ? RemoveEntry(folderFd, entryPath, entry.name, false) : error == ENOENT) && result;
            continue;
        }
        const bool emptied = RemoveContents(subfolder.Get(), entryPath, depth + 1);
        subfolder.Reset();
        result = emptied && RemoveEntry(folderFd, entryPath, entry.name, true) && result;
    }
    return result;
}

// Renames the entry to "<name><N>.deleted" with the first free N and registers the new path.
bool MoveAsideAndRegister(int folderFd, const fs::path& folderPath, const std::string& name) {
    for (int number = 1; number <= kMaximumDeletedNumber; ++number) {
        const std::string newName = name + std::to_string(number) + ".deleted";
        int error = 0;
        if (!platform::RenameNoReplaceAt(folderFd, name, newName, error)) {
            if (error == EEXIST) continue;
            CORE_LOG(6, L"MoveFileEx(\"%ls\", \"%ls\", MOVEFILE_REPLACE_EXISTING) failed. Error: %lu",
                     Wide(folderPath / name).c_str(), Wide(folderPath / newName).c_str(), SystemError(error));
            return false;
        }
        const fs::path moved = folderPath / newName;
        if (!platform::AddPendingDelete(moved, error)) {
            CORE_LOG(6, L"MoveFileEx(\"%ls\", NULL, MOVEFILE_DELAY_UNTIL_REBOOT) failed. Error: %lu",
                     Wide(moved).c_str(), SystemError(error));
            return false;
        }
        return true;
    }
    return false;
}

bool RegisterFolder(const fs::path& folderPath) {
    int error = 0;
    if (platform::AddPendingDelete(folderPath, error)) return true;
    CORE_LOG(6, L"MoveFileEx(\"%ls\", NULL, MOVEFILE_DELAY_UNTIL_REBOOT) failed. Error: %lu",
             Wide(folderPath).c_str(), SystemError(error));
    return false;
}

// Registers the contents of the open folder, files first; once a subfolder fails the others are skipped.
bool RegisterContents(int folderFd, const fs::path& folderPath, std::size_t depth) {
    int error = 0;
    if (!platform::MakeFolderWritable(folderFd, error)) return false;
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folderFd, entries, error)) return false;
    bool result = true;
    for (const platform::FolderEntry& entry : entries) {
        const fs::path entryPath = folderPath / entry.name;
        if (entry.kind != platform::EntryKind::Folder) {
            result = MoveAsideAndRegister(folderFd, folderPath, entry.name) && result;
            continue;
        }
        if (!result) continue;
        platform::UniqueFd subfolder;
        if (depth + 1 < kMaximumDepth) subfolder = platform::OpenSubfolderNoFollow(folderFd, entry.name, error);
        result = subfolder && RegisterContents(subfolder.Get(), entryPath, depth + 1) && RegisterFolder(entryPath);
    }
    return result;
}

}  // namespace

bool DeleteDirectoryTree(const std::wstring& folder) {
    const fs::path path = ToFolderPath(folder);
    if (path.empty()) return false;
    std::string name;
    const platform::UniqueFd parent = OpenHolder(path, name);
    if (!parent) return false;
    // A folder path that is itself a link loses only the link.
    const platform::LinkRemovalResult link = platform::RemoveLinkAt(parent.Get(), name);
    if (link.outcome == platform::LinkRemoval::Removed) return true;
    if (link.outcome != platform::LinkRemoval::NotALink) return false;
    int error = 0;
    platform::UniqueFd top = platform::OpenSubfolderNoFollow(parent.Get(), name, error);
    if (!top) return false;
    const bool emptied = RemoveContents(top.Get(), path, 0);
    top.Reset();
    return emptied && RemoveEntry(parent.Get(), path, name, true);
}

bool DeleteDirectoryTreeAt(int parentFd, const std::wstring& parentPath, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    const fs::path path = fs::path(WideToUtf8(parentPath)) / name;
    const platform::LinkRemovalResult link = platform::RemoveLinkAt(parentFd, name);
    if (link.outcome == platform::LinkRemoval::Removed) return true;
    if (link.outcome == platform::LinkRemoval::NotFound) return link.error == ENOENT;
    if (link.outcome != platform::LinkRemoval::NotALink) return false;
    int error = 0;
    platform::UniqueFd top = platform::OpenSubfolderNoFollow(parentFd, name, error);
    if (!top) {
        if (error == ENOENT) return true;
        CORE_LOG(4, L"Failed to open %ls. Error: %lu", Wide(path).c_str(), SystemError(error));
        return false;
    }
    const bool emptied = RemoveContents(top.Get(), path, 0);
    top.Reset();
    return emptied && RemoveEntry(parentFd, path, name, true);
}

bool DeleteDirectoryOnReboot(const std::wstring& folder) {
    if (folder == L"." || folder == L"..") return false;
    const fs::path path = ToFolderPath(folder);
    if (path.empty()) return false;
    std::string name;
    const platform::UniqueFd parent = OpenHolder(path, name);
    if (!parent) return false;
    int error = 0;
    platform::UniqueFd top = platform::OpenSubfolderNoFollow(parent.Get(), name, error);
    if (!top) return false;
    // The list is walked again from "/" without following links: it keeps the path as the walk reached it.
    const fs::path registered = platform::CheckedWalkPath(path);
    return RegisterContents(top.Get(), registered, 0) && RegisterFolder(registered);
}

bool DeleteFileOnReboot(const std::wstring& file) {
    const fs::path path = ToFolderPath(file);
    if (path.empty() || path.filename().empty() || path.filename() == "." || path.filename() == "..") return false;
    std::string name;
    const platform::UniqueFd parent = OpenHolder(path, name);
    if (!parent) return false;
    int error = 0;
    // A folder is not a file: it goes through DeleteDirectoryOnReboot.
    platform::UniqueFd asFolder = platform::OpenSubfolderNoFollow(parent.Get(), name, error);
    if (asFolder) return false;
    return MoveAsideAndRegister(parent.Get(), platform::CheckedWalkPath(path).parent_path(), name);
}

}  // namespace InstallCore
