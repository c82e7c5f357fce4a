/*
 * Predicts from mode bits, before the UI host starts, what its user would be refused, and words
 * the answer for a message. Both functions look up an entry through a descriptor of its folder,
 * opened without following links, and test the bit that matters in what ModeGrants gives this
 * user. An entry that cannot be examined is passed over or ends the search, so an empty result
 * means that no obstacle was seen, not that access is proven.
 */
#include "InstallCore/src/UIProxy/HostFileAccess.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/ModeAccess.h"
#include "platform/volume/DirectoryFiles.h"

namespace InstallCore {
namespace {

// " (mode M, owner uid U, group gid G)"
std::string Ownership(const platform::EntryFacts& facts) {
    return " (mode " + platform::ModeText(facts.permissions) + ", owner uid " + std::to_string(facts.owner) + ", group gid " +
           std::to_string(facts.group) + ")";
}

}  // namespace

std::string UnopenableHostFile(const std::filesystem::path& folder, const std::vector<HostFile>& files,
                               const platform::ProcessCredentials& host) {
    int error = 0;
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, error);
    // A folder the host cannot reach is told when its start fails.
    if (!folderFd) return {};
    for (const HostFile& file : files) {
        platform::EntryFacts facts;
        if (!platform::StatAt(folderFd.Get(), file.name, facts, error) ||
            facts.type != platform::EntryType::File) {
            continue;
        }
        // The one bit needed is tested: a program of mode 0744 owned by another user and group
        // grants reading only, so it is reported as one the host cannot run.
        if ((platform::ModeGrants(facts, host) & (file.runs ? platform::kModeRun : platform::kModeRead)) != 0) continue;
        return "its user (uid " + std::to_string(host.uid) + ") cannot " + (file.runs ? "run " : "read ") +
               (folder / file.name).string() + Ownership(facts) +
               ": the installer's files must be readable by other users (unpacked with umask 022, as a package "
               "manager leaves them)";
    }
    return {};
}

std::string UnenterableHostFolder(const std::filesystem::path& folder, const platform::ProcessCredentials& host) {
    // For /opt/app this looks up opt in /, then app in /opt; the root folder itself is not judged.
    std::filesystem::path parent = "/";
    for (const std::filesystem::path& part : folder.lexically_normal().relative_path()) {
        // A trailing slash leaves an empty last part, which names no folder.
        if (part.empty()) continue;
        int error = 0;
        const platform::UniqueFd parentFd = platform::OpenFolderNoFollow(parent, error);
        platform::EntryFacts facts;
        if (!parentFd || !platform::StatAt(parentFd.Get(), part.string(), facts, error) ||
            facts.type != platform::EntryType::Folder) {
            return {};
        }
        // Extended before the test, so that a refusal names the refusing folder itself and the
        // next round opens it.
        parent /= part;
        if ((platform::ModeGrants(facts, host) & platform::kModeRun) == 0) return parent.string() + Ownership(facts);
    }
    return {};
}

}  // namespace InstallCore
