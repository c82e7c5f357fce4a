#pragma once

#include "HiveKind.h"

#include "platform/core/UniqueFd.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::registry {

// Where a hive's file lives and how its folder is reached: walked one component at a time from a base that is
// configuration (the machine root; $HOME for a user's hive), never through a link and only through folders that
// the caller or root owns and nobody else may change.
class HiveLocation {
public:
    // Worked out from the environment on every call, so that each test's machine root and $HOME are honoured.
    static HiveLocation Of(HiveKind kind);

    const std::filesystem::path& Folder() const noexcept { return folder_; }
    const std::string& FileName() const noexcept { return fileName_; }
    std::filesystem::path File() const { return folder_ / fileName_; }
    // Folders between the base and the hive folder, the latter included.
    int Depth() const;
    mode_t FolderMode() const noexcept { return folderMode_; }
    mode_t FileMode() const noexcept { return fileMode_; }

    // The hive folder, checked on the way. Without `create` a missing folder fails with ENOENT; with it the
    // missing folders are made (a missing base too, walked from its nearest existing folder). A link on the way
    // fails with ELOOP, a folder of another user or one that others may change with EPERM.
    UniqueFd OpenFolder(bool create, std::error_code& error) const;
    // The deepest folder on the way that exists, checked like the walk does, in one walk: it decides whether a
    // hive not made yet may be made by this process. `whole` tells that it is the hive folder itself.
    UniqueFd OpenNearestFolder(std::error_code& error, bool& whole) const;

private:
    HiveLocation(std::filesystem::path base, std::filesystem::path folder, std::string fileName, mode_t folderMode,
                 mode_t fileMode);

    std::filesystem::path base_;
    std::filesystem::path folder_;
    std::string fileName_;
    mode_t folderMode_;
    mode_t fileMode_;
};

}  // namespace platform::registry
