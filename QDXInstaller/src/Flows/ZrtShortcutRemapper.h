#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <string>
#include <vector>

namespace Installer {

// Turns the older product's shortcuts into shortcuts of the new product's launcher: the taskbar pins of every
// profile, the all-users start-menu entry and, in migration mode, every profile's desktop entry. Shortcuts are
// desktop entries: each ".lnk" name of the older product is the same name with ".desktop".
//
// Profiles are the folders under R/home, each handled in a child process that runs as the folder's owner; the
// start-menu entry lies in the root-owned common programs folder and is handled once, as root. Links are never
// followed. The taskbar pins of a profile live in its ".local/share/qdx/taskbar-pins" folder (Linux desktops keep
// no pinned-shortcut folder of their own).
class ZrtShortcutRemapper {
public:
    static constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
    static constexpr const wchar_t* kShortcutKey = L"SOFTWARE\\Corvane\\HVC\\Shortcuts";
    static constexpr const char* kLauncherName = "cv-launch";
    static constexpr const char* kNewShortcut = "Corvane.desktop";
    static constexpr const char* kTaskbarFolder = ".local/share/qdx/taskbar-pins";
    static constexpr const char* kDesktopFolder = "Desktop";
    static constexpr const char* kStartMenuFolder = "Corvane";
    static constexpr const char* kDefaultShortcutBase = "Corvane Brightmoor";

    explicit ZrtShortcutRemapper(InstallCore::SettingManager& settings) : settings_(settings) {}

    // The whole remapping; the start-menu step may throw.
    void Run();

    // The launcher inside the product's install folder (joined as a path part); empty without a product key or
    // path.
    static std::string GetLauncherPath();
    // The older product's shortcut name when it is one path part (no '/', '\', NUL, "." or ".."); else empty.
    static std::string GetZrtShortcutName();
    // The taskbar names looked for, in order, with the older product's name (or "Corvane®") in fifth place.
    static std::vector<std::string> TaskbarCandidates(const std::string& zrtName);

private:
    void RemapTaskbarPins(const std::string& target);
    void RemapStartMenuPin(const std::string& target);
    void RemapDesktopShortcuts(const std::string& target);

    InstallCore::SettingManager& settings_;
};

}  // namespace Installer
