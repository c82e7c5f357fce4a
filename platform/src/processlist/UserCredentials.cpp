#include "platform/process/EnvironmentVariables.h"
#include "platform/processlist/UserCredentials.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::uint32_t kNobody = 65534;

bool ReadId(const char* variable, std::uint32_t& id) {
    const auto value = ReadEnvironmentVariable(variable);
    if (!value || value->empty()) return false;
    const char* text = value->c_str();
    const char* end = text + value->size();
    const auto result = std::from_chars(text, end, id);
    return result.ec == std::errc() && result.ptr == end && id != 0;
}

std::uint32_t PrimaryGroupOf(std::uint32_t uid, std::uint32_t fallback) {
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) return found->pw_gid;
    return fallback;
}

}  // namespace

ProcessCredentials CurrentCredentials() {
    ProcessCredentials credentials;
    credentials.uid = ::getuid();
    credentials.gid = ::getgid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int read = ::getgroups(count, groups.data());
        for (int i = 0; i < read; ++i) credentials.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    return credentials;
}

ProcessCredentials DesktopUserCredentials() {
    ProcessCredentials credentials;
    if (!IsPrivileged()) return CurrentCredentials();
    std::uint32_t uid = 0;
    if (ReadId("SUDO_UID", uid) || ReadId("PKEXEC_UID", uid)) {
        std::uint32_t gid = 0;
        credentials.uid = uid;
        credentials.gid = ReadId("SUDO_GID", gid) ? gid : PrimaryGroupOf(uid, kNobody);
        return credentials;
    }
    credentials.uid = kNobody;
    credentials.gid = kNobody;
    return credentials;
}

bool IsPrivileged() { return ::geteuid() == 0; }

std::uint32_t EffectiveUserId() { return ::geteuid(); }

}  // namespace platform
