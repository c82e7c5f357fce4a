#include "QDXInstaller/src/Flows/SecureFolder.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "Integration/core_log.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <filesystem>

namespace Installer {
namespace {

std::filesystem::path ProgramData() {
    try {
        return platform::MachinePath(platform::MachinePlace::ProgramData);
    } catch (const std::exception&) {
        CORE_LOG(4, L"Failed to get full path to ProgramData");
        return {};
    }
}

}  // namespace

bool SecureFolder::Create(const std::wstring& relativePath, bool replaceExisting) {
    if (relativePath.empty()) return false;
    std::wstring relative = relativePath;
    for (wchar_t& c : relative) {
        if (c == L'\\') c = L'/';
    }
    const std::filesystem::path base = ProgramData();
    // Without ProgramData the path would be relative to wherever the process runs.
    if (base.empty()) return false;
    const std::filesystem::path path = base / std::filesystem::path(relative);
    std::error_code error;
    if (replaceExisting && std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) {
        if (!InstallCore::DeleteDirectoryTree(path.wstring())) {
            CORE_LOG(6, L"Failed to delete path: %s. Try to rename it", path.wstring().c_str());
            std::filesystem::path moved = path;
            moved += std::to_wstring(InstallCore::NowMilliseconds());
            std::filesystem::rename(path, moved, error);
            if (error) {
                CORE_LOG(4, L"Failed to move path: %s. Error: %d", path.wstring().c_str(),
                         static_cast<int>(platform::Win32ErrorFromErrorCode(error)));
            }
        }
    }
    const bool existed = std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
    platform::CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = 0755;
    const platform::UniqueFd folder = platform::OpenCheckedMachineFolder(path, options, error);
    if (!folder.IsValid()) {
        const platform::DWORD code =
            platform::Win32ErrorFromErrorCode(error, {platform::errno_meaning::kCheckedFolderWalk});
        CORE_LOG(6, L"Create directory error: %d, path: %s", static_cast<int>(code), path.wstring().c_str());
        return false;
    }
    if (existed) CORE_LOG(6, L"Create directory error: %d, path: %s", 0, path.wstring().c_str());
    // Through the walk's descriptor: the folder that was checked is the one restricted.
    return InstallCore::FileSystemUtilities::RestrictWriteToAdmins(folder.Get());
}

}  // namespace Installer
