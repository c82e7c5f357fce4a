#pragma once

#include "platform/Process.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The user who sits at the desktop that a root program was started from, for programs that must run as that user
// (the user interface of the installer).
namespace platform {

struct DesktopUser {
    ProcessCredentials credentials;  // uid, primary gid and the user's supplementary groups
    std::string name;                // login name; the uid as text when the user has no account entry
    std::string home;                // home folder; empty when unknown
};

// Only for a root process: the user named by SUDO_UID (SUDO_GID) or PKEXEC_UID, else the owner of the login session
// that started us when that is not root. None without root, or when root itself sits at the desktop.
std::optional<DesktopUser> FindDesktopUser();

// The environment of a program started for the desktop: only the display and session variables (DISPLAY,
// WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, LANG, LANGUAGE, LC_*) and the machine root
// as this process has them, with HOME and USER of `user` (this process's own without one). Without XAUTHORITY, X
// clients fall back to $HOME/.Xauthority, the user's own file.
std::vector<std::pair<std::string, std::string>> DesktopEnvironment(const std::optional<DesktopUser>& user);

}  // namespace platform
