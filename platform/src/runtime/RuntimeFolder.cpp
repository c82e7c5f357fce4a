#include "platform/runtime/RuntimeFolder.h"

#include "SecureFolder.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"

#include <fstream>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kUnsetAuditValue[] = "4294967295";
constexpr char kSessionsFolder[] = "sessions";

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

}  // namespace

std::string CurrentSessionId() {
    std::string id = ReadAuditValue("/proc/self/sessionid");
    return id.empty() ? std::string("0") : id;
}

UniqueFd OpenMachineRuntimeFolder(std::error_code& error) {
    error.clear();
    const std::filesystem::path runtime = MachinePath(MachinePlace::Runtime);
    UniqueFd run = OpenCheckedMachineFolder(runtime.parent_path(), {true, 0755}, error);
    if (!run) return {};
    return runtime::OpenOrCreateFolder(run.Get(), runtime.filename().c_str(), {0755, 0, false}, error);
}

UniqueFd OpenSessionRuntimeFolder(std::error_code& error) {
    UniqueFd machine = OpenMachineRuntimeFolder(error);
    if (!machine) return {};
    UniqueFd sessions = runtime::OpenOrCreateFolder(machine.Get(), kSessionsFolder, {01777, 0, false}, error);
    if (!sessions) return {};
    return runtime::OpenOrCreateFolder(sessions.Get(), CurrentSessionId().c_str(), {0700, SessionOwner(), true},
                                       error);
}

std::filesystem::path MachineRuntimeFolder(std::error_code& error) {
    if (!OpenMachineRuntimeFolder(error)) return {};
    return MachinePath(MachinePlace::Runtime);
}

std::filesystem::path MachineRuntimeFolder() {
    std::error_code ignored;
    return MachineRuntimeFolder(ignored);
}

std::filesystem::path SessionRuntimeFolder(std::error_code& error) {
    if (!OpenSessionRuntimeFolder(error)) return {};
    return MachinePath(MachinePlace::Runtime) / kSessionsFolder / CurrentSessionId();
}

std::filesystem::path SessionRuntimeFolder() {
    std::error_code ignored;
    return SessionRuntimeFolder(ignored);
}

}  // namespace platform
