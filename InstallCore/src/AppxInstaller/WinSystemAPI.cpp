/*
 * Answers two file system questions about paths given as wide strings, each turned into a native
 * path first. The search lists the pattern's whole folder, filters the names and keeps one of
 * them.
 */
#include "InstallCore/src/AppxInstaller/WinSystemAPI.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/pendingdelete/FolderRemoval.h"
#include "platform/text/TextEncoding.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace InstallCore {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;

}  // namespace

bool WinSystemAPI::PathExists(const std::wstring& path) {
    return std::filesystem::exists(XMLUpdater::v3::ToFileSystemPath(path));
}

bool WinSystemAPI::FindFirstFileW(const std::wstring& pattern, FindData& found, std::uint32_t& error) {
    const std::filesystem::path native = XMLUpdater::v3::ToFileSystemPath(pattern);
    const std::string wanted = native.filename().string();
    int openError = 0;
    // The folder is the script's choice, links and all, as the system's search would take it.
    const platform::UniqueFd folder = platform::OpenFolder(native.parent_path(), openError);
    std::vector<platform::FolderEntry> entries;
    // A folder that cannot be opened and one that cannot be listed both report 3, whatever
    // openError holds.
    if (!folder || !platform::ListFolder(folder.Get(), entries, openError)) {
        error = kErrorPathNotFound;
        return false;
    }
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries) {
        // FNM_NOESCAPE makes a backslash in the pattern an ordinary character.
        if (::fnmatch(wanted.c_str(), entry.name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0) names.push_back(entry.name);
    }
    if (names.empty()) {
        error = kErrorFileNotFound;
        return false;
    }
    // The list is not empty here, so the dereference is valid. Names compare by byte, so "B.appx"
    // comes before "a.appx".
    found.fileName = platform::Utf8ToWide(*std::min_element(names.begin(), names.end()));
    return true;
}

}  // namespace InstallCore
