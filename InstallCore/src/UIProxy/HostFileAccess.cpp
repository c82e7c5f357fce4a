#include "InstallCore/src/UIProxy/HostFileAccess.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/volume/DirectoryFiles.h"

#include <cstdio>

namespace InstallCore {
namespace {

constexpr unsigned kRead = 4;
constexpr unsigned kRun = 1;

// The permission bits (read 4, write 2, run 1) that apply to `uid`, taking a group grant as given.
unsigned GrantedTo(const platform::EntryFacts& facts, std::uint32_t uid) {
    if (facts.owner == uid) return (facts.permissions >> 6) & 7u;
    return ((facts.permissions >> 3) | facts.permissions) & 7u;
}

std::string ModeText(unsigned permissions) {
    char text[8] = {};
    std::snprintf(text, sizeof(text), "%04o", permissions & 07777u);
    return text;
}

}  // namespace

std::string UnopenableHostFile(const std::filesystem::path& folder, const std::vector<HostFile>& files,
                               std::uint32_t uid) {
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
        if ((GrantedTo(facts, uid) & (file.runs ? kRun : kRead)) != 0) continue;
        return "its user (uid " + std::to_string(uid) + ") cannot " + (file.runs ? "run " : "read ") +
               (folder / file.name).string() + " (mode " + ModeText(facts.permissions) + ", owner uid " +
               std::to_string(facts.owner) +
               "): the installer's files must be readable by other users (unpacked with umask 022, as a package "
               "manager leaves them)";
    }
    return {};
}

}  // namespace InstallCore
