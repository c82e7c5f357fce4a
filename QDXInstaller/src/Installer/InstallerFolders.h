#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace Installer {

inline constexpr const wchar_t* kExtractionFolderPrefix = L"QDXInstallerTemp";
inline constexpr const wchar_t* kCacheFolderPrefix = L"qdxcache_";
inline constexpr const wchar_t* kWorkingFolderPrefix = L"qdxcwd_";
// The file in the cache and working folders whose lock their run holds for its life: a folder whose lock can be
// taken belongs to a run that is gone.
inline constexpr const char* kOwnerLockName = ".qdx-owner.lock";

// Removes the extraction folders of earlier runs ("QDXInstallerTemp*" beside ours) when this process runs from
// an extraction folder directly under ProgramData. Its own folder is kept.
void CleanupPreviousInstallerFolders();
// The same for a given process folder and ProgramData folder.
void CleanupPreviousInstallerFolders(const std::filesystem::path& processFolder,
                                     const std::filesystem::path& programData);

// The installer's own temporary folder, where the cache and working folders are made: tmp in the machine's runtime
// folder, root's, mode 0711, so that no other user can make a name there (in the machine's shared temporary folder
// anyone could take every name a run would try).
std::filesystem::path InstallerTempFolder();

// Removes the cache and working folders under the temporary folder that runs killed before their end left behind:
// those whose owner lock nobody holds (or, without a lock file, untouched for longer than a run takes to make
// one). Walked through checked folders; links are removed as links.
void CleanupAbandonedInstallerFolders();
// The same for a given temporary folder.
void CleanupAbandonedInstallerFolders(const std::filesystem::path& temp);

// Creates the owner lock in the folder `name` of the open folder and holds it for the life of the process; false
// (logged) when it could not be taken.
bool HoldOwnerLock(int parentFd, const std::string& name);

// The cache folder (root's) and the working folder (the desktop user's) under the installer's temporary folder. Each
// is made new on first use, mode 0700, and stays the same for the process; empty when it could not be made.
const std::wstring& GetInstallerCacheFolder();
const std::wstring& GetInstallerWorkingFolder();

// Makes parent/<prefix><number> as a new private folder for uid/gid, starting at firstNumber and taking the next
// number while a name is already taken. Empty on failure (logged).
std::wstring CreateNumberedPrivateFolder(const std::filesystem::path& parent, const std::wstring& prefix,
                                         std::uint64_t firstNumber, std::uint32_t uid, std::uint32_t gid);

// Makes sure the folder exists (an empty path fails); administratorsOnly restricts writing to root.
bool CreateInstallerFolder(const std::wstring& path, bool administratorsOnly);

// Deletes the folder tree, or marks it for deletion at reboot when it cannot be deleted now.
void RemoveInstallerFolder(const std::wstring& path);

}  // namespace Installer
