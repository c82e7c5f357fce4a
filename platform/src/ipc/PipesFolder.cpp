#include "platform/ipc/PipesFolder.h"

#include "../mutex/Sha256.h"
#include "../runtime/SecureFolder.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/runtime/RuntimeFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kPipesFolder[] = "pipes";
constexpr mode_t kPipesFolderMode = 0711;

}  // namespace

std::filesystem::path PipesFolderPath() { return MachinePath(MachinePlace::Runtime) / kPipesFolder; }

UniqueFd OpenPipesFolder(std::error_code& error) {
    error.clear();
    UniqueFd runtime = OpenMachineRuntimeFolder(error);
    if (!runtime) return {};
    if (::geteuid() == 0) {
        return runtime::OpenOrCreateFolder(runtime.Get(), kPipesFolder, {kPipesFolderMode, 0, false}, error);
    }
    // Only root serves pipes: a folder made by anybody else would hold nothing worth connecting to. Others may only
    // pass through the folder, so it is opened as a path (never listed) and checked like every folder on the way.
    UniqueFd pipes(::openat(runtime.Get(), kPipesFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pipes) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    if (!IsTrustedFolder(pipes.Get(), static_cast<uid_t>(-1), error)) return {};
    return pipes;
}

std::string PipeSocketName(std::string_view pipeId) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto digest = mutex::Sha256(pipeId);
    std::string name;
    name.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        name.push_back(kDigits[byte >> 4]);
        name.push_back(kDigits[byte & 0x0F]);
    }
    return name;
}

std::string PipeSocketAddress(int folderFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
}

}  // namespace platform
