#pragma once

#include "platform/core/UniqueFd.h"

#include <sys/types.h>
#include <system_error>

namespace platform::runtime {

struct FolderPolicy {
    mode_t mode = 0755;           // the mode a new folder gets, and the most a folder may grant others to write
    uid_t owner = 0;              // besides the caller and root, the one other owner accepted (and given new folders)
    bool reclaimPlanted = false;  // root replaces a folder of a foreign owner or a non-folder with a fresh folder
};

// One checked step (platform::OpenCheckedSubfolder) with the runtime folders' own rules on top: the folder
// `name` below `parentFd` (never through a link), created by the policy when missing; a write bit for others
// beyond the policy's mode is taken back by the folder's owner, and a planted folder of a foreign owner or
// anything else than a folder is moved aside, a fresh folder swapped into its place, when the policy says so. Invalid descriptor and `error` set on failure.
UniqueFd OpenOrCreateFolder(int parentFd, const char* name, const FolderPolicy& policy, std::error_code& error);

}  // namespace platform::runtime
