#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "Integration/core_log.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/trace/DebugOutput.h"

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace InstallCore::FileSystemUtilities {
namespace {

namespace fs = std::filesystem;

// Each level of the link search keeps its folder open; the bound keeps a planted chain of nested folders from
// using up the process's descriptors.
constexpr std::size_t kMaximumLinkSearchDepth = 256;

fs::path ToPath(const std::wstring& text) {
    return fs::path(WideToUtf8(text));
}

std::wstring ToWide(const fs::path& path) {
    return Utf8ToWide(path.native());
}

// Every link met is announced to a watching developer, whether or not it could be removed.
void AnnounceLink(const std::wstring& path) {
    platform::OutputDebugStringW((L"Reparse point detected for: " + path + L"\n").c_str());
}

// The system's code of an errno, as the lines of this file give it.
int SystemCode(int error, std::initializer_list<platform::ErrnoMeanings> meanings = {}) {
    return static_cast<int>(platform::Win32ErrorFromErrno(error, meanings));
}

bool ReportFailedLinkRemoval(const platform::LinkRemovalResult& result, const std::wstring& path) {
    if (result.pointsToFolder) {
        CORE_LOG(4, L"Failed to remove symlink directory %ls, Error=%d", path.c_str(), SystemCode(result.error));
    } else {
        CORE_LOG(4, L"Failed to remove symlink file %ls, Error=%d", path.c_str(), SystemCode(result.error));
    }
    return false;
}

struct SearchLevel {
    platform::UniqueFd folder;
    fs::path path;
    std::vector<platform::FolderEntry> entries;
    std::size_t next = 0;
};

void OpenSearchLevel(platform::UniqueFd folder, fs::path path, std::vector<SearchLevel>& levels) {
    SearchLevel level{std::move(folder), std::move(path), {}, 0};
    int error = 0;
    if (!platform::ListFolder(level.folder.Get(), level.entries, error)) {
        CORE_LOG(4, L"FindNextFile failed, Error=%d", SystemCode(error));
    }
    levels.push_back(std::move(level));
}

}  // namespace

bool CopyDirectory(const std::wstring& source, const std::wstring& destination) {
    if (source.empty() || destination.empty()) {
        CORE_LOG(4, L"Source or destination directory is empty.");
        return false;
    }
    std::error_code error;
    if (!fs::is_directory(ToPath(source), error)) {
        CORE_LOG(4, L"Source: %ls is not directory.", source.c_str());
        return false;
    }
    const fs::path target = ToPath(destination);
    if (!fs::exists(target)) {
        fs::create_directories(target, error);
        if (error) {
            CORE_LOG(4, L"Unable to copy directories, source dir: %ls, dest dir: %ls. Error: %hs", source.c_str(),
                     destination.c_str(), error.message().c_str());
            return false;
        }
    }
    return CopyDirectoryContents(source, destination);
}

bool CopyDirectoryContents(const std::wstring& source, const std::wstring& destination) {
    if (source.empty() || destination.empty()) {
        CORE_LOG(4, L"Source or destination directory is empty.");
        return false;
    }
    const fs::path target = ToPath(destination);
    for (const fs::directory_entry& entry : fs::directory_iterator(ToPath(source))) {
        const fs::path targetEntry = target / entry.path().filename();
        std::error_code error;
        if (entry.is_regular_file(error)) {
            // No overwrite option: an existing destination file is a failure.
            fs::copy_file(entry.path(), targetEntry, error);
            if (error) {
                CORE_LOG(4, L"Unable to copy file: %ls to dest dir: %ls, Error: %hs", ToWide(entry.path()).c_str(),
                         destination.c_str(), error.message().c_str());
                return false;
            }
            continue;
        }
        const std::wstring sourceFolder = ToWide(entry.path());
        const std::wstring targetFolder = ToWide(targetEntry);
        if (!CopyDirectory(sourceFolder, targetFolder)) {
            CORE_LOG(4, L"Unable to copy source dir: %ls, dest dir: %ls.", sourceFolder.c_str(), targetFolder.c_str());
            return false;
        }
    }
    return true;
}

bool CopyDirectoryFiles(const std::wstring& source, const std::wstring& destination) {
    if (source.empty() || destination.empty()) {
        CORE_LOG(4, L"Source or destination directory is empty.");
        return false;
    }
    const fs::path target = ToPath(destination);
    for (const fs::directory_entry& entry : fs::directory_iterator(ToPath(source))) {
        std::error_code error;
        if (!entry.is_regular_file(error)) continue;
        fs::copy_file(entry.path(), target / entry.path().filename(), error);
        if (error) {
            CORE_LOG(4, L"Unable to copy file: %ls to dest dir: %ls, Error: %hs", ToWide(entry.path()).c_str(),
                     destination.c_str(), error.message().c_str());
            return false;
        }
    }
    return true;
}

bool DeleteDirectoryFiles(const std::wstring& folder) {
    if (folder.empty()) {
        CORE_LOG(4, L"Source directory is empty.");
        return false;
    }
    bool result = true;
    std::error_code error;
    // A folder that cannot be listed has no files to delete.
    for (fs::directory_iterator entry(ToPath(folder), error), end; !error && entry != end; entry.increment(error)) {
        std::error_code fileError;
        if (!entry->is_regular_file(fileError)) continue;
        fs::remove(entry->path(), fileError);
        if (fileError) {
            CORE_LOG(4, L"Unable to delete file: %ls in source dir: %ls, Error: %hs", ToWide(entry->path()).c_str(),
                     folder.c_str(), fileError.message().c_str());
            result = false;
        }
    }
    return result;
}

bool RemoveIfLink(const std::wstring& path) {
    const platform::LinkRemovalResult result = platform::RemoveIfLink(ToPath(path));
    switch (result.outcome) {
    case platform::LinkRemoval::Removed:
        AnnounceLink(path);
        return true;
    case platform::LinkRemoval::Failed:
        AnnounceLink(path);
        // A link that is still there must not count as removed: callers go on to trust the path.
        return ReportFailedLinkRemoval(result, path);
    case platform::LinkRemoval::Refused:
        CORE_LOG(4, L"Refused to look for a symlink at %ls: a symlink or a folder others may change is on the way, "
                    L"Error=%d", path.c_str(), SystemCode(result.error, {platform::errno_meaning::kCheckedFolderWalk}));
        return false;
    case platform::LinkRemoval::NotFound:
    case platform::LinkRemoval::NotALink:
        break;
    }
    return false;
}

void RemoveLinksInTree(const std::wstring& folder) {
    if (RemoveIfLink(folder)) return;
    int error = 0;
    const fs::path root = ToPath(folder);
    // Reached by the checked walk: a link on the way would lead the search into another tree.
    std::string name;
    std::error_code walk;
    const platform::UniqueFd holder = platform::OpenCheckedParentFolder(root, name, walk);
    if (!holder) return;
    platform::UniqueFd rootFolder = platform::OpenSubfolderNoFollow(holder.Get(), name, error);
    if (!rootFolder) return;

    // Depth first without recursion; every folder is entered through a descriptor opened with O_NOFOLLOW, so a
    // folder swapped for a link after it was listed is never walked into.
    std::vector<SearchLevel> levels;
    OpenSearchLevel(std::move(rootFolder), root, levels);
    while (!levels.empty()) {
        SearchLevel& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const platform::FolderEntry& entry = level.entries[level.next++];
        const fs::path entryPath = level.path / entry.name;
        if (entry.kind == platform::EntryKind::Link) {
            const platform::LinkRemovalResult result = platform::RemoveLinkAt(level.folder.Get(), entry.name);
            if (result.outcome == platform::LinkRemoval::Removed || result.outcome == platform::LinkRemoval::Failed) {
                AnnounceLink(ToWide(entryPath));
            }
            if (result.outcome == platform::LinkRemoval::Failed) ReportFailedLinkRemoval(result, ToWide(entryPath));
            continue;
        }
        if (entry.kind != platform::EntryKind::Folder) continue;
        if (levels.size() >= kMaximumLinkSearchDepth) {
            CORE_LOG(4, L"Folder tree too deep to search for links below %ls", ToWide(entryPath).c_str());
            continue;
        }
        platform::UniqueFd subfolder = platform::OpenSubfolderNoFollow(level.folder.Get(), entry.name, error);
        if (!subfolder) continue;
        OpenSearchLevel(std::move(subfolder), entryPath, levels);
    }
}

namespace {

bool ReportRestriction(bool restricted, platform::RestrictStep step, int error) {
    if (restricted) return true;
    switch (step) {
    case platform::RestrictStep::Open:
        // The path is opened without following a link: a link in its place is refused.
        CORE_LOG(4, L"Failed to get file security. Error: %d",
                 SystemCode(error, {platform::errno_meaning::kPlantedLink}));
        break;
    case platform::RestrictStep::AccessControlList:
        CORE_LOG(4, L"Failed to delete ACE");
        break;
    case platform::RestrictStep::Owner:
    case platform::RestrictStep::Mode:
        CORE_LOG(4, L"Failed to set file security. Error: %d", SystemCode(error));
        break;
    }
    return false;
}

}  // namespace

bool RestrictWriteToAdmins(const std::wstring& path) {
    platform::RestrictStep step = platform::RestrictStep::Open;
    int error = 0;
    const bool restricted = platform::RestrictWriteToRoot(ToPath(path), step, error);
    return ReportRestriction(restricted, step, error);
}

bool RestrictWriteToAdmins(int fd) {
    platform::RestrictStep step = platform::RestrictStep::Open;
    int error = 0;
    const bool restricted = platform::RestrictWriteToRoot(fd, step, error);
    return ReportRestriction(restricted, step, error);
}

}  // namespace InstallCore::FileSystemUtilities
