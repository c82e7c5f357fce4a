#include "platform/processlist/DesktopUser.h"

#include "platform/process/EnvironmentVariables.h"
#include "platform/processlist/UserCredentials.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

constexpr std::uint32_t kUnsetId = 0xFFFFFFFFu;

bool ParseId(const std::string& text, std::uint32_t& id) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, id);
    return result.ec == std::errc() && result.ptr == end;
}

bool ReadIdVariable(const char* variable, std::uint32_t& id) {
    const auto value = ReadEnvironmentVariable(variable);
    return value && ParseId(*value, id);
}

// The kernel's login uid of our session: who logged in, whatever sudo or su did afterwards.
bool ReadLoginUid(std::uint32_t& uid) {
    std::ifstream in("/proc/self/loginuid");
    std::string text;
    return static_cast<bool>(in >> text) && ParseId(text, uid) && uid != kUnsetId;
}

DesktopUser Describe(std::uint32_t uid, std::optional<std::uint32_t> gid) {
    DesktopUser user;
    user.credentials.uid = uid;
    user.name = std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        user.name = found->pw_name;
        user.home = found->pw_dir != nullptr ? found->pw_dir : "";
        if (!gid) gid = found->pw_gid;
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, *gid, groups.data(), &count) < 0 && count > 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(found->pw_name, *gid, groups.data(), &count) < 0) count = 0;
        }
        for (int i = 0; i < count; ++i) user.credentials.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    user.credentials.gid = gid.value_or(uid);
    if (user.credentials.groups.empty()) user.credentials.groups.push_back(user.credentials.gid);
    return user;
}

// The session's variables: its runtime folder and the compositor and bus found in it.
bool NamesSession(std::string_view name) {
    return name == "XDG_RUNTIME_DIR" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS";
}

// Variables that name root's own files or session, which a program without root's identity cannot use.
bool NamesRootsSession(std::string_view name) { return name == "XAUTHORITY" || NamesSession(name); }

// Whether `path` is a folder of `uid`'s own, not reached through a link in its last name.
bool IsFolderOf(std::string path, std::uint32_t uid) {
    // A trailing slash would make lstat follow a link in the last name.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat status {};
    return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == uid;
}

// The session variables go with the runtime folder they came with: when that folder is not the user's (root's own
// session, say), the compositor and bus named in it are no use to the user's programs, which cannot enter it. The
// user's own runtime folder stands in when the user has one; its compositor and bus are found there by their usual
// names.
void KeepOnlyTheUsersSession(std::vector<std::pair<std::string, std::string>>& environment, std::uint32_t uid) {
    const auto runtime = std::find_if(environment.begin(), environment.end(),
                                      [](const auto& variable) { return variable.first == "XDG_RUNTIME_DIR"; });
    if (runtime != environment.end() && IsFolderOf(runtime->second, uid)) return;
    std::erase_if(environment, [](const auto& variable) { return NamesSession(variable.first); });
    const std::string own = "/run/user/" + std::to_string(uid);
    if (IsFolderOf(own, uid)) environment.emplace_back("XDG_RUNTIME_DIR", own);
}

std::vector<std::pair<std::string, std::string>> DesktopVariables() {
    std::vector<std::pair<std::string, std::string>> environment;
    if (environ == nullptr) return environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, equals);
        if (IsDesktopVariable(name)) environment.emplace_back(name, text.substr(equals + 1));
    }
    return environment;
}

}  // namespace

bool IsDesktopVariable(std::string_view name) {
    // An exact list: display, session, language, scaling and theme. Never a variable that makes a program load
    // code (GTK_MODULES, GTK3_MODULES, GTK_PATH, GIO_EXTRA_MODULES, GDK_PIXBUF_MODULE_FILE, LD_*).
    static constexpr std::string_view kNames[] = {
        "DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",      "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "LANG",            "LANGUAGE",        "QDX_MACHINE_ROOT", "GDK_SCALE",      "GDK_DPI_SCALE",
        "GTK_THEME",       "GSETTINGS_BACKEND", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"};
    for (const std::string_view known : kNames) {
        if (name == known) return true;
    }
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds only: where the checks send their reports, so that the host's are not lost.
    if (name == "ASAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "UBSAN_OPTIONS") return true;
#endif
    return name.size() > 3 && name.substr(0, 3) == "LC_";
}

std::optional<DesktopUser> FindDesktopUser() {
    if (!IsPrivileged()) return std::nullopt;
    std::uint32_t uid = 0;
    if ((ReadIdVariable("SUDO_UID", uid) || ReadIdVariable("PKEXEC_UID", uid)) && uid != 0) {
        std::uint32_t gid = 0;
        const bool sudoGroup = ReadIdVariable("SUDO_GID", gid) && ReadEnvironmentVariable("SUDO_UID").has_value();
        return Describe(uid, sudoGroup ? std::optional<std::uint32_t>(gid) : std::nullopt);
    }
    if (ReadLoginUid(uid) && uid != 0) return Describe(uid, std::nullopt);
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> DesktopEnvironment(const std::optional<DesktopUser>& user) {
    std::vector<std::pair<std::string, std::string>> environment = DesktopVariables();
    if (user) {
        KeepOnlyTheUsersSession(environment, user->credentials.uid);
        if (!user->home.empty()) environment.emplace_back("HOME", user->home);
        environment.emplace_back("USER", user->name);
    } else {
        for (const char* name : {"HOME", "USER"}) {
            if (const auto value = ReadEnvironmentVariable(name)) environment.emplace_back(name, *value);
        }
    }
    return environment;
}

std::vector<std::pair<std::string, std::string>> IsolatedDesktopEnvironment(const std::string& home,
                                                                            const std::string& user) {
    std::vector<std::pair<std::string, std::string>> environment;
    for (auto& variable : DesktopVariables()) {
        if (!NamesRootsSession(variable.first)) environment.push_back(std::move(variable));
    }
    environment.emplace_back("HOME", home);
    environment.emplace_back("USER", user);
    return environment;
}

}  // namespace platform
