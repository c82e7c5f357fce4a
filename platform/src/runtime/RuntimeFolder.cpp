#include "platform/RuntimeFolder.h"

#include "SecureFolder.h"
#include "platform/MachineLayout.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kUnsetAuditValue[] = "4294967295";

// A decimal id from a /proc file; empty when the file is missing, malformed or holds the unset value.
std::string ReadAuditValue(const char* file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() || text.size() > 10 || text == kUnsetAuditValue) return {};
    for (char c : text) {
        if (c < '0' || c > '9') return {};
    }
    return text;
}

// The user who owns the login session: the kernel's login uid, else the caller.
uid_t SessionOwner() {
    const std::string loginUid = ReadAuditValue("/proc/self/loginuid");
    if (loginUid.empty() || CurrentSessionId() == "0") return ::geteuid();
    const unsigned long long uid = std::stoull(loginUid);
    return uid < 0xFFFFFFFFull ? static_cast<uid_t>(uid) : ::geteuid();
}

UniqueFd OpenMachineRuntime(std::error_code& error) {
    const std::filesystem::path root = MachineRoot();
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    const runtime::FolderPolicy machinePolicy{0755, 0, false};
    UniqueFd run = runtime::OpenOrCreateFolder(rootFd.Get(), "run", machinePolicy, error);
    if (!run) return {};
    return runtime::OpenOrCreateFolder(run.Get(), "qdx", machinePolicy, error);
}

}  // namespace

std::string CurrentSessionId() {
    std::string id = ReadAuditValue("/proc/self/sessionid");
    return id.empty() ? std::string("0") : id;
}

std::filesystem::path MachineRuntimeFolder(std::error_code& error) {
    error.clear();
    if (!OpenMachineRuntime(error)) return {};
    return MachinePath(MachinePlace::Runtime);
}

std::filesystem::path MachineRuntimeFolder() {
    std::error_code ignored;
    return MachineRuntimeFolder(ignored);
}

std::filesystem::path SessionRuntimeFolder(std::error_code& error) {
    error.clear();
    UniqueFd machine = OpenMachineRuntime(error);
    if (!machine) return {};
    UniqueFd sessions = runtime::OpenOrCreateFolder(machine.Get(), "sessions", {01777, 0, false}, error);
    if (!sessions) return {};
    const std::string id = CurrentSessionId();
    UniqueFd session = runtime::OpenOrCreateFolder(sessions.Get(), id.c_str(), {0700, SessionOwner(), true}, error);
    if (!session) return {};
    return MachinePath(MachinePlace::Runtime) / "sessions" / id;
}

std::filesystem::path SessionRuntimeFolder() {
    std::error_code ignored;
    return SessionRuntimeFolder(ignored);
}

}  // namespace platform
