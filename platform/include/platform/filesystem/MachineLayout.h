#pragma once

#include <filesystem>

namespace platform {

// Every machine-wide location resolves under one machine root: $QDX_MACHINE_ROOT, else "/".
// The root is read on every call so that a test can give each case its own root.
std::filesystem::path MachineRoot();

// The Windows places the system uses, mapped onto the machine layout.
enum class MachinePlace {
    ProgramData,       // R/var/lib
    ProgramFiles,      // R/opt
    ProgramFilesX86,   // R/opt
    Windows,           // R/usr/lib/qdx-system
    System32,          // R/usr/lib/qdx-system
    Temp,              // R/tmp
    RegistryStore,     // R/var/lib/qdx-registry (one database file per hive)
    Runtime,           // R/run/qdx (pipes, mutexes, trace sessions)
    TrustedRoots,      // R/etc/qdx/trusted-roots (the machine's trusted root certificates, PEM)
    UserProfile,       // $HOME
    RoamingAppData,    // $XDG_CONFIG_HOME or ~/.config
    LocalAppData,      // $XDG_DATA_HOME or ~/.local/share
    Desktop,           // $XDG_DESKTOP_DIR or ~/Desktop
    StartMenuPrograms, // <LocalAppData>/applications
    CommonPrograms,    // R/usr/share/applications (the all-users start menu programs)
    PublicDesktop,     // R/usr/share/qdx/desktop
    PublicDocuments,   // R/usr/share/qdx/documents
    CommonStartup,     // R/etc/xdg/autostart (started at every user's login)
    ProgramFilesCommon,     // R/opt/Common Files
    ProgramFilesCommonX86,  // R/opt/Common Files
};

// The folder of a place; the folder is not created.
std::filesystem::path MachinePath(MachinePlace place);

}  // namespace platform
