/*
 * Opens the folder that holds the pipe sockets, derives their file names and removes those of one
 * user. OpenPipesFolder yields a descriptor, PipeSocketName turns a pipe id into a file name, and
 * PipeSocketAddress joins the two into an address. Root and other users take different roads to
 * the folder: the others never create it.
 */
#include "platform/ipc/PipesFolder.h"

#include "../mutex/Sha256.h"
#include "../runtime/SecureFolder.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/runtime/RuntimeFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kPipesFolder[] = "pipes";
// The owner may list and change the folder; everybody else can only reach a name they already
// know.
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

// Hashing gives 64 hex digits whatever the id's length or characters, so the name contains no
// slash and fits a socket address. A byte 0xAF is written as "af".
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

// Goes through this process's own descriptor, which must stay open while the address is used. The
// length does not depend on where the folder lies: descriptor 7 and a 64-digit name make 80
// characters.
std::string PipeSocketAddress(int folderFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
}

bool RemovePipeSocketsOfUser(std::uint32_t uid, std::vector<std::string>& removed, std::string& problem) {
    std::error_code error;
    const UniqueFd folder = OpenPipesFolder(error);
    std::vector<FolderEntry> entries;
    int listError = 0;
    if (!folder || !ListFolder(folder.Get(), entries, listError)) {
        // A failed open has already filled error; only a failed listing leaves its reason in
        // listError.
        if (!error) error = std::error_code(listError, std::generic_category());
        problem = "the pipes folder " + PipesFolderPath().string() + " could not be read: " + error.message();
        return false;
    }
    bool whole = true;
    for (const FolderEntry& entry : entries) {
        struct stat status {};
        // Links are not followed, so a link to a socket is skipped, as is an entry that vanished
        // since the listing.
        if (::fstatat(folder.Get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(status.st_mode) || status.st_uid != uid) {
            continue;
        }
        if (::unlinkat(folder.Get(), entry.name.c_str(), 0) == 0) {
            // A socket that somebody else removed first counts neither as removed nor as a
            // problem.
            removed.push_back("pipe socket " + (PipesFolderPath() / entry.name).string());
        } else if (errno != ENOENT) {
            problem += (problem.empty() ? "" : "; ") + std::string("the pipe socket ") + entry.name +
                       " could not be removed: " + std::generic_category().message(errno);
            // The loop goes on, so removed can hold entries even when the result is false.
            whole = false;
        }
    }
    return whole;
}

}  // namespace platform
