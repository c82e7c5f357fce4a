/*
 * Maps each machine or user place to a Linux folder. Machine-wide places hang below one root,
 * which QDX_MACHINE_ROOT can move away from "/"; per-user places come from XDG variables or the
 * home folder and do not follow that root. MachinePath asks MachineRoot on every call, so the root
 * kept there is shared between threads and guarded by a lock. Paths are only composed here: no
 * folder is created or checked for existence.
 */
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/EnvironmentVariables.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

// An unset variable and an empty one both give an empty path, so callers need to test only
// empty().
std::filesystem::path EnvPath(const char* name) {
    const std::optional<std::string> value = ReadEnvironmentVariable(name);
    if (!value || value->empty()) return {};
    return std::filesystem::path(*value);
}

std::filesystem::path HomeFolder() {
    if (auto home = EnvPath("HOME"); !home.empty()) return home;
    // Looked up for the effective user, the same identity that file access is checked against.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::filesystem::path("/");
}

// With HOME=/home/u, XDG_CONFIG_HOME=conf is relative and gives /home/u/.config, while /srv/conf
// is returned as it is.
std::filesystem::path XdgFolder(const char* variable, const char* fallbackBelowHome) {
    std::filesystem::path value = EnvPath(variable);
    // XDG requires absolute paths; a relative one is ignored.
    if (!value.empty() && value.is_absolute()) return value;
    return HomeFolder() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path MachineRoot() {
    const std::optional<std::string> value = ReadEnvironmentVariable("QDX_MACHINE_ROOT");
    if (!value || value->empty()) return std::filesystem::path("/");
    // An absolute root does not depend on the working folder: its normal form is kept for the next call, which
    // the checks of every file make several times. Never destroyed: destructors of other statics ask at exit.
    struct Kept {
        std::mutex lock;
        std::string value;
        std::filesystem::path root;
    };
    static Kept& kept = *new Kept;
    {
        const std::scoped_lock guard(kept.lock);
        // The kept root counts only while the variable still holds the same text, so a changed
        // environment takes effect on the next call.
        if (!kept.root.empty() && kept.value == *value) return kept.root;
    }
    // Worked out without the lock; threads that race here merely repeat the work. Normalising is
    // textual: /srv/./box/../m becomes /srv/m, and links are not resolved.
    std::filesystem::path root = std::filesystem::absolute(*value).lexically_normal();
    if (std::filesystem::path(*value).is_absolute()) {
        const std::scoped_lock guard(kept.lock);
        // Both fields change under one lock, so a reader cannot pair the new text with the old
        // root.
        kept.value = *value;
        kept.root = root;
    }
    return root;
}

std::filesystem::path MachinePath(MachinePlace place) {
    const std::filesystem::path root = MachineRoot();
    switch (place) {
        // The parts joined to the root must stay relative: joining "/var/lib" would discard the
        // root altogether.
        case MachinePlace::ProgramData: return root / "var/lib";
        case MachinePlace::ProgramFiles:
        case MachinePlace::ProgramFilesX86: return root / "opt";
        case MachinePlace::Windows:
        case MachinePlace::System32: return root / "usr/lib/qdx-system";
        case MachinePlace::Temp: return root / "tmp";
        case MachinePlace::RegistryStore: return root / "var/lib/qdx-registry";
        case MachinePlace::Runtime: return root / "run/qdx";
        case MachinePlace::TrustedRoots: return root / "etc/qdx/trusted-roots";
        case MachinePlace::UserProfile: return HomeFolder();
        case MachinePlace::RoamingAppData: return XdgFolder("XDG_CONFIG_HOME", ".config");
        case MachinePlace::LocalAppData: return XdgFolder("XDG_DATA_HOME", ".local/share");
        case MachinePlace::Desktop: return XdgFolder("XDG_DESKTOP_DIR", "Desktop");
        case MachinePlace::StartMenuPrograms: return XdgFolder("XDG_DATA_HOME", ".local/share") / "applications";
        case MachinePlace::CommonPrograms: return root / "usr/share/applications";
        case MachinePlace::PublicDesktop: return root / "usr/share/qdx/desktop";
        case MachinePlace::PublicDocuments: return root / "usr/share/qdx/documents";
        case MachinePlace::CommonStartup: return root / "etc/xdg/autostart";
        case MachinePlace::ProgramFilesCommon:
        case MachinePlace::ProgramFilesCommonX86: return root / "opt/Common Files";
    }
    // Reached only by a value outside the cases above.
    return root;
}

}  // namespace platform
