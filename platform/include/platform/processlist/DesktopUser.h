#pragma once

#include "platform/process/Process.h"

#include <optional>
#include <string>
#include <string_view>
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

// Whether a variable of this process reaches a program started for the desktop: the display and session variables
// (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS), language (LANG, LANGUAGE,
// LC_*), display scaling and theme (GDK_SCALE, GDK_DPI_SCALE, GTK_THEME), the settings' places (GSETTINGS_BACKEND,
// XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_DIRS) and the machine root. An exact list: nothing that loads code.
bool IsDesktopVariable(std::string_view name);

// The environment of a program started for the desktop: the variables above as this process has them, with HOME
// and USER of `user` (this process's own without one). Without XAUTHORITY, X clients fall back to
// $HOME/.Xauthority, the user's own file. For `user`, XDG_RUNTIME_DIR, WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS
// pass only when XDG_RUNTIME_DIR names a folder of the user's own; otherwise the user's /run/user/<uid>, when it is
// theirs, is the runtime folder and the other two are left out.
std::vector<std::pair<std::string, std::string>> DesktopEnvironment(const std::optional<DesktopUser>& user);

// The same for a program that runs as an account of its own (HostAccount.h): the variables that name root's own
// files and session (XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS) are left out, the
// caller gives the program what it may use instead; HOME and USER as given.
std::vector<std::pair<std::string, std::string>> IsolatedDesktopEnvironment(const std::string& home,
                                                                            const std::string& user);

}  // namespace platform
