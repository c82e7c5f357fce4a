/*
 * Points ZRT shortcuts at the installed launcher. Run first looks up the launcher's path and stops
 * without it, then handles the taskbar pins, the start menu entry and, in migration mode only, the
 * desktops. Taskbar and desktop folders belong to users, so ForEachProfile works on them as each
 * profile's owner, while the start menu folder is a machine folder that is changed directly. The
 * shortcut name from the registry decides which file is looked for, with a fallback when there is
 * none. Nothing is returned to the caller; a failed remap does not stop the ones after it.
 */
#include "QDXInstaller/src/Flows/ZrtShortcutRemapper.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/DataPath.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "QDXInstaller/src/Flows/ShortcutRetarget.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/TextEncoding.h"
#include "platform/usertask/UserTask.h"

#include <functional>
#include <stdexcept>

namespace Installer {
namespace {

constexpr std::size_t kInitialChars = 260;
constexpr const char* kEntrySuffix = ".desktop";
constexpr int kNothingRemapped = 0;
// Shares one range with the taskbar results, which are a candidate's position from 1 to 10, so it
// must stay above the number of candidates.
constexpr int kRemapFailed = 200;

// Walks `relative` below the open folder one component at a time, never through a link.
platform::UniqueFd OpenBelow(int folderFd, const std::string& relative) {
    int error = 0;
    platform::UniqueFd current;
    int at = folderFd;
    std::size_t start = 0;
    // For "a/b" this opens "a" below the given folder and then "b" below "a". Any part that cannot
    // be opened ends the walk with an empty descriptor.
    while (start <= relative.size()) {
        const std::size_t end = relative.find('/', start);
        const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The old descriptor is replaced only after the call has returned, so `at` still refers to
        // an open parent during it. The caller's folderFd is only borrowed.
        current = platform::OpenSubfolderNoFollow(at, part, error);
        if (!current) return {};
        at = current.Get();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return current;
}

// Runs `task` on the folder `relative` of every profile under R/home, as the profile's owner. The task gets the
// open folder and returns its result code; results are handed to `report` with the profile's name.
void ForEachProfile(const std::string& relative, const std::function<int(int folderFd)>& task,
                    const std::function<void(const std::string& profile, int result)>& report) {
    platform::CheckedFolderOptions options;
    options.createMissing = false;
    std::error_code error;
    const platform::UniqueFd home = platform::OpenCheckedMachineFolder(platform::MachineRoot() / "home", options, error);
    if (!home) {
        CORE_LOG(4, L"User root path is empty");
        return;
    }
    std::vector<platform::FolderEntry> entries;
    int listError = 0;
    if (!platform::ListFolder(home.Get(), entries, listError)) {
        // Both callers catch this and log it, so a failed listing ends only the remap in hand.
        throw std::runtime_error("listing the profiles failed: " + std::to_string(listError));
    }
    for (const platform::FolderEntry& entry : entries) {
        if (entry.kind != platform::EntryKind::Folder) continue;  // a link planted in R/home is no profile
        int openError = 0;
        const platform::UniqueFd profile = platform::OpenSubfolderNoFollow(home.Get(), entry.name, openError);
        if (!profile) continue;
        std::error_code ownerError;
        // The owner is taken from the open folder, not looked up again by name, so it belongs to
        // the very folder the task will work in. A profile whose owner cannot be read is skipped
        // without a report.
        const platform::ProcessCredentials owner = platform::OwnerCredentials(profile.Get(), ownerError);
        if (ownerError) continue;
        const int profileFd = profile.Get();
        std::error_code runError;
        const int result = platform::RunTaskAsUser(
            owner,
            [&] {
                // Opened inside the task and so with the owner's rights. A user without this
                // folder counts as nothing remapped, not as a failure.
                const platform::UniqueFd folder = OpenBelow(profileFd, relative);
                return folder ? task(folder.Get()) : kNothingRemapped;
            },
            runError);
        // A task that could not be run has no usable result, so the error takes precedence over
        // the code.
        report(entry.name, runError ? kRemapFailed : result);
    }
}

bool IsOnePathPart(const std::string& name) {
    // The length 3 is needed because the set includes the null character; without it the string
    // would end before that character. "Corvane" passes, "../x" does not.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

// An empty result means the key or its install path is missing, and Run then changes nothing.
std::string ZrtShortcutRemapper::GetLauncherPath() {
    InstallCore::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kProductKey, platform::KEY_READ | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(4, L"Couldn't open QDX registry key");
        return {};
    }
    const std::wstring installPath = InstallCore::GetRegistryStringValue(key, L"install_path", kInitialChars);
    if (installPath.empty()) {
        CORE_LOG(4, L"QDX install path is empty");
        return {};
    }
    // Joined as a path part: a path without a trailing separator still names the install folder itself.
    return (PathFromData(installPath) / kLauncherName).string();
}

// Returns an empty name when the key cannot be opened, the value cannot be read or the text is no
// plain file name. Callers treat these alike and use their own fallback name.
std::string ZrtShortcutRemapper::GetZrtShortcutName() {
    InstallCore::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kShortcutKey, platform::KEY_READ | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(4, L"Couldn't open HVC registry key");
        return {};
    }
    std::wstring name;
    if (!InstallCore::ReadRegistryString(key, L"ShortcutName", kInitialChars, name)) return {};
    const std::string text = platform::WideToUtf8(name);
    // The name is later used as an entry inside an open folder, so a separator or ".." could lead
    // out of that folder.
    if (!text.empty() && !IsOnePathPart(text)) {
        CORE_LOG(4, L"ZRT shortcut name is not a file name: \"%ls\"", name.c_str());
        return {};
    }
    return text;
}

// The order matters: RemapTaskbarPins tries the names from first to last and reports the position
// of the one it found.
std::vector<std::string> ZrtShortcutRemapper::TaskbarCandidates(const std::string& zrtName) {
    const std::string fifth = zrtName.empty() ? "Corvane\u00AE" : zrtName;
    const char* const bases[] = {"Corvane Brightmoor",
                                 "\u30B3\u30FC\u30F4\u30A7\u30A4\u30F3 \u30C9\u30CF\u30E0\u30EC\u30F3",
                                 "\u79D1\u5C14\u68B5\u6EE1\u6E2F\u5B88\u671B",
                                 "Corvane \uB3C4\uD558\uBB34\uB80C",
                                 nullptr,
                                 "Corvane\u00AE Full Harbor",
                                 "Corvane\u00AE Full Harbor - 5 Devices",
                                 "Corvane\u00AE Full Harbor - 1 Device",
                                 "Corvane\u00AE Brightmoor - 1 Device",
                                 "Corvane\u00AE Brightmoor - 5 Devices"};
    std::vector<std::string> names;
    // The null entry marks the place of the registry's name: "Foo" makes the fifth candidate
    // "Foo.desktop", and an empty name puts the built-in one there.
    for (const char* base : bases) names.push_back((base == nullptr ? fifth : std::string(base)) + kEntrySuffix);
    return names;
}

void ZrtShortcutRemapper::Run() {
    const std::string target = GetLauncherPath();
    if (target.empty()) {
        CORE_LOG(4, L"Target app path is empty");
        return;
    }
    RemapTaskbarPins(target);
    RemapStartMenuPin(target);
    if (GetBoolSetting(settings_, "Installer.MigrationMode")) RemapDesktopShortcuts(target);
}

void ZrtShortcutRemapper::RemapTaskbarPins(const std::string& target) {
    CORE_LOG(6, L"Remap ZRT taskbar pin");
    const std::vector<std::string> candidates = TaskbarCandidates(GetZrtShortcutName());
    try {
        ForEachProfile(
            kTaskbarFolder,
            [&](int folderFd) {
                for (std::size_t i = 0; i < candidates.size(); ++i) {
                    if (RetargetShortcutAt(folderFd, candidates[i], kNewShortcut, target, "/source:task_bar")) {
                        // Stops at the first shortcut that could be retargeted, so at most one is
                        // changed per profile. The added 1 keeps the first candidate, index 0,
                        // apart from kNothingRemapped.
                        return static_cast<int>(i) + 1;
                    }
                }
                return kNothingRemapped;
            },
            [](const std::string& profile, int result) {
                // A profile without a matching pin returns 0 and is not logged, as that is an
                // ordinary case.
                if (result > kNothingRemapped && result < kRemapFailed) {
                    CORE_LOG(6, L"Remap taskbar pin success");
                } else if (result == kRemapFailed) {
                    CORE_LOG(4, L"Failed to remap taskbar pins of %hs", profile.c_str());
                }
            });
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Failed to remap taskbar pins. Error: %hs", error.what());
    }
}

void ZrtShortcutRemapper::RemapStartMenuPin(const std::string& target) {
    CORE_LOG(6, L"Remap ZRT start menu pin");
    std::string name = GetZrtShortcutName();
    if (name.empty()) {
        CORE_LOG(4, L"ZRT shortcut name is empty");
        name = kDefaultShortcutBase;
    }
    const std::string oldName = name + kEntrySuffix;
    // A root-owned folder, walked without following links; its entries are the only files root touches.
    platform::CheckedFolderOptions options;
    // A missing folder holds no shortcut to remap, so it is not created.
    options.createMissing = false;
    std::error_code error;
    const platform::UniqueFd folder = platform::OpenCheckedMachineFolder(
        platform::MachinePath(platform::MachinePlace::CommonPrograms) / kStartMenuFolder, options, error);
    // A folder that cannot be opened and a shortcut that was not retargeted both end in the log
    // line below.
    if (folder && RetargetShortcutAt(folder.Get(), oldName, kNewShortcut, target, "/source:start_menu")) {
        CORE_LOG(6, L"Remap start menu pin success");
        return;
    }
    CORE_LOG(4, L"Start menu shortcut not exists \"%hs\"", oldName.c_str());
}

void ZrtShortcutRemapper::RemapDesktopShortcuts(const std::string& target) {
    CORE_LOG(6, L"Remap ZRT desktop shortcut");
    std::string name = GetZrtShortcutName();
    if (name.empty()) {
        CORE_LOG(4, L"ZRT shortcut name is empty");
        name = kDefaultShortcutBase;
    }
    const std::string oldName = name + kEntrySuffix;
    try {
        ForEachProfile(
            kDesktopFolder,
            [&](int folderFd) {
                // Only one name is tried here, so 1 simply means remapped. The report callback
                // ignores the results; only an exception leaves a log line.
                return RetargetShortcutAt(folderFd, oldName, kNewShortcut, target, "/source:desktop") ? 1
                                                                                                    : kNothingRemapped;
            },
            [](const std::string&, int) {});
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Failed to remap desktop shortcuts. Error: %hs", error.what());
    }
}

}  // namespace Installer
