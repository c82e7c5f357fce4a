/*
 * Creates, finds and removes the folders an installer run works in, and clears away those of
 * earlier runs. MakeTempFolder builds a folder under a staging name, takes its owner lock and
 * renames it to a numbered name; the lock is held until the process ends.
 * CleanupAbandonedInstallerFolders tests that lock through OwnerOf and deletes only folders whose
 * owner is gone. The cache and working folder are made on first request and remembered, so
 * CreateInstallerFolder can tell them from folders that were there before. Much of the work goes
 * through open folder descriptors, so that a checked folder and the one used are the same.
 */
#include "QDXInstaller/src/Installer/InstallerFolders.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "InstallCore/src/Utility/FileSystem/FileSystemUtilities.h"
#include "InstallCore/src/Utility/Process/CurrentProcess.h"
#include "Integration/core_log.h"
#include "platform/filelock/FileLock.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/filesystem/PrivateFolder.h"
#include "platform/pendingdelete/FolderRemoval.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/text/TextEncoding.h"
#include "platform/time/RandomBytes.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace Installer {
namespace {

namespace fs = std::filesystem;

fs::path ToPath(const std::wstring& text) { return fs::path(platform::WideToUtf8(text)); }
std::wstring ToWide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }

// Serves as a starting point for names, not as a unique value: two runs in the same millisecond,
// or a clock set back, meet taken numbers and count on from there.
std::uint64_t NowMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Gives up after this many taken names: somebody is filling the folder on purpose.
constexpr std::uint64_t kMaxNameAttempts = 1000;

// The installer's temporary folder is root's: users reach their own folder in it, but can neither list it nor make
// a name there, so no user can take the names a run will want.
constexpr mode_t kTempFolderMode = 0711;
// Used both for opening the folder and for building its path in InstallerTempFolder, so the two
// cannot drift apart.
constexpr const char* kTempFolderName = "tmp";

// A folder is made under a staging name (a dot, its prefix, random digits, ".new"), gets its owner lock and only
// then its name, so a folder of the name without a lock is left over. A staging folder without one may be in the
// making for a moment; older than this it is left over too.
constexpr std::uint64_t kStagingGraceFileTime = 60ull * 10'000'000;
// StagingName appends this ending and IsStagingName looks for it; folders left under another
// ending would no longer be recognised as staging folders.
constexpr const char* kStagingSuffix = ".new";
constexpr int kStagingAttempts = 4;  // random names: a taken one is a fault, not a crowd

// The owner locks of this process's folders, held until it ends.
std::mutex& HeldLocksLock() {
    static std::mutex lock;
    return lock;
}
// Guarded by HeldLocksLock. Removing an entry would close its descriptor and give up the lock, and
// a later cleanup would then take the folder for left over.
std::vector<platform::UniqueFd>& HeldLocks() {
    static std::vector<platform::UniqueFd> locks;
    return locks;
}

// Needs at least one character after the prefix: with prefix "ab", "ab1" matches but "ab" alone
// does not.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Asks for a dot, at least one character and the suffix: ".a.new" has 6 characters and passes,
// "..new" has 5 and does not.
bool IsStagingName(const std::string& name) {
    const std::string suffix = kStagingSuffix;
    return name.size() > suffix.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A cache or working folder, or one of them in the making.
bool IsInstallerFolderName(const std::string& name) {
    // Only the leading dot is cut off; the ".new" at the end does not matter, as the prefixes are
    // compared from the start.
    const std::string bare = IsStagingName(name) ? name.substr(1) : name;
    return StartsWith(bare, platform::WideToUtf8(kWorkingFolderPrefix)) ||
           StartsWith(bare, platform::WideToUtf8(kCacheFolderPrefix));
}

// Only Gone permits deletion. Unknown stands for a test that failed, so a folder in doubt is left
// where it is.
enum class FolderOwner { Live, Gone, Unknown };

// Whether the run that made the folder `name` of the open temporary folder still runs.
FolderOwner OwnerOf(int tempFd, const std::string& name, const fs::path& path) {
    int error = 0;
    // Opened without following links, so a link under an installer name cannot lead the test into
    // another folder.
    const platform::UniqueFd folder = platform::OpenSubfolderNoFollow(tempFd, name, error);
    if (!folder) return FolderOwner::Unknown;
    const platform::UniqueFd lock =
        platform::OpenFileAt(folder.Get(), kOwnerLockName, platform::OpenAtMode::WriteExisting, error);
    if (lock) {
        // The owner holds this lock until its process ends. Getting it therefore means the run is
        // over, and finding it taken means the run is alive.
        switch (platform::LockFirstByte(lock.Get(), 0, -1, -1, error)) {
        case platform::LockOutcome::Acquired:
            return FolderOwner::Gone;
        case platform::LockOutcome::WouldBlock:
            return FolderOwner::Live;
        default:
            CORE_LOG(4, L"Couldn't test the owner lock of %ls. Error: %d", ToWide(path).c_str(), error);
            return FolderOwner::Unknown;
        }
    }
    // Only a missing lock file says something about the owner; any other error leaves the question
    // open.
    if (error != ENOENT) {
        CORE_LOG(4, L"Couldn't open the owner lock of %ls. Error: %d", ToWide(path).c_str(), error);
        return FolderOwner::Unknown;
    }
    // A final name is given after the attempt to take the lock, so a finished folder without a
    // lock file has no owner to wait for.
    if (!IsStagingName(name)) return FolderOwner::Gone;
    platform::EntryFacts facts;
    if (!platform::StatAt(tempFd, name, facts, error)) return FolderOwner::Unknown;
    // File times count in units of 100 ns, so the grace of 600,000,000 is 60 seconds: a staging
    // folder last written 90 seconds ago is Gone, one of 30 seconds is Live. The first comparison
    // keeps the unsigned subtraction from wrapping when the folder's time lies in the future; such
    // a folder counts as Live.
    const std::uint64_t now = platform::SystemTimeAsFileTime();
    return now > facts.last_write_time && now - facts.last_write_time > kStagingGraceFileTime ? FolderOwner::Gone
                                                                                      : FolderOwner::Live;
}

// The folders this run made itself (the cache and working folders, made when their path is first asked for):
// finding one of them again is no news.
std::mutex& MadeFoldersLock() {
    static std::mutex lock;
    return lock;
}
// Read and changed under MadeFoldersLock; the paths are stored in normal form, as MadeByThisRun
// compares them.
std::vector<fs::path>& MadeFolders() {
    static std::vector<fs::path> folders;
    return folders;
}

// Returns its own argument, so a caller that passes a temporary must copy the result within the
// same expression. An empty path, meaning the folder could not be made, is not remembered.
const std::wstring& RememberMade(const std::wstring& folder) {
    if (!folder.empty()) {
        std::scoped_lock guard(MadeFoldersLock());
        MadeFolders().push_back(ToPath(folder).lexically_normal());
    }
    return folder;
}

// Compares text, not the folders on disk. Normalising keeps a trailing slash, so "/a/b/" would not
// match "/a/b"; CreateInstallerFolder strips it before asking.
bool MadeByThisRun(const fs::path& folder) {
    const fs::path normal = folder.lexically_normal();
    std::scoped_lock guard(MadeFoldersLock());
    for (const fs::path& made : MadeFolders()) {
        if (made == normal) return true;
    }
    return false;
}

void LogFolderFailure(const std::error_code& error, const fs::path& folder) {
    CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls", error.message().c_str(),
             ToWide(folder).c_str());
}

// Counts upwards from firstNumber until a name is free. With firstNumber 100 and the numbers 100
// and 101 taken, the folder gets 102; the last number tried would be 1099.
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
            // Continues the for loop, not the switch, so attempt and number both move on. A real
            // failure ends the search at once, as another number would not cure it.
            continue;
        case platform::PrivateFolderResult::Failed:
            CORE_LOG(4, L"Failed to create directory. Error: %d, path: %ls", error, ToWide(candidate).c_str());
            return {};
        }
    }
    CORE_LOG(4, L"Failed to create directory. Error: too many taken names, path: %ls", ToWide(parent).c_str());
    return {};
}

// The installer's temporary folder, made when missing; invalid (logged) when it cannot be had.
platform::UniqueFd OpenInstallerTempFolder(const fs::path& temp) {
    std::error_code error;
    // The walk starts from the runtime folder's descriptor. If that cannot be had, tempFd stays
    // invalid and the shared log line below reports the cause.
    const platform::UniqueFd runtime = platform::OpenMachineRuntimeFolder(error);
    platform::UniqueFd tempFd;
    if (runtime) {
        platform::CheckedFolderOptions options;
        options.mode = kTempFolderMode;
        // One made open to others beforehand (1777, 0777) would let users take the names a run wants.
        bool narrowed = false;
        options.narrowLast = true;
        options.narrowed = &narrowed;
        tempFd = platform::OpenCheckedSubfolder(runtime.Get(), kTempFolderName, options, error);
        if (narrowed) {
            CORE_LOG(4, L"The installer's temporary folder %ls was open to other users; it is now 0711",
                     ToWide(temp).c_str());
        }
    }
    if (!tempFd) LogFolderFailure(error, temp);
    return tempFd;
}

// ".<prefix><16 random hex digits>.new"; empty (logged) when the kernel gives no random bytes.
std::string StagingName(const wchar_t* prefix) {
    // All 64 bits are used, so the name cannot be foreseen, unlike the numbered name the folder
    // gets later.
    std::uint64_t value = 0;
    int error = 0;
    if (!platform::GenerateRandomBytes(&value, sizeof value, error)) {
        CORE_LOG(4, L"Failed to create directory. Error: %d, no random name for a staging folder", error);
        return {};
    }
    // Sixteen digits and the closing NUL. Leading zeros are kept, so the value 0x1f becomes
    // "000000000000001f".
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return "." + platform::WideToUtf8(prefix) + digits + kStagingSuffix;
}

// The folder made new under a staging name; empty (logged) on failure.
std::string CreateStagingFolderAt(int tempFd, const fs::path& temp, const wchar_t* prefix, std::uint32_t uid,
                                  std::uint32_t gid) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        const std::string name = StagingName(prefix);
        if (name.empty()) return {};
        int error = 0;
        switch (platform::CreatePrivateFolderAt(tempFd, name, uid, gid, error)) {
        case platform::PrivateFolderResult::Created:
            return name;
        case platform::PrivateFolderResult::Taken:
            // Each round draws a new random name instead of counting on from the taken one.
            continue;
        case platform::PrivateFolderResult::Failed:
            CORE_LOG(4, L"Failed to create directory. Error: %d, path: %ls", error, ToWide(temp / name).c_str());
            return {};
        }
    }
    CORE_LOG(4, L"Failed to create directory. Error: every random staging name was taken, path: %ls",
             ToWide(temp).c_str());
    return {};
}

// Makes the folder under its staging name, takes its owner lock, then gives it a free name of its kind.
std::wstring MakeTempFolder(const wchar_t* prefix, std::uint32_t uid, std::uint32_t gid) {
    const fs::path temp = InstallerTempFolder();
    const platform::UniqueFd tempFd = OpenInstallerTempFolder(temp);
    if (!tempFd) return {};
    // The number is taken before the folder is made; it is used only once the staging folder is
    // ready to be renamed.
    std::uint64_t number = NowMilliseconds();
    const std::string stagingName = CreateStagingFolderAt(tempFd.Get(), temp, prefix, uid, gid);
    if (stagingName.empty()) return {};
    // Without the lock the folder still serves this run; a later start takes it for left over.
    static_cast<void>(HoldOwnerLock(tempFd.Get(), stagingName));
    for (std::uint64_t attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++number) {
        const std::string name = platform::WideToUtf8(prefix) + std::to_string(number);
        int renameError = 0;
        // The rename refuses to replace an existing entry, so two runs that want the same number
        // cannot take each other's folder; the loser goes on to the next. The lock belongs to the
        // open file and not to its path, so it survives the rename.
        if (platform::RenameNoReplaceAt(tempFd.Get(), stagingName, name, renameError)) return ToWide(temp / name);
        // Only a taken name is worth another number; any other error would come back with each
        // one.
        if (renameError != EEXIST) {
            CORE_LOG(4, L"Failed to create directory. Error: %d, path: %ls", renameError, ToWide(temp / name).c_str());
            break;
        }
    }
    int ignored = 0;
    static_cast<void>(platform::RemoveEntryAt(tempFd.Get(), stagingName, true, ignored));
    return {};
}

}  // namespace

// Applies the cleanup to the folder this process runs from and the machine's ProgramData folder.
void CleanupPreviousInstallerFolders() {
    std::wstring own = get_process_directory();
    CleanupPreviousInstallerFolders(ToPath(own), platform::MachinePath(platform::MachinePlace::ProgramData));
}

// Removes extraction folders of earlier runs that lie beside this process's own folder. It acts
// only when that folder is a direct child of programData: a process started from /data/x/y with
// programData /data changes nothing, because the parent is /data/x.
void CleanupPreviousInstallerFolders(const fs::path& processFolder, const fs::path& programData) {
    std::error_code error;
    fs::path canonical = fs::canonical(processFolder, error);
    if (error || canonical.empty()) return;
    if (!canonical.has_filename()) canonical = canonical.parent_path();
    if (!fs::equivalent(canonical.parent_path(), programData, error) || error) return;

    CORE_LOG(1, L"Attempt to clean up previous installer cache directories");
    // Taken from the canonical path, so the folder is recognised even when the process was started
    // through a link. Without this name the loop would delete the folder the process runs from.
    const std::string ownName = canonical.filename().native();
    const std::string prefix = platform::WideToUtf8(kExtractionFolderPrefix);
    // The directory iteration may throw; a failure ends the cleanup early and leaves the remaining
    // folders for a later start.
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(programData)) {
            // A link is never an extraction folder of ours, whatever it is named.
            if (!entry.is_directory() || entry.is_symlink()) continue;
            const std::string name = entry.path().filename().native();
            if (name == ownName) continue;
            if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::wstring full = ToWide(entry.path());
            CORE_LOG(6, L"Remove previous installer cache directory: %ls", full.c_str());
            // A tree that cannot be deleted now is handed over for deletion at the next reboot;
            // only if both fail is it logged as left behind.
            if (!InstallCore::DeleteDirectoryTree(full) && !InstallCore::DeleteDirectoryOnReboot(full)) {
                CORE_LOG(6, L"Couldn't remove previous installer cache directory: %ls", full.c_str());
            }
        }
    } catch (const std::exception& exception) {
        CORE_LOG(6, L"Exception caught while removing previous installer cache directory: %hs", exception.what());
    }
}

// Creates the lock file in the folder `name` of the open parent and locks its first byte. The
// folder must already exist, and the lock lasts until the process ends, as nothing here releases
// it.
bool HoldOwnerLock(int parentFd, const std::string& name) {
    int error = 0;
    const platform::UniqueFd folder = platform::OpenSubfolderNoFollow(parentFd, name, error);
    platform::UniqueFd lock;
    if (folder) lock = platform::OpenFileAt(folder.Get(), kOwnerLockName, platform::OpenAtMode::ReadWriteOrCreate, error);
    // The steps share `error`, so the log line below gives the cause of whichever step failed.
    if (lock && platform::LockFirstByte(lock.Get(), 0, -1, -1, error) == platform::LockOutcome::Acquired) {
        std::scoped_lock guard(HeldLocksLock());
        // Moving the descriptor into the list keeps it open; left in the local variable, it would
        // be closed on return and the lock lost.
        HeldLocks().push_back(std::move(lock));
        return true;
    }
    CORE_LOG(4, L"Failed to take the owner lock of installer folder %hs. Error: %d", name.c_str(), error);
    return false;
}

fs::path InstallerTempFolder() {
    return platform::MachinePath(platform::MachinePlace::Runtime) / kTempFolderName;
}

void CleanupAbandonedInstallerFolders() {
    CleanupAbandonedInstallerFolders(InstallerTempFolder());
}

// Deletes the cache, working and staging folders of ended runs in `temp`. Taking the folder as a
// parameter lets the same cleanup run on a folder other than the default one.
void CleanupAbandonedInstallerFolders(const fs::path& temp) {
    std::error_code walkError;
    platform::CheckedFolderOptions options;
    // A cleanup should not make the folder it is about to tidy; when it is missing there is
    // nothing to do, and ENOENT is not logged.
    options.createMissing = false;
    const platform::UniqueFd tempFd = platform::OpenCheckedAbsoluteFolder(temp, options, walkError);
    if (!tempFd) {
        if (walkError.value() != ENOENT) {
            CORE_LOG(4, L"Couldn't open %ls to remove installer folders of ended runs. Error: %hs",
                     ToWide(temp).c_str(), walkError.message().c_str());
        }
        return;
    }
    std::vector<platform::FolderEntry> entries;
    int error = 0;
    // A failed listing is logged, but the entries that did come back are still handled.
    if (!platform::ListFolder(tempFd.Get(), entries, error)) {
        CORE_LOG(4, L"Couldn't list %ls to remove installer folders of ended runs. Error: %d", ToWide(temp).c_str(),
                 error);
    }
    for (const platform::FolderEntry& entry : entries) {
        // Links and files are passed over even when their name fits, as are folders with other
        // names.
        if (entry.kind != platform::EntryKind::Folder || !IsInstallerFolderName(entry.name)) continue;
        const fs::path path = temp / entry.name;
        if (OwnerOf(tempFd.Get(), entry.name, path) != FolderOwner::Gone) continue;
        CORE_LOG(6, L"Remove installer folder of an ended run: %ls", ToWide(path).c_str());
        // Deletes by name below the open descriptor, so the removal stays in the folder that was
        // listed even if its path is changed meanwhile.
        if (!InstallCore::DeleteDirectoryTreeAt(tempFd.Get(), ToWide(temp), entry.name)) {
            CORE_LOG(6, L"Couldn't remove installer folder of an ended run: %ls", ToWide(path).c_str());
        }
    }
}

// The static makes the folder on the first call and gives the same path to every later one, also
// when threads call at once. A failure is kept as well: an empty result stays empty for the rest
// of the process. The folder is made for uid and gid 0.
const std::wstring& GetInstallerCacheFolder() {
    static const std::wstring folder = RememberMade(MakeTempFolder(kCacheFolderPrefix, 0, 0));
    return folder;
}

// Works like the cache folder, but is made for the desktop user, so that processes running as that
// user can own what they work in. The credentials are read once, at the first call.
const std::wstring& GetInstallerWorkingFolder() {
    static const std::wstring folder = [] {
        const platform::ProcessCredentials user = platform::DesktopUserCredentials();
        return RememberMade(MakeTempFolder(kWorkingFolderPrefix, user.uid, user.gid));
    }();
    return folder;
}

// Opens and checks the parent, which must already exist, and then lets the descriptor variant
// search for a free number. Empty when the parent cannot be opened or no folder could be made.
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

// Makes sure a folder exists at `path`, creating missing parents on the way. True means that a
// folder is there, whether found or newly made.
bool CreateInstallerFolder(const std::wstring& path, bool administratorsOnly) {
    if (path.empty()) {
        CORE_LOG(4, L"Failed to create directory. Error: empty path, path: %ls", path.c_str());
        return false;
    }
    // Normalising keeps a trailing slash, and filename() would then be empty: "/a/./b/" becomes
    // "/a/b/" and, once stripped below, "/a/b" with the name "b". The root path keeps its single
    // slash.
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
        // Affects the log only: a cache or working folder made earlier in this run is expected
        // here and is not reported as already existing.
        const bool ours = facts.type == platform::EntryType::Folder && MadeByThisRun(folder);
        if (!ours) CORE_LOG(6, L"Path %ls already exists", path.c_str());
        if (facts.type == platform::EntryType::Folder) return true;
        CORE_LOG(6, L"QDX install cache path isn't a directory (error: %d). Attempt to delete it", 0);
        int removeError = 0;
        // Whatever is not a folder has to give way before the folder can be made. If removing it
        // fails, the creation below decides the result.
        if (!platform::RemoveFileAt(parentFd.Get(), name, removeError)) {
            CORE_LOG(4, L"QDX non-directory cache install path couldn't be removed (error: %d). Continue anyway",
                     removeError);
        }
    }
    // Opens the folder again through the parent's descriptor, making it if needed, so one that
    // another process created since the look above serves as well.
    const platform::UniqueFd folderFd = platform::OpenCheckedSubfolder(parentFd.Get(), name, {true, 0755}, error);
    if (!folderFd) {
        CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls", error.message().c_str(), path.c_str());
        return false;
    }
    // Through the walk's descriptor: the folder that was checked is the one restricted.
    if (administratorsOnly && !InstallCore::FileSystemUtilities::RestrictWriteToAdmins(folderFd.Get())) {
        CORE_LOG(4, L"Unable to set admin-only DACL to cache path");
    }
    return true;
}

// Removes the folder now or, failing that, hands it over for removal at the next reboot. An empty
// path, as the getters give after a failure, is ignored.
void RemoveInstallerFolder(const std::wstring& path) {
    if (path.empty()) return;
    std::error_code error;
    // Looks at the entry itself and not at a link's target, so a dangling link still counts as
    // present. A path that is missing or cannot be examined ends the call without a log line.
    if (!fs::exists(fs::symlink_status(ToPath(path), error))) return;
    CORE_LOG(6, L"Remove installer cache directory: %ls", path.c_str());
    if (!InstallCore::DeleteDirectoryTree(path) && !InstallCore::DeleteDirectoryOnReboot(path)) {
        CORE_LOG(6, L"Couldn't remove installer cache directory: %ls", path.c_str());
    }
}

}  // namespace Installer
