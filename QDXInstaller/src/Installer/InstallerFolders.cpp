#include "QDXInstaller/src/Installer/InstallerFolders.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "platform/CheckedFolder.h"
#include "platform/DirectoryFiles.h"
#include "platform/MachineLayout.h"
#include "platform/PrivateFolder.h"
#include "platform/TextEncoding.h"
#include "platform/UserCredentials.h"

#include <chrono>
#include <exception>
#include <system_error>

namespace Installer {
namespace {

namespace fs = std::filesystem;

fs::path ToPath(const std::wstring& text) { return fs::path(platform::WideToUtf8(text)); }
std::wstring ToWide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }

std::uint64_t NowMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Gives up after this many taken names: somebody is filling the folder on purpose.
constexpr std::uint64_t kMaxNameAttempts = 1000;

// The machine's temporary folder is sticky and open to everyone, as /tmp is.
constexpr mode_t kTempFolderMode = 01777;

void LogFolderFailure(const std::error_code& error, const fs::path& folder) {
    CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls", error.message().c_str(),
             ToWide(folder).c_str());
}

std::wstring CreateNumberedPrivateFolderAt(int parentFd, const fs::path& parent, const std::wstring& prefix,
                                           std::uint64_t firstNumber, std::uint32_t uid, std::uint32_t gid) {
    std::uint64_t number = firstNumber;
    for (std::uint64_t attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++number) {
        const fs::path name = ToPath(prefix + std::to_wstring(number));
        const fs::path candidate = parent / name;
        int error = 0;
        switch (platform::CreatePrivateFolderAt(parentFd, name.native(), uid, gid, error)) {
        case platform::PrivateFolderResult::Created:
            return ToWide(candidate);
        case platform::PrivateFolderResult::Taken:
            CORE_LOG(6, L"Path %ls already exists", ToWide(candidate).c_str());
            continue;
        case platform::PrivateFolderResult::Failed:
            CORE_LOG(4, L"Failed to create directory. Error: %d, path: %ls", error, ToWide(candidate).c_str());
            return {};
        }
    }
    CORE_LOG(4, L"Failed to create directory. Error: too many taken names, path: %ls", ToWide(parent).c_str());
    return {};
}

std::wstring MakeTempFolder(const wchar_t* prefix, std::uint32_t uid, std::uint32_t gid) {
    const fs::path temp = platform::MachinePath(platform::MachinePlace::Temp);
    std::error_code error;
    const platform::UniqueFd tempFd = platform::OpenCheckedMachineFolder(temp, {true, kTempFolderMode}, error);
    if (!tempFd) {
        LogFolderFailure(error, temp);
        return {};
    }
    return CreateNumberedPrivateFolderAt(tempFd.Get(), temp, prefix, NowMilliseconds(), uid, gid);
}

}  // namespace

void CleanupPreviousInstallerFolders() {
    std::wstring own = get_process_directory();
    CleanupPreviousInstallerFolders(ToPath(own), platform::MachinePath(platform::MachinePlace::ProgramData));
}

void CleanupPreviousInstallerFolders(const fs::path& processFolder, const fs::path& programData) {
    std::error_code error;
    fs::path canonical = fs::canonical(processFolder, error);
    if (error || canonical.empty()) return;
    if (!canonical.has_filename()) canonical = canonical.parent_path();
    if (!fs::equivalent(canonical.parent_path(), programData, error) || error) return;

    CORE_LOG(1, L"Attempt to clean up previous installer cache directories");
    const std::string ownName = canonical.filename().native();
    const std::string prefix = platform::WideToUtf8(kExtractionFolderPrefix);
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(programData)) {
            // A link is never an extraction folder of ours, whatever it is named.
            if (!entry.is_directory() || entry.is_symlink()) continue;
            const std::string name = entry.path().filename().native();
            if (name == ownName) continue;
            if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::wstring full = ToWide(entry.path());
            CORE_LOG(6, L"Remove previous installer cache directory: %ls", full.c_str());
            if (!InstallCore::DeleteDirectoryTree(full) && !InstallCore::DeleteDirectoryOnReboot(full)) {
                CORE_LOG(6, L"Couldn't remove previous installer cache directory: %ls", full.c_str());
            }
        }
    } catch (const std::exception& exception) {
        CORE_LOG(6, L"Exception caught while removing previous installer cache directory: %hs", exception.what());
    }
}

const std::wstring& GetInstallerCacheFolder() {
    static const std::wstring folder = MakeTempFolder(kCacheFolderPrefix, 0, 0);
    return folder;
}

const std::wstring& GetInstallerWorkingFolder() {
    static const std::wstring folder = [] {
        const platform::ProcessCredentials user = platform::DesktopUserCredentials();
        return MakeTempFolder(kWorkingFolderPrefix, user.uid, user.gid);
    }();
    return folder;
}

std::wstring CreateNumberedPrivateFolder(const fs::path& parent, const std::wstring& prefix,
                                         std::uint64_t firstNumber, std::uint32_t uid, std::uint32_t gid) {
    std::error_code error;
    const platform::UniqueFd parentFd = platform::OpenCheckedAbsoluteFolder(parent, {false}, error);
    if (!parentFd) {
        LogFolderFailure(error, parent);
        return {};
    }
    return CreateNumberedPrivateFolderAt(parentFd.Get(), parent, prefix, firstNumber, uid, gid);
}

bool CreateInstallerFolder(const std::wstring& path, bool administratorsOnly) {
    if (path.empty()) {
        CORE_LOG(4, L"Failed to create directory. Error: empty path, path: %ls", path.c_str());
        return false;
    }
    std::string text = ToPath(path).lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path folder(text);
    const std::string name = folder.filename().native();
    const fs::path parent = folder.parent_path();
    // Every folder on the way is walked and checked, and made when missing; the folder itself is then looked at
    // and made through its parent's descriptor.
    std::error_code error;
    const platform::UniqueFd parentFd = platform::OpenCheckedAbsoluteFolder(parent, {true, 0755}, error);
    if (!parentFd) {
        CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls", error.message().c_str(), path.c_str());
        return false;
    }
    platform::EntryFacts facts;
    int statError = 0;
    if (platform::StatAt(parentFd.Get(), name, facts, statError)) {
        CORE_LOG(6, L"Path %ls already exists", path.c_str());
        if (facts.type == platform::EntryType::Folder) return true;
        CORE_LOG(6, L"QDX install cache path isn't a directory (error: %d). Attempt to delete it", 0);
        int removeError = 0;
        if (!platform::RemoveFileAt(parentFd.Get(), name, removeError)) {
            CORE_LOG(4, L"QDX non-directory cache install path couldn't be removed (error: %d). Continue anyway",
                     removeError);
        }
    }
    if (!platform::OpenCheckedSubfolder(parentFd.Get(), name, {true, 0755}, error)) {
        CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls", error.message().c_str(), path.c_str());
        return false;
    }
    if (administratorsOnly && !InstallCore::FileSystemUtilities::RestrictWriteToAdmins(path)) {
        CORE_LOG(4, L"Unable to set admin-only DACL to cache path");
    }
    return true;
}

void RemoveInstallerFolder(const std::wstring& path) {
    if (path.empty()) return;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(ToPath(path), error))) return;
    CORE_LOG(6, L"Remove installer cache directory: %ls", path.c_str());
    if (!InstallCore::DeleteDirectoryTree(path) && !InstallCore::DeleteDirectoryOnReboot(path)) {
        CORE_LOG(6, L"Couldn't remove installer cache directory: %ls", path.c_str());
    }
}

}  // namespace Installer
